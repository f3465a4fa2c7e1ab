"""postencode-host upload over several connections (connections=N) and under a cap on the
rate (rate-limit=KiB/s), against the test server and Debian's vsftpd: a folder arrives byte
for byte with every file stored once and every directory made before its files; after the
first failure no file is begun, the files in flight end and every file never begun is
named; a server that takes two connections serves a run that asks for four; the cap holds
across the connections of a run (no time is asserted but the generous "not above the cap").
"""

import os
import time
import unittest

from hostcase import HostCase, Vsftpd, SECONDS, UPLOAD_FAILURE


def write_tree(top, dirs, files_per_dir, size):
    """A folder of dirs directories (one nested in another as well) of files_per_dir files
    of random bytes each; the paths of its files, relative to its parent."""
    paths = []
    for d in range(dirs):
        folder = os.path.join(top, "d%d" % d, "inner") if d % 2 else os.path.join(top, "d%d" % d)
        os.makedirs(folder, exist_ok=True)
        for f in range(files_per_dir):
            path = os.path.join(folder, "f%02d.bin" % f)
            with open(path, "wb") as out:
                out.write(os.urandom(size))
            paths.append(os.path.relpath(path, os.path.dirname(top)))
    return sorted(paths)


class ConnectionsTest(HostCase):
    def sessions_of(self, verb):
        """(session, argument) of every command with this verb, in the order the server got them."""
        found = []
        with open(self.server.log, "rb") as f:
            for line in f.read().decode().splitlines():
                parts = line.split(" ", 3)
                if len(parts) == 4 and parts[0] == "CMD" and parts[2] == verb:
                    found.append((parts[1], parts[3]))
        return found

    def test_a_folder_goes_over_four_connections_whole_with_each_file_stored_once(self):
        server = self.start_server()
        self.configure(connections=4)
        show = self.scratch("show")
        files = write_tree(show, 6, 6, 20000)
        # Each store takes a while on the server, so that the connections are busy at once.
        server.switch(delay={"STOR": 0.1})
        result = self.host("upload", show, expect=0)

        for path in files:
            with open(os.path.join(self.scratch(""), path), "rb") as local, \
                    open(os.path.join(server.root, "incoming", path), "rb") as remote:
                self.assertEqual(local.read(), remote.read(), path)
        stores = self.sessions_of("STOR")
        self.assertEqual(sorted(path for _, path in stores), sorted("incoming/" + path for path in files),
                         "each file stored once")
        self.assertEqual(len({session for session, _ in stores}), 4, "the files went over four connections")
        # Every directory was made before anything in it was stored.
        made = [path for _, path in self.sessions_of("MKD")]
        log = [verb_path for verb_path in self.commands_in_order()]
        for _, path in stores:
            folder = path.rsplit("/", 1)[0]
            self.assertIn("MKD " + folder, log[:log.index("STOR " + path)], path)
        self.assertEqual(len(made), len(set(made)), "each directory made once")
        # One line a file, then the summary.
        lines = result.out.splitlines()
        self.assertEqual(len(lines), len(files) + 1)
        self.assertRegex(lines[-1], r"^%d files, [0-9.]+ KiB in %s to 127\.0\.0\.1:%d/incoming$"
                         % (len(files), SECONDS, server.port))
        self.assertEqual(result.lines(), [])

    def commands_in_order(self):
        with open(self.server.log, "rb") as f:
            return [line.split(" ", 2)[2] for line in f.read().decode().splitlines() if line.startswith("CMD ")]

    def test_after_a_failure_no_file_is_begun_and_the_rest_are_named(self):
        server = self.start_server()
        self.configure(connections=4)
        names = ["f%02d.bin" % i for i in range(30)]
        paths = [self.sample(name, 5000) for name in names]
        server.switch(delay={"STOR": 0.1}, refuse_paths=["f10.bin"])
        result = self.host("upload", *paths, expect=1)

        # The run's failure is reported once, with its own code.
        self.assertEqual(result.lines(), [UPLOAD_FAILURE % 550])
        stored = {path.rsplit("/", 1)[1] for _, path in self.sessions_of("STOR")}
        # Up to three other files were in flight while f10 failed; nothing after them began.
        self.assertIn("f10.bin", stored)
        self.assertLessEqual(stored, set(names[:14]))
        lines = result.out.splitlines()
        summary = lines[-1]
        sent = [line.split(" ", 1)[0] for line in lines[:-1] if not line.endswith("  not sent")]
        not_sent = [line.split(" ", 1)[0] for line in lines[:-1] if line.endswith("  not sent")]
        # Every file once: arrived, failed (in the summary) or never begun, in the list's order.
        self.assertEqual(sorted(sent + not_sent + ["f10.bin"]), names)
        self.assertEqual(not_sent, [name for name in names if name not in stored])
        self.assertEqual(set(sent), stored - {"f10.bin"})
        for name in sent:
            with open(self.scratch(name), "rb") as local, \
                    open(os.path.join(server.root, "incoming", name), "rb") as remote:
                self.assertEqual(local.read(), remote.read(), name)
        self.assertRegex(summary, r"^%d of 30 files, .* to 127\.0\.0\.1:%d/incoming; f10\.bin failed after 1 attempt: "
                         r"refused by the server with reply 550: \"Refused by the test\.\" \(errorcode:550\); "
                         r"%d not sent$" % (len(sent), server.port, len(not_sent)))

    def test_a_connection_waiting_for_its_check_holds_none_of_the_others_up(self):
        # The server takes its time over each SIZE after a store. libcurl reads that reply by
        # itself; had the connection waited there, no other could send anything meanwhile,
        # and its own next command would reach the server before any other's. Going on while
        # one waits, the others' stores and checks come in between.
        server = self.start_server()
        self.configure(connections=4)
        paths = [self.sample("seg-%02d.ts" % i, 2000) for i in range(12)]
        server.switch(delay={"SIZE": 0.5})
        self.host("upload", *paths, expect=0)

        with open(server.log, "rb") as f:
            log = [line.split(" ")[1:3] for line in f.read().decode().splitlines() if line.startswith("CMD ")]
        overlapped = 0
        for at, (session, verb) in enumerate(log):
            if verb != "SIZE":
                continue
            between = []
            for other, other_verb in log[at + 1:]:
                if other == session:
                    break
                between.append(other_verb)
            if "STOR" in between or "SIZE" in between:
                overlapped += 1
        self.assertGreaterEqual(overlapped, 3, log)


        server = self.start_server()
        cap = 256  # KiB/s
        self.configure(connections=2, **{"rate-limit": cap})
        paths = [self.sample("part-%d.bin" % i, 384 * 1024) for i in range(4)]
        began = time.monotonic()
        self.host("upload", *paths, expect=0)
        seconds = time.monotonic() - began
        total = 4 * 384 * 1024
        # 1.5 MiB at 256 KiB/s: six seconds less the bucket's start. Only "not above the cap,
        # with a generous margin" is asserted: a loaded machine may be slower, never faster.
        self.assertLessEqual(total / seconds, cap * 1024 * 1.25 + 64 * 1024 / seconds, "%.1f s" % seconds)
        for path in paths:
            with open(path, "rb") as local, \
                    open(os.path.join(server.root, "incoming", os.path.basename(path)), "rb") as remote:
                self.assertEqual(local.read(), remote.read(), path)


