#!/usr/bin/env python3
"""The layering check passes on the tree as it is and fails, naming the place, on each kind of upward dependency
planted in a copy of src/."""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-includes.py"

# (what is planted, file, text added or (old, new) replaced, a line the report must hold)
PLANTED = [
    ("core base includes a window", "src/core/json.cpp", '#include "ui/brand.h"\n',
     "src/core/json.cpp:1: includes ui/brand.h of tollvane_ui, which tollvane_core_base does not link"),
    ("a core base header includes core", "src/core/json.h", '#include "core/entry.h"\n',
     "src/core/json.h:1: includes core/entry.h of tollvane_core, which tollvane_core_base does not link"),
    ("contacts includes the window layer", "src/contacts/pairing.cpp", '#include "platform/winsys.h"\n',
     "includes platform/winsys.h of tollvane_platform_desktop, which tollvane_contacts does not link"),
    ("audio includes calling", "src/audio/sidetone.cpp", '#include "calling/view.h"\n',
     "includes calling/view.h of tollvane_calling, which tollvane_audio does not link"),
    ("the product includes a test hook", "src/ui/brand.cpp", '#include "platform/winsys_testing.h"\n',
     "of tollvane_platform_desktop_testing, which tollvane_ui does not link"),
    ("calling includes Qt", "src/calling/view.cpp", "#include <QWidget>\n",
     "src/calling/view.cpp:1: includes QWidget; only tollvane_platform_desktop reaches Qt and X11"),
    ("contacts links calling", "src/contacts/CMakeLists.txt",
     ("PUBLIC tollvane_core tollvane_platform_media", "PUBLIC tollvane_core tollvane_calling tollvane_platform_media"),
     "tollvane_contacts links tollvane_calling, which is not below it"),
    ("contacts links the desktop", "src/contacts/CMakeLists.txt",
     ("PUBLIC tollvane_core tollvane_platform_media", "PUBLIC tollvane_core tollvane_platform_desktop"),
     "tollvane_contacts reaches tollvane_platform_desktop; only the windows and above may"),
    ("the product links a double", "src/ui/CMakeLists.txt",
     ("tollvane_core\n  tollvane_platform_desktop)", "tollvane_core\n  tollvane_platform_desktop tollvane_platform_media_testing)"),
     "tollvane_ui links the test-only target tollvane_platform_media_testing"),
]


def run(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


class LayeringCheck(unittest.TestCase):
    def test_the_tree_as_it_is_passes(self):
        result = run(ROOT)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_each_planted_fault_fails_and_is_named(self):
        for what, path, change, expected in PLANTED:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                copy = pathlib.Path(folder)
                shutil.copytree(ROOT / "src", copy / "src")
                target = copy / path
                text = target.read_text()
                if isinstance(change, tuple):
                    self.assertIn(change[0], text, "the fixture no longer matches the tree")
                    text = text.replace(change[0], change[1], 1)
                else:
                    text = change + text
                target.write_text(text)
                result = run(copy)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(expected, result.stdout)


if __name__ == "__main__":
    unittest.main()
