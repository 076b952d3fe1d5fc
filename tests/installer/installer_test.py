#!/usr/bin/env python3
"""The Windows installer under Wine: a silent install lays out the files, the Start-menu entry and
the uninstall entry; the registered silent uninstall removes all of them and the logon task.

Two installers go round: the one the build made (with the cross-built core and its notices, when no
core was staged), and one made here from the same script with a window program and a staged tunnel
core and wintun.dll, which must be taken in. The last page's text is read from the preprocessed
script for each way a core can come.

    installer_test.py --installer EXE --makensis PATH --script NSI --bin-dir DIR --icon ICO
                      --app-id ID --version V --publisher P --wine-run SCRIPT

Wine runs in $WINEPREFIX (scripts/test.sh makes a fresh one), else where scripts/wine-run.sh puts it.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ARGS = None
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TovuVPN"
# Wine starts programs slowly on a loaded machine; the uninstaller's second half runs on its own.
CALL_BOUND_S = 300
UNINSTALL_BOUND_S = 300

# A logon task under the client's name (what it runs matters not: the name is what the uninstaller
# goes by).
TASK_XML = """<?xml version="1.0"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
<Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>
<Actions Context="Author"><Exec><Command>C:\\Program Files\\TovuVPN\\tovuvpn.exe</Command><Arguments>--hidden</Arguments></Exec></Actions>
</Task>
"""


def prefix() -> Path:
    default = Path(ARGS.wine_run).resolve().parent.parent / "build" / "wineprefix"
    return Path(os.environ.get("WINEPREFIX", default))


def wine(*args, check=True):
    done = subprocess.run(["bash", ARGS.wine_run, "--capture", *args], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace", timeout=CALL_BOUND_S)
    if check and done.returncode != 0:
        raise AssertionError(f"wine {' '.join(args)} ended with {done.returncode}:\n{done.stdout}")
    return done


def unix_path(windows_path: str) -> Path:
    drive, rest = windows_path.split(":", 1)
    assert drive.upper() == "C", windows_path
    return prefix() / "drive_c" / Path(*[p for p in rest.split("\\") if p])


def uninstall_entry():
    """The uninstall entry's values by name, or None when there is none."""
    done = wine("reg", "query", UNINSTALL_KEY, check=False)
    if done.returncode != 0:
        return None
    values = {}
    for line in done.stdout.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = (parts[1], parts[2] if len(parts) == 3 else "")
    return values


def task_file(app_id: str):
    """Wine's Task Scheduler keeps each task of the root folder as a file of that name."""
    tasks = prefix() / "drive_c" / "windows" / "system32" / "tasks"
    if not tasks.is_dir():
        return None
    for entry in tasks.iterdir():
        if entry.name.lower() == app_id.lower():
            return entry
    return None


def listing(root: Path):
    return sorted(str(p.relative_to(root)).replace(os.sep, "/") for p in root.rglob("*"))


def makensis_args(bin_dir, staging, core_dir, out, extra=()):
    return [ARGS.makensis, "-INPUTCHARSET", "UTF8", "-V2", f"-DVERSION={ARGS.version}",
            f"-DBIN_DIR={bin_dir}", f"-DSTAGING_DIR={staging}", f"-DCORE_DIR={core_dir}",
            f"-DICON={ARGS.icon}", f"-DAPP_ID={ARGS.app_id}", f"-DPUBLISHER={ARGS.publisher}",
            f"-DOUT_FILE={out}", *extra, ARGS.script]


def make_installer(bin_dir: Path, staging: Path, out: Path):
    subprocess.run(makensis_args(bin_dir, staging, staging, out), check=True, timeout=CALL_BOUND_S)


def finish_text(staging, core_dir, extra=()):
    """The last page's text as makensis sees it, from the script preprocessed with these inputs."""
    args = makensis_args(ARGS.bin_dir, staging, core_dir, "unused.exe", extra)
    done = subprocess.run([args[0], "-PPO", *args[1:]], check=True, timeout=CALL_BOUND_S,
                          stdout=subprocess.PIPE, text=True, errors="replace")
    # The text runs over lines (its line breaks are expanded) up to its closing quote.
    start = done.stdout.find("설치를 마쳤습니다")
    assert start >= 0, "no finish page text in the preprocessed script"
    end = done.stdout.find('"', start)
    return done.stdout[start:end]


