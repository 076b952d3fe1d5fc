#!/usr/bin/env python3
"""The core the installer ships, run under Debian 13's Wine (scripts/wine-trixie.sh; Debian 12's
Wine cannot run Go programs): it names the pinned release and its build tag, accepts the document
the Windows client writes for each kind of record, and refuses a bad one with the line the client
then shows as the failure.

    shipped_core_test.py --core SING-BOX.EXE --sample TOVU-RUN-JSON-SAMPLE.EXE --wine-trixie SCRIPT
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ARGS = None
# The first run makes the chroot (about a minute here); later ones start Wine in seconds.
BOUND_S = 900
KEY = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"


def wine(folder: Path, *args):
    # One Wine prefix for the suite, in its folder: a new one costs seconds each time.
    env = dict(os.environ, TOVU_WINE_TRIXIE_PREFIX=str(folder / "prefix"))
    return subprocess.run(["bash", ARGS.wine_trixie, "--bind", str(folder), *map(str, args)],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                          timeout=BOUND_S, env=env)


def first_failure(stderr: str):
    """The core's first line of failure, as the client takes it (Wine adds lines of its own)."""
    return next((line for line in stderr.splitlines() if line.startswith(("FATAL[", "panic:"))), None)


class ShippedCore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = Path(tempfile.mkdtemp(prefix="tovu-shipped-core-"))
        shutil.copy(ARGS.core, cls.temp / "sing-box.exe")
        shutil.copy(ARGS.sample, cls.temp / "sample.exe")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.temp, ignore_errors=True)

    def documents(self, name, records):
        """Documents the Windows client's own code writes for these records, one each."""
        out = self.temp / name
        flat = [field or "-" for record in records for field in record]
        done = wine(self.temp, self.temp / "sample.exe", out, *flat)
        self.assertEqual(done.returncode, 0, done.stderr)
        return [out / str(n) / "run.json" for n in range(len(records))]

    def test_version_names_the_pinned_release_and_its_tag(self):
        done = wine(self.temp, self.temp / "sing-box.exe", "version")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith("sing-box version 1.14.1\n"), done.stdout)
        self.assertIn("Tags: with_utls\n", done.stdout)

    def test_the_clients_documents_pass_the_cores_check(self):
        fingerprints = ["chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random",
                        "randomized"]
        records = [(["", "0123456789abcdef"][n % 2], ["", "xtls-rprx-vision"][(n // 2) % 2], fp, KEY)
                   for n, fp in enumerate(fingerprints)]
        for record, doc in zip(records, self.documents("good", records)):
            with self.subTest(record=record):
                done = wine(self.temp, self.temp / "sing-box.exe", "check", "-c", doc, "--disable-color")
                self.assertEqual((done.returncode, done.stdout, first_failure(done.stderr)), (0, "", None),
                                 done.stderr)

    def test_a_bad_record_fails_with_the_cores_own_line(self):
        cases = [
            # As `run` says it, without its "create service: ".
            (("", "", "chromium", KEY), "FATAL[0000] initialize outbound[0]: unknown uTLS fingerprint: chromium"),
            (("", "", "chrome", "G-k3zsXi0kxKyImar6nuKjOY"), "FATAL[0000] initialize outbound[0]: invalid public_key"),
        ]
        docs = self.documents("bad", [record for record, _ in cases])
        for (record, line), doc in zip(cases, docs):
            with self.subTest(record=record):
                done = wine(self.temp, self.temp / "sing-box.exe", "check", "-c", doc, "--disable-color")
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(first_failure(done.stderr), line, done.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("core", "sample", "wine-trixie"):
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        print("shipped_core_test: skipped: the Debian 13 chroot needs root")
        return
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