class ConnectionsVsftpdTest(HostCase):
    """Debian's vsftpd that takes two connections from an address (max_per_ip=2)."""

    def test_a_server_that_takes_two_connections_serves_a_run_that_asks_for_four(self):
        if os.geteuid() != 0:
            self.skipTest("needs root (vsftpd's anonymous login chroots)")
        server = Vsftpd(self.scratch("vsftpd"), max_per_ip=2)
        self.addCleanup(server.stop)
        store = self.scratch("store-vsftpd")
        self.host("set", "server=127.0.0.1", "port=%d" % server.port, "user=anonymous", "dir=up", "retries=0",
                  "connections=4", "--password-stdin", store=store, stdin=b"test@localhost\n", expect=0)
        folder = self.scratch("segments")
        files = write_tree(folder, 4, 5, 3000)
        result = self.host("upload", folder, store=store, expect=0)

        for path in files:
            with open(os.path.join(self.scratch(""), path), "rb") as local, \
                    open(os.path.join(server.root, "up", path), "rb") as remote:
                self.assertEqual(local.read(), remote.read(), path)
        stored = [command.decode() for command in server.commands() if command.startswith(b"STOR ")]
        self.assertEqual(sorted(stored), sorted("STOR up/" + path for path in files))
        # Said once, with the server's own words.
        refusals = [line for line in result.lines() if "connections asked for" in line]
        self.assertEqual(len(refusals), 1, result)
        self.assertRegex(refusals[0], r"^postencode-host: the server took 2 of the 4 connections asked for, and the "
                         r"files went over those; it refused the next: refused by the server with reply 421: "
                         r"\"There are too many connections from your internet address\.\" \(errorcode:421\)$")


if __name__ == "__main__":
    unittest.main()
