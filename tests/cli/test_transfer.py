#!/usr/bin/python3
"""End-to-end tests of postencode-host's test and upload against the FTP test server:
what reaches the server, what the program says, and what it leaves behind (trash, exit
status) when a file, the connection or the server fails.
"""

import os
import re
import secrets
import subprocess
import unittest

from hostcase import HOST, CONNECT_FAILURE, UPLOAD_FAILURE, VERIFIED, NO_SERVER, SECONDS, TIMING, free_port, HostCase


class TransferTest(HostCase):
    def test_set_test_and_upload_deliver_identical_files(self):
        server = self.start_server()
        self.configure(retries=2)

        tested = self.host("test", expect=0)
        self.assertEqual(tested.out, "")
        self.assertEqual(tested.lines(), [VERIFIED])
        self.assertEqual(os.listdir(os.path.join(server.root, "incoming")), [], "the test file stayed on the server")

        files = [self.sample("movie.mp4", 5 * 1024 * 1024 + 7), self.sample("with space.txt", 1000),
                 self.sample("empty.bin", 0)]
        uploaded = self.host("upload", *files, expect=0)
        # One result line per file and the summary; standard error is not a terminal, so no
        # progress line.
        self.assertEqual(uploaded.err, "")
        # Each file checked by its size, as verify=size (the default) says.
        expected = [("movie.mp4 -> incoming/movie.mp4  5.0 MiB  ", TIMING + "  size$"),
                    ("with space.txt -> incoming/with space.txt  1000 B  ", TIMING + "  size$"),
                    ("empty.bin -> incoming/empty.bin  0 B  ", r"%s  0 B/s  size$" % SECONDS),
                    ("3 files, 5.0 MiB in ", SECONDS)]
        lines = uploaded.out.splitlines()
        self.assertEqual(len(lines), 4, uploaded)
        for line, (start, rest) in zip(lines, expected):
            self.assertRegex(line, "^" + re.escape(start) + rest, uploaded)
        self.assertTrue(lines[3].endswith(" to 127.0.0.1:%d/incoming" % server.port), uploaded)
        for path in files:
            with open(path, "rb") as local, open(os.path.join(server.root, "incoming", os.path.basename(path)),
                                                 "rb") as remote:
                self.assertEqual(local.read(), remote.read(), path)
        stored = [line for line in server.commands("STOR") if "TUQFTPTestFile" not in line]
        self.assertEqual(stored, ["incoming/" + os.path.basename(path) for path in files], "order of the uploads")

    def test_refused_upload_reports_the_upload_failure(self):
        server = self.start_server()
        self.configure(retries=2)
        server.switch(refuse_writes=True)
        result = self.host("upload", self.sample("a.mp4", 4096), self.sample("b.mp4", 10), expect=1)
        # The file after it is never begun, and named so.
        self.assertRegex(result.out, r"^b\.mp4 -> incoming/b\.mp4  not sent\n0 of 2 files, 0 B in %s to 127\.0\.0\.1:%d/"
                         r"incoming; a\.mp4 failed after 3 attempts: refused by the server with reply 550: \"Writes are "
                         r"refused\.\" \(errorcode:550\); 1 not sent\n$" % (SECONDS, server.port))
        self.assertEqual(result.lines(), [UPLOAD_FAILURE % 550])
        # retries 2: three attempts on the first file, none on the second.
        self.assertEqual(server.commands("STOR"), ["incoming/a.mp4"] * 3)

        tested = self.host("test", expect=1)
        # The test's own file is the module's business: the user hears of the test upload.
        self.assertEqual(tested.lines(), [UPLOAD_FAILURE % 550, "postencode-host: the test upload failed after 3 "
                                          "attempts: refused by the server with reply 550: \"Writes are refused.\" "
                                          "(errorcode:550)"])

    def test_a_store_the_server_kept_short_is_a_failure_with_its_cause(self):
        # The server keeps 1,000 bytes of the file and still answers 226: the size check
        # finds it, and the summary says so in words.
        server = self.start_server()
        self.configure()
        server.switch(early_226={"count": 1, "after": 1000})
        result = self.host("upload", self.sample("short.mp4", 50000), expect=1)
        self.assertEqual(result.lines(), [UPLOAD_FAILURE % 20001])
        self.assertRegex(result.out, r"^0 of 1 file, 0 B in %s to 127\.0\.0\.1:%d/incoming; short\.mp4 failed after 1 "
                         r"attempt: the server called the file stored but holds another size than the local "
                         r"file \(errorcode:20001\)\n$" % (SECONDS, server.port))

    def test_files_are_checked_before_anything_connects(self):
        server = self.start_server()
        self.configure()
        present = self.sample("present.bin", 100)
        folder = self.scratch("a-folder")
        os.makedirs(os.path.join(folder, "sub"))
        twin = os.path.join(folder, "present.bin")
        with open(twin, "wb") as f:
            f.write(b"other")
        fifo = self.scratch("a-fifo")
        os.mkfifo(fifo)
        missing = self.scratch("missing.bin")
        same_name = "%s: the same name as %s; on the server the second would overwrite the first"
        os.makedirs(self.scratch("elsewhere"))
        namesake = os.path.join(self.scratch("elsewhere"), "a-folder")
        open(namesake, "wb").close()
        cases = [
            ("a missing file", [present, missing], ["%s: no such file" % missing]),
            ("a FIFO", [fifo], ["%s: neither a regular file nor a folder" % fifo]),
            ("a device", [present, "/dev/null"], ["/dev/null: neither a regular file nor a folder"]),
            ("two files with one name", [present, twin], [same_name % (twin, present)]),
            # Each later one is named with the first, in the order given.
            ("three files with one name", [twin, namesake, present, folder + "/../elsewhere/../a-folder/present.bin"],
             [same_name % (present, twin), same_name % (folder + "/../elsewhere/../a-folder/present.bin", twin)]),
            # A folder goes with its tree under its own name, which a file may not have too.
            ("a folder and a file with its name", [folder, namesake], [same_name % (namesake, folder)]),
            # A slash at a folder's end does not change its name on the server.
            ("a folder given with a slash at its end", [folder + "/", namesake],
             [same_name % (namesake, folder + "/")]),
            # "." and ".." are no names on the server, nor is "/".
            ("folders without a name of their own", [folder + "/.", folder + "/sub/..", "/"],
             ["%s: a folder given without a name of its own, which it would need on the server; name the "
              "folder itself (for example ../out)" % path for path in (folder + "/.", folder + "/sub/..", "/")]),
            ("all of them", [missing, present, fifo, twin],
             ["%s: no such file" % missing, "%s: neither a regular file nor a folder" % fifo,
              same_name % (twin, present)]),
        ]
        for label, files, problems in cases:
            with self.subTest(label):
                result = self.host("upload", *files, expect=2)
                self.assertEqual(result.lines(), ["postencode-host: upload: " + p for p in problems]
                                 + ["postencode-host: upload: nothing was uploaded"])
                self.assertEqual(result.out, "")
        # A file that the user may not read, as another user than root (who reads anything).
        locked = self.sample("locked.bin", 10)
        os.chmod(locked, 0o600)
        os.chmod(self.work, 0o711)
        as_nobody = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", HOST,
                                    "--store", self.store, "upload", present, locked],
                                   capture_output=True, env=self.env, timeout=120)
        self.results.append((as_nobody.stdout, as_nobody.stderr))
        self.assertEqual(as_nobody.returncode, 2, as_nobody)
        self.assertEqual(as_nobody.stderr.decode().splitlines(),
                         ["postencode-host: upload: %s: cannot be read: Permission denied" % locked,
                          "postencode-host: upload: nothing was uploaded"])
        self.assertEqual(server.connections(), 0, "a check connected to the server")
        self.assertEqual(os.listdir(os.path.join(server.root, "incoming")), [])

    def test_without_a_server_name_the_user_is_told_what_to_set(self):
        sample = self.sample("a.bin", 10)
        for command in (["upload", sample], ["test"]):
            with self.subTest(command[0]):
                result = self.host(*command, expect=2)
                self.assertEqual(result.lines(), [NO_SERVER % command[0]])
                self.assertEqual(result.out, "")

    def test_connection_failures(self):
        port = free_port()
        # A label longer than 63 bytes cannot be put into a query: the resolver refuses the
        # name on this machine, without asking anyone.
        unresolvable = "a123456789b123456789c123456789d123456789e123456789f123456789ghijk.test"
        cases = [
            ("nothing listens on the port", {"port": port},
             "connection refused by 127.0.0.1:%d, or the host cannot be reached (errorcode:12029)" % port),
            ("the user is unknown", {"user": "somebody-else"},
             "login refused by the server with reply 530: \"Authentication failed.\" (errorcode:12015)"),
            ("the password is wrong", {"password": "wrong-" + secrets.token_hex(4)},
             "login refused by the server with reply 530: \"Authentication failed.\" (errorcode:12015)"),
            ("the name is not found", {"server": unresolvable},
             "host name not found: %s (errorcode:12007)" % unresolvable),
        ]
        self.start_server()
        for label, keys, cause in cases:
            with self.subTest(label):
                self.configure(**keys)
                # After the module's own line, one line with the cause in words.
                uploaded = self.host("upload", self.sample("a.bin", 10), expect=1)
                self.assertEqual(uploaded.lines(), [CONNECT_FAILURE, "postencode-host: " + cause])
                self.assertEqual(uploaded.out, "")
                tested = self.host("test", expect=1)
                self.assertEqual(tested.lines(), [CONNECT_FAILURE, "postencode-host: " + cause])
                quiet = self.host("--quiet", "upload", self.sample("a.bin", 10), expect=1)
                self.assertEqual((quiet.lines(), quiet.out), ([CONNECT_FAILURE], ""))
                self.assertEqual(os.listdir(os.path.join(self.server.root, "incoming")), [])

    def test_recycle_sends_uploaded_files_to_the_trash(self):
        server = self.start_server()
        self.configure(recycle="on")
        path = self.sample("to-trash.bin", 2048)
        with open(path, "rb") as f:
            content = f.read()
        self.host("upload", path, expect=0)
        self.assertFalse(os.path.exists(path))
        trashed = os.path.join(self.env["XDG_DATA_HOME"], "Trash", "files", "to-trash.bin")
        with open(trashed, "rb") as f:
            self.assertEqual(f.read(), content)
        with open(os.path.join(server.root, "incoming", "to-trash.bin"), "rb") as f:
            self.assertEqual(f.read(), content)

    def test_upload_of_a_folder_delivers_its_tree(self):
        server = self.start_server()
        self.configure()
        folder = self.scratch("Épisode 2")
        expected = {}
        for relative, size in [("index.m3u8", 120), ("video/seg 0.ts", 70000), ("video/seg 1.ts", 3),
                               ("sous-titres/fr.srt", 900)]:
            path = os.path.join(folder, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                data = os.urandom(size)
                f.write(data)
            expected[relative] = data
        os.makedirs(os.path.join(folder, "empty"))
        result = self.host("upload", folder, expect=0)
        # A result line for each file of the tree, and the summary.
        self.assertEqual(result.err, "")
        lines = result.out.splitlines()
        # Each file checked by its size, as verify=size (the default) says.
        self.assertEqual(sorted(re.sub(TIMING + "  size$", "", line) for line in lines[:-1]), sorted(
            "%s -> incoming/Épisode 2/%s  %s  " % (os.path.basename(relative), relative, size)
            for relative, size in [("index.m3u8", "120 B"), ("video/seg 0.ts", "68.4 KiB"),
                                   ("video/seg 1.ts", "3 B"), ("sous-titres/fr.srt", "900 B")]))
        self.assertRegex(lines[-1], r"^4 files, 69\.4 KiB in %s to 127\.0\.0\.1:%d/incoming$" % (SECONDS, server.port))
        remote = os.path.join(server.root, "incoming", "Épisode 2")
        for relative, data in expected.items():
            with open(os.path.join(remote, relative), "rb") as f:
                self.assertEqual(f.read(), data, relative)
        self.assertTrue(os.path.isdir(os.path.join(remote, "empty")))
        # The same folder again: its directories are there already. Beside it a second
        # folder, both named with a slash at their end, which names neither of them.
        other = self.scratch("Épisode 3")
        os.makedirs(other)
        with open(os.path.join(other, "index.m3u8"), "wb") as f:
            f.write(b"#EXTM3U\n")
        # A link and a FIFO in it are not sent, and each is said.
        os.symlink("index.m3u8", os.path.join(other, "link.m3u8"))
        os.mkfifo(os.path.join(other, "live.fifo"))
        again = self.host("upload", folder + "/", other + "//", expect=0)
        self.assertRegex(again.out.splitlines()[-1], r"^5 files, ")
        self.assertEqual(again.lines(), [
            "postencode-host: %s is not sent: a symbolic link" % os.path.join(other + "/", "link.m3u8"),
            "postencode-host: %s is not sent: not a regular file" % os.path.join(other + "/", "live.fifo")])
        self.assertEqual(sorted(os.listdir(os.path.join(server.root, "incoming", "Épisode 3"))), ["index.m3u8"])
        with open(os.path.join(server.root, "incoming", "Épisode 3", "index.m3u8"), "rb") as f:
            self.assertEqual(f.read(), b"#EXTM3U\n")

    def test_every_name_of_a_folders_tree_is_checked_before_anything_connects(self):
        server = self.start_server()
        self.configure()
        folder = os.fsencode(self.scratch("tree"))
        unsendable = "%s: its name %s, so it cannot be sent to the server; rename it"
        names = [b"a.bin", b"b\r\nc.bin", b"back\\slash.bin", b"over\xc0\xaflong.bin", b"sub/bad\xff.bin",
                 b"sub/fine.bin", b"z.bin"]
        for name in names:
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"data")
        # A link is never sent, whatever its name.
        os.symlink(b"a.bin", os.path.join(folder, b"link\n.bin"))
        top = os.fsencode(self.scratch("top\nname.bin"))
        with open(top, "wb") as f:
            f.write(b"data")
        shown = self.scratch("tree")
        cases = [
            ("the entries of a folder, depth first in the order of their names", [folder], [
                unsendable % (shown + "/b\\x0d\\x0ac.bin", "holds a control character"),
                unsendable % (shown + "/back\\slash.bin", "holds a backslash"),
                # An overlong slash is no slash, nor any character at all.
                unsendable % (shown + "/over\\xc0\\xaflong.bin", "is not well-formed UTF-8"),
                unsendable % (shown + "/sub/bad\\xff.bin", "is not well-formed UTF-8")]),
            ("a file given by name", [os.path.join(folder, b"a.bin"), top],
             [unsendable % (self.scratch("top\\x0aname.bin"), "holds a control character")]),
        ]
        for label, files, problems in cases:
            with self.subTest(label):
                result = self.host("upload", *files, expect=2)
                self.assertEqual(result.lines(), ["postencode-host: upload: " + p for p in problems]
                                 + ["postencode-host: upload: nothing was uploaded"])
                self.assertEqual(result.out, "")
        self.assertEqual(server.connections(), 0, "a check connected to the server")
        self.assertEqual(os.listdir(os.path.join(server.root, "incoming")), [])

    def test_names_that_could_change_the_terminal_are_sent_as_they_are_and_shown_escaped(self):
        server = self.start_server()
        self.configure()
        # A right-to-left override shows "x\u202egnp.exe" as "xexe.png"; U+0085 is a C1 control.
        names = ["x\u202egnp.exe", "next\u0085line.bin", "mark\u200fed.bin"]
        files = [self.sample(name, 10) for name in names]
        result = self.host("upload", *files, expect=0)
        shown = sorted(re.sub("  .*$", "", line) for line in result.out.splitlines()[:-1])
        self.assertEqual(shown, sorted([
            "x\\u202egnp.exe -> incoming/x\\u202egnp.exe", "next\\u0085line.bin -> incoming/next\\u0085line.bin",
            "mark\\u200fed.bin -> incoming/mark\\u200fed.bin"]))
        for character in ("\u202e", "\u0085", "\u200f"):
            self.assertNotIn(character, result.out + result.err)
        self.assertEqual(sorted(os.listdir(os.path.join(server.root, "incoming"))), sorted(names))


if __name__ == "__main__":
    unittest.main(verbosity=2)
