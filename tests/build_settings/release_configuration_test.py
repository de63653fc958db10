#!/usr/bin/env python3
"""A Release configuration has no development overrides by default and refuses, before anything is built, the
test service's settings (a service on loopback, an issuer key whose private half is in the repository), naming
each one still at its test default. Configuration only: each case takes about a second."""

import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CMAKE = "cmake"

# Made-up values of a real service, each unlike its test default.
EXPLICIT = {
    "SECURE_TOLLVANE_SERVICE_ORIGIN": "https://calls.example.net",
    "SECURE_TOLLVANE_RELEASE_HOST": "releases.example.net",
    "SECURE_TOLLVANE_STUN_HOST": "stun.example.net",
    "SECURE_TOLLVANE_ISSUER_PUBLIC_KEY": "Dq7zyRb0vETylBk3GV4PJqmtOqUlIhHND8rVwk0rWDs=",
}


def configure(build_type, settings):
    with tempfile.TemporaryDirectory(prefix="tollvane-configure-") as build:
        args = [CMAKE, "-S", str(ROOT), "-B", build, f"-DCMAKE_BUILD_TYPE={build_type}",
                "-DSECURE_TOLLVANE_TESTS=OFF"]
        if shutil.which("ninja"):
            args += ["-G", "Ninja"]
        args += [f"-D{name}={value}" for name, value in settings.items()]
        run = subprocess.run(args, capture_output=True, text=True)
        cache = pathlib.Path(build, "CMakeCache.txt")
        cached = cache.read_text() if cache.exists() else ""
        overrides = re.search(r"^SECURE_TOLLVANE_DEV_OVERRIDES:BOOL=(\w+)$", cached, re.M)
        # CMake wraps its messages: compare them with the white space made single.
        return run.returncode, " ".join(run.stderr.split()), overrides.group(1) if overrides else None


class ReleaseConfiguration(unittest.TestCase):
    def test_refuses_each_setting_left_at_its_test_default(self):
        cases = [("all of them", list(EXPLICIT))] + [(name, [name]) for name in EXPLICIT]
        for what, left in cases:
            with self.subTest(left_at_test_default=what):
                settings = {k: v for k, v in EXPLICIT.items() if k not in left}
                status, message, _ = configure("Release", settings)
                self.assertNotEqual(status, 0, message)
                self.assertIn("A Release build still holds the test service's defaults", message)
                named = re.search(r"in: (.*?)\. Set each", message)
                self.assertIsNotNone(named, message)
                self.assertEqual(named.group(1).split(", "), left)
                self.assertIn("-D<name>=<value>", message)

    def test_real_settings_configure_without_the_overrides(self):
        status, message, overrides = configure("Release", EXPLICIT)
        self.assertEqual(status, 0, message)
        self.assertEqual(overrides, "OFF")

    def test_other_build_types_keep_the_test_defaults_and_the_overrides(self):
        status, message, overrides = configure("RelWithDebInfo", {})
        self.assertEqual(status, 0, message)
        self.assertEqual(overrides, "ON")


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        CMAKE = sys.argv.pop(1)
    unittest.main()
