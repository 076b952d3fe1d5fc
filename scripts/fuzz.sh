#!/usr/bin/env bash
# Builds the libFuzzer harnesses in fuzz/ with clang (build/fuzz), replays every saved regression
# input, then fuzzes each harness for a bounded time; exits non-zero on any crash or broken property.
# scripts/test.sh runs it after the test suites.
#   scripts/fuzz.sh [SECONDS [NAME...]]   default: 20 seconds for each of the five harnesses
# Inputs listed in fuzz/KNOWN_ISSUES.md are replayed to show whether they still fail; see that file.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-20}
shift || true
names=("$@")
((${#names[@]})) || names=(json_strict records config bridge core_output)
build=$root/build/fuzz
cxx=${TOVU_FUZZ_CXX:-clang++-19}

# A machine set up before the fuzzers joined the project's lists may lack the compiler.
command -v "$cxx" >/dev/null 2>&1 || bash "$root/scripts/install-deps.sh"
cd "$root"
t0=$SECONDS
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || {
  tail -n 60 "$build/build.log" >&2
  echo "fuzz: build failed (full log: $build/build.log)" >&2
  exit 1
}
echo "fuzz: harnesses built in $((SECONDS - t0)) s"

symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}symbolize=1${symbolizer:+:external_symbolizer_path=$symbolizer}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${symbolizer:+:external_symbolizer_path=$symbolizer}"

# The inputs may hold anything: JSON-like for these three, TOML or raw lines for the others.
max_len() { case $1 in json_strict | records | bridge) echo 8192 ;; *) echo 4096 ;; esac }
dict() { case $1 in json_strict | records | bridge) echo fuzz/dict/json.dict ;; config) echo fuzz/dict/toml.dict ;; esac }
files_in() { [ -d "$1" ] && find "$1" -type f ! -name '.*' | sort; }

status=0
summary=()
for name in "${names[@]}"; do
  bin=$build/${name}_fuzzer
  if [ ! -x "$bin" ]; then
    echo "fuzz: no harness named $name" >&2
    status=1
    continue
  fi
  log=$build/logs/$name.log
  work=$build/corpus/$name
  artifacts=$build/artifacts/$name/
  unreachable=$build/toml-unreachable
  rm -rf "$unreachable"
  mkdir -p "$build/logs" "$work" "$artifacts" "$unreachable"
  # A parse the config harness leaves through toml++'s unreachable code leaves its memory behind
  # (fuzz/toml_as_shipped.hpp), so leaks are not looked for there.
  leaks=1
  [ "$name" = config ] && leaks=0
  run() { ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=$leaks" TOVU_FUZZ_TOML_UNREACHABLE_DIR=$unreachable "$@"; }

  # Every saved crash input, run as it is: these must pass for good.
  mapfile -t saved < <(files_in "fuzz/regressions/$name")
  if ((${#saved[@]})) && ! run "$bin" "${saved[@]}" >"$log.regressions" 2>&1; then
    tail -n 60 "$log.regressions" >&2
    echo "fuzz: $name: a regression input fails again (log: $log.regressions)" >&2
    status=1
  fi

  # Listed faults not fixed yet: replayed without their exemption, reported, never failing the run.
  mapfile -t known < <(files_in "fuzz/known-issues/$name")
  for input in "${known[@]}"; do
    if TOVU_FUZZ_KNOWN_ISSUES=fail run "$bin" "$input" >"$log.known" 2>&1; then
      echo "fuzz: $name: KNOWN ISSUE FIXED? $input passes now: move it to fuzz/regressions/$name/," \
        "drop its exemption and its entry in fuzz/KNOWN_ISSUES.md"
    else
      echo "fuzz: $name: known issue still present: $input (fuzz/KNOWN_ISSUES.md)"
    fi
  done

  args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len="$(max_len "$name")"
    -artifact_prefix="$artifacts" -print_final_stats=1)
  d=$(dict "$name")
  [ -n "$d" ] && args+=(-dict="$d")
  corpora=("$work" "fuzz/corpus/$name")
  [ -d "fuzz/regressions/$name" ] && corpora+=("fuzz/regressions/$name")
  start=$SECONDS
  if run "$bin" "${args[@]}" "${corpora[@]}" >"$log" 2>&1; then
    result=ok
  else
    result=CRASH
    status=1
    grep -E -A40 'ERROR:|property broken|runtime error|Test unit written' "$log" | head -n 80 >&2 ||
      tail -n 60 "$log" >&2
    echo "fuzz: $name: crash; input in $artifacts (log: $log). Once fixed, copy the input to" \
      "fuzz/regressions/$name/ so it is replayed on every run." >&2
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  summary+=("$(printf '%-12s %-5s %9s runs in %3d s' "$name" "$result" "${runs:-?}" $((SECONDS - start)))")

  # The shipped toml++ on every config input kept, saved or listed, and on those that reached
  # toml++'s unreachable code: a file that breaks the reader there would break the client at start.
  if [ "$name" = config ]; then
    reached=$(files_in "$unreachable" | wc -l)
    replay=("${corpora[@]}" "$unreachable")
    [ -d fuzz/known-issues/config ] && replay+=(fuzz/known-issues/config)
    if ! "$build/config_shipped_check" -runs=0 "${replay[@]}" >"$log.shipped" 2>&1; then
      grep -E -A40 'ERROR:|property broken|runtime error' "$log.shipped" | head -n 80 >&2 || true
      echo "fuzz: config: an input breaks the reader with the shipped toml++ (log: $log.shipped)" >&2
      summary+=("config with the shipped toml++: CRASH")
      status=1
    else
      kept=$(files_in "$work" | wc -l)
      summary+=("config with the shipped toml++: ok on $kept kept inputs and $reached that reached code it marks unreachable")
    fi
  fi
done

printf 'fuzz: %s\n' "${summary[@]}"
echo "fuzz: done in $((SECONDS - t0)) s, $([ "$status" -eq 0 ] && echo 'no crash' || echo 'FAILED')"
exit "$status"
