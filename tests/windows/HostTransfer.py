#!/usr/bin/env python3
# Windows only.
"""postencode-host.exe under wine against the FTP test server, which runs on the Linux side.

What the Windows client must do as the Linux one does, through the host as a user runs it:
a login beyond ASCII goes out as its UTF-8 bytes; a local path written with slashes (every
Linux path, as wine hands it over) is sent under its name; a connection that the server
drops in the middle of a file is logged into again for the retry, and a drop that uses up
the attempts is named in words; the reply a server sends after it broke the data connection
is the cause, quoted; two files of one name in folders written with slashes are refused
before anything connects; a folder goes over two connections (connections=2) whole; a cap
on the rate (rate-limit) holds across them.

Arguments: WORK HOST EMULATOR...
"""
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from hostcase import FtpServer  # noqa: E402  (the server launcher of the host's tests)

WAIT = 240  # seconds: a loaded two-core machine starting wine
USER = "encöder-кодер"
PASSWORD = "pässwörd-пароль-日本"
CONTENT = bytes(range(256)) * 32768  # 8 MiB: the server drops the session after 64 KiB


class WindowsHostTransferTest(unittest.TestCase):
    def setUp(self):
        self.work = os.path.join(WORK, self.id().rsplit(".", 1)[-1])
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.server = FtpServer(self.work, USER, PASSWORD)
        self.addCleanup(self.server.stop)
        # Wine reads the Linux side's arguments and environment in the locale's character set.
        self.env = dict(os.environ, LC_ALL="C.UTF-8", FTP_TEST_PASSWORD=PASSWORD)

    def host(self, *args, expect):
        done = subprocess.run(EMULATOR + [HOST, "--store", os.path.join(self.work, "store")] + list(args),
                              cwd=self.work, env=self.env, capture_output=True, timeout=WAIT)
        out, err = done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")
        self.assertEqual(done.returncode, expect, "postencode-host %s\n%s\n%s" % (" ".join(args), out, err))
        self.assertNotIn(PASSWORD, out + err)
        return out + err

    def configure(self, retries):
        self.host("set", "server=127.0.0.1", "port=%d" % self.server.port, "user=" + USER, "dir=incoming",
                  "retries=%d" % retries, "--password-env", "FTP_TEST_PASSWORD", expect=0)

    def local_file(self, name, content=CONTENT):
        path = os.path.join(self.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def test_dropped_session_is_logged_into_again_and_the_file_arrives_whole(self):
        self.configure(retries=1)
        self.server.switch(drop_session={"count": 1, "after": 65536})

        self.host("upload", self.local_file("clip.mp4"), expect=0)

        with open(os.path.join(self.server.root, "incoming", "clip.mp4"), "rb") as f:
            self.assertTrue(f.read() == CONTENT, "the server's copy differs from the local file")
        self.assertEqual(self.server.connections(), 2)
        self.assertEqual(self.server.commands("USER"), [USER, USER])

    def test_a_folder_goes_over_two_connections_whole(self):
        # Each connection a thread of its own under WinINet: both are logged in, every file
        # is stored once and arrives byte for byte, every directory before its files.
        self.configure(retries=0)
        self.host("set", "connections=2", expect=0)
        self.server.switch(delay={"STOR": 0.2})
        names = ["show/%s/part-%d.ts" % (folder, i) for folder in ("a", "b/c") for i in range(4)]
        contents = {name: os.urandom(3000 + 7 * i) for i, name in enumerate(names)}
        for name, content in contents.items():
            self.local_file(name, content)

        shown = self.host("upload", os.path.join(self.work, "show"), expect=0)

        for name, content in contents.items():
            with open(os.path.join(self.server.root, "incoming", name), "rb") as f:
                self.assertTrue(f.read() == content, name)
        self.assertEqual(sorted(self.server.commands("STOR")), sorted("incoming/" + name for name in names))
        self.assertEqual(self.server.connections(), 2)
        self.assertIn("8 files,", shown)

    def test_the_cap_on_the_rate_holds_across_two_connections(self):
        # The write loop waits for the cap: the two files together arrive no faster than
        # it, with a generous margin (a loaded machine may be slower, never faster), and
        # whole. 768 KiB at 128 KiB/s: six seconds less the bucket's start.
        cap = 128
        self.configure(retries=0)
        self.host("set", "connections=2", "rate-limit=%d" % cap, expect=0)
        contents = {"capped-%d.bin" % i: os.urandom(384 * 1024) for i in range(2)}
        paths = [self.local_file(name, content) for name, content in contents.items()]

        began = time.monotonic()
        self.host("upload", *paths, expect=0)
        seconds = time.monotonic() - began

        total = sum(len(content) for content in contents.values())
        self.assertLessEqual(total / seconds, cap * 1024 * 1.25 + 64 * 1024 / seconds, "%.1f s" % seconds)
        for name, content in contents.items():
            with open(os.path.join(self.server.root, "incoming", name), "rb") as f:
                self.assertTrue(f.read() == content, name)

    def test_drop_that_uses_up_the_attempts_is_named_in_words(self):
        self.configure(retries=0)
        self.server.switch(drop_session={"count": 1, "after": 65536})

        shown = self.host("upload", self.local_file("clip.mp4"), expect=1)

        self.assertRegex(shown, r"clip\.mp4 failed after 1 attempt: the connection to 127\.0\.0\.1:%d was "
                                r"(closed|reset) \(errorcode:1203[01]\)" % self.server.port)

    def test_the_reply_after_a_broken_data_connection_is_the_cause(self):
        self.configure(retries=0)
        self.server.switch(drop_data={"count": 1, "after": 65536, "reply": "451 Error during write to file."})

        shown = self.host("upload", self.local_file("clip.mp4"), expect=1)

        self.assertIn("clip.mp4 failed after 1 attempt: refused by the server with reply 451: \"Error during write "
                      "to file.\" (errorcode:451)", shown)

    def test_delivery_settings_publish_under_a_temporary_name_checked_by_digest(self):
        self.configure(retries=1)
        self.host("set", "publish=rename", "verify=digest", "retry-wait=0", expect=0)
        self.assertRegex(self.host("show", "--json", expect=0), r'"delivery": \{\s*"publish": "rename",\s*"verify": "digest",\s*"retry-wait": 0,')
        # A byte changed on the way: the digest catches it, the second attempt arrives whole.
        self.server.switch(digests=["XSHA256"], corrupt={"count": 1, "at": 100})

        shown = self.host("upload", self.local_file("clip.mp4"), expect=0)

        self.assertRegex(shown, r"clip\.mp4 -> incoming/clip\.mp4  8\.0 MiB  [0-9.]+ s  [0-9.]+ [KMG]?i?B/s  sha-256\r?\n")
        with open(os.path.join(self.server.root, "incoming", "clip.mp4"), "rb") as f:
            self.assertTrue(f.read() == CONTENT, "the server's copy differs from the local file")
        self.assertEqual(os.listdir(os.path.join(self.server.root, "incoming")), ["clip.mp4"])
        self.assertEqual(self.server.commands("RNFR"), ["incoming/.clip.mp4.part"])
        self.assertEqual(self.server.commands("STOR"), ["incoming/.clip.mp4.part"] * 2)

    def test_two_files_of_one_name_in_folders_written_with_slashes_are_refused(self):
        self.configure(retries=0)
        first, second = self.local_file("a/same.mp4", b"first"), self.local_file("b/same.mp4", b"second")

        shown = self.host("upload", first, second, expect=2)

        self.assertIn("%s: the same name as %s" % (second, first), shown)
        self.assertEqual(self.server.connections(), 0)


if __name__ == "__main__":
    WORK, HOST, EMULATOR = sys.argv[1], sys.argv[2], sys.argv[3:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
