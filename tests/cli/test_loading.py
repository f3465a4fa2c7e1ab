#!/usr/bin/python3
"""postencode-host and the module it loads: a module that cannot be used, the help, the
version and the usage errors.
"""

import os
import subprocess
import unittest

from hostcase import HOST, HostCase


class LoadingTest(HostCase):
    def test_module_that_cannot_be_used(self):
        library = os.path.join(os.path.dirname(HOST), "..", "lib", "libpyxbase.so")
        cases = [
            ("no such file", self.scratch("no-such-module.so"), "no-such-module.so"),
            ("no entry function", library, "VGetPostEncodeCmdIterator"),
        ]
        for label, path, expected in cases:
            with self.subTest(label):
                for command in (["show"], ["set", "port=21"], ["upload", self.sample("x", 1)]):
                    result = self.host("--module", path, *command, expect=3)
                    self.assertEqual(len(result.lines()), 1, result)
                    self.assertIn(expected, result.err)
                    self.assertEqual(result.out, "")
        self.assertEqual(self.store_bytes(), {}, "nothing was stored")

    def test_help_version_and_usage(self):
        for command in ([], ["show"], ["set"], ["test"], ["upload"], ["preset"], ["preset", "save"],
                        ["preset", "load"]):
            with self.subTest(" ".join(command)):
                result = self.host(*command, "--help", expect=0)
                self.assertIn("Usage:", result.out)
        self.assertTrue(self.host("--version", expect=0).out.startswith("postencode-host "))
        # Each usage error names what is wrong: an unknown option or command before anything
        # that is missing.
        for wrong, named in [([], "A command"), (["fly"], "fly"), (["upload"], "FILE is required"),
                             (["upload", "-rf"], "-rf"), (["upload", "-rf", "a.mp4"], "-rf"),
                             (["upload", "--frob", "a.mp4"], "--frob"), (["preset"], "A preset action"),
                             (["preset", "frob"], "frob"), (["preset", "save"], "FILE is required"),
                             (["show", "--xml"], "--xml")]:
            with self.subTest(wrong=" ".join(wrong)):
                result = self.host(*wrong, expect=2)
                self.assertIn(named, result.lines()[0])
                if not named.startswith("A ") and "required" not in named:
                    self.assertNotIn("is required", result.err, "what was not expected is named first")
        # An empty store name (an unset variable in a script) is refused, not taken for the
        # user's own store.
        refused = subprocess.run([HOST, "--store", "", "set", "port=2000"], env=self.env, capture_output=True,
                                 text=True, timeout=120)
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertIn("--store", refused.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.env["XDG_CONFIG_HOME"], "postencode-host")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