class Installer(unittest.TestCase):
    def setUp(self):
        self.temp = Path(tempfile.mkdtemp(prefix="tovu-installer-"))
        self.addCleanup(shutil.rmtree, self.temp, ignore_errors=True)
        # A round trip starts clean, whatever an earlier failed run left in this prefix.
        wine("reg", "delete", UNINSTALL_KEY, "/f", check=False)
        shutil.rmtree(prefix() / "drive_c" / "Program Files" / "TovuVPN", ignore_errors=True)
        wine("schtasks", "/Delete", "/TN", "\\" + ARGS.app_id, "/F", check=False)

    def round_trip(self, installer: Path, expected_files, folder=r"C:\Program Files\TovuVPN"):
        setup = self.temp / installer.name
        shutil.copy(installer, setup)
        # /D= must come last and unquoted.
        wine(str(setup), "/S", *([] if folder.startswith(r"C:\Program Files") else ["/D=" + folder]))

        entry = uninstall_entry()
        self.assertIsNotNone(entry, "no uninstall entry")
        location = entry["InstallLocation"][1]
        self.assertEqual(location, folder)
        home = unix_path(location)
        self.assertEqual(listing(home), sorted(expected_files))

        self.assertEqual(entry["DisplayName"], ("REG_SZ", "TovuVPN"))
        self.assertEqual(entry["DisplayVersion"], ("REG_SZ", ARGS.version))
        self.assertEqual(entry["Publisher"], ("REG_SZ", ARGS.publisher))
        self.assertEqual(entry["DisplayIcon"], ("REG_SZ", location + r"\tovuvpn.ico"))
        self.assertEqual(entry["UninstallString"], ("REG_SZ", f'"{location}\\uninstall.exe"'))
        self.assertEqual(entry["QuietUninstallString"], ("REG_SZ", f'"{location}\\uninstall.exe" /S'))
        kind, size = entry["EstimatedSize"]
        self.assertEqual(kind, "REG_DWORD")
        installed_kib = sum(p.stat().st_size for p in home.rglob("*") if p.is_file()) / 1024
        self.assertLessEqual(abs(int(size, 16) - installed_kib), 2, f"EstimatedSize {size} KiB")

        shortcut = prefix() / "drive_c" / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "TovuVPN.lnk"
        self.assertTrue(shortcut.is_file(), "no Start-menu entry")

        # What the client adds while it runs: the logon task, a wintun.dll beside itself.
        task = self.temp / "task.xml"
        task.write_text(TASK_XML, encoding="utf-8")
        wine("schtasks", "/Create", "/TN", ARGS.app_id, "/XML", "Z:" + str(task).replace("/", "\\"))
        self.assertIsNotNone(task_file(ARGS.app_id), "the logon task was not registered")
        (home / "wintun.dll").write_bytes(b"copied by the client")

        # As Windows runs it. The uninstaller hands over to a copy of itself in %TEMP% and returns;
        # the entry goes last, so its going means the copy is done.
        quiet = entry["QuietUninstallString"][1]
        program, _, options = quiet.partition('" ')
        wine(program.strip('"'), *options.split())
        deadline = time.monotonic() + UNINSTALL_BOUND_S
        while uninstall_entry() is not None:
            self.assertLess(time.monotonic(), deadline, "the uninstall entry is still there")
            time.sleep(1)
        self.assertFalse(home.exists(), f"left behind: {listing(home) if home.exists() else ''}")
        self.assertFalse(shortcut.exists(), "the Start-menu entry is still there")
        self.assertIsNone(task_file(ARGS.app_id), "the logon task is still there")

    def test_built_installer(self):
        installer = Path(ARGS.installer)
        self.assertEqual(installer.name, f"TovuVPN-{ARGS.version}-x64-setup.exe")
        bin_dir = Path(ARGS.bin_dir)
        files = ["binaries", "tovu.config.toml", "tovuvpn-cli.exe", "tovuvpn.exe", "tovuvpn.ico",
                 "uninstall.exe"]
        if (bin_dir / "tovuvpn-window.exe").is_file():
            files.append("tovuvpn-window.exe")
        core_dir = Path(ARGS.core_dir)
        if (core_dir / "sing-box.exe").is_file():
            files.append("binaries/sing-box.exe")
        notices = next((d[len("-DCORE_NOTICES="):] for d in ARGS.core_defines.split(";")
                        if d.startswith("-DCORE_NOTICES=")), None)
        if notices:
            # The build's own core comes with its module list, its licences and its source pointers.
            for name in ("modules", "SOURCE", "licenses/go/LICENSE",
                         "licenses/github.com/sagernet/sing-box@v1.14.1/LICENSE"):
                self.assertTrue((Path(notices) / name).is_file(), name)
            files += ["binaries/sing-box-notices/" + p for p in listing(Path(notices))]
            files.append("binaries/sing-box-notices")
        self.round_trip(installer, files)

    def test_last_page_names_only_what_is_missing(self):
        built = [d for d in ARGS.core_defines.split(";") if d]
        empty = self.temp / "empty"
        empty.mkdir()
        core = self.temp / "core"
        core.mkdir()
        (core / "sing-box.exe").write_bytes(b"core")
        with_dll = self.temp / "with-dll"
        with_dll.mkdir()
        (with_dll / "wintun.dll").write_bytes(b"dll")
        cases = [
            # staging, core folder, extra defines, names the core, names wintun.dll
            ("the build's core", ARGS.staging_dir, ARGS.core_dir, built,
             not (Path(ARGS.core_dir) / "sing-box.exe").is_file(),
             "-DCORE_EMBEDS_WINTUN=1" not in built),
            ("a staged core that needs the DLL", core, core, [], False, True),
            ("a staged core that embeds it", core, core, ["-DCORE_EMBEDS_WINTUN=1"], False, False),
            ("a staged core with the DLL", with_dll, core, [], False, False),
            ("nothing staged", empty, empty, [], True, True),
        ]
        for name, staging, core_dir, extra, names_core, names_dll in cases:
            with self.subTest(name):
                text = finish_text(staging, core_dir, extra)
                self.assertEqual("sing-box.exe" in text, names_core, text)
                self.assertEqual("wintun.dll" in text, names_dll, text)

    def test_staged_core_and_window_are_taken_in(self):
        bin_dir = self.temp / "bin"
        bin_dir.mkdir()
        for name in ("tovuvpn.exe", "tovuvpn-cli.exe", "tovu.config.toml"):
            shutil.copy(Path(ARGS.bin_dir) / name, bin_dir / name)
        # Any program will do: it is only copied.
        shutil.copy(Path(ARGS.bin_dir) / "tovuvpn.exe", bin_dir / "tovuvpn-window.exe")
        staging = self.temp / "staging"
        staging.mkdir()
        (staging / "sing-box.exe").write_bytes(b"core" * 1000)
        (staging / "wintun.dll").write_bytes(b"wintun" * 1000)
        (staging / "README.md").write_text("not for the installer\n")
        installer = self.temp / "out" / f"TovuVPN-{ARGS.version}-x64-setup.exe"
        installer.parent.mkdir()
        make_installer(bin_dir, staging, installer)
        files = ["binaries", "binaries/sing-box.exe", "binaries/wintun.dll", "tovu.config.toml",
                 "tovuvpn-cli.exe", "tovuvpn-window.exe", "tovuvpn.exe", "tovuvpn.ico", "uninstall.exe"]
        self.round_trip(installer, files)
        # A folder outside Program Files is given Program Files' access list first (Wine keeps
        # only what its mode bits can hold, so the list itself is read back on Windows alone): the
        # install goes through, and so does the uninstall.
        shutil.rmtree(prefix() / "drive_c" / "TovuVPN-elsewhere", ignore_errors=True)
        self.round_trip(installer, files, folder=r"C:\TovuVPN-elsewhere")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("installer", "makensis", "script", "bin-dir", "icon", "app-id", "version", "publisher",
                 "wine-run", "staging-dir", "core-dir"):
        parser.add_argument("--" + name, required=True)
    # The core's makensis defines the build passed (;-separated), empty for none.
    parser.add_argument("--core-defines", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
