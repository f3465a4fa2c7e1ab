#!/usr/bin/env python3
# Windows only.
"""postencode-host.exe watch under wine, against the FTP test server on the Linux side.

The Windows watcher as the Linux one is tested (tests/cli/test_watch.py), where wine lets it
be: wine's ReadDirectoryChangesW sees what the Linux side writes. Wine's sharing rules hold
between wine's own processes only, so a writer that holds a file open is a Windows program
(SlowWriter.exe); a file written slowly from the Linux side is held back by the settle time
alone. What is shown: a file held open by a slow writer goes once, whole, after it is closed;
writers' names and ignored globs never go, a file renamed into place does; a kill -9 during
an upload and a restart send every file once (only the one in flight may go twice), and the
journal reads back whole; files dropped while the server is down arrive when it is back; a
stop (SIGINT, which wine hands to the console's handler) during an upload ends with 0, the
file finished or left for the next start.

Arguments: WORK HOST SLOW_WRITER WINEPREFIX EMULATOR...
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from hostcase import PYTHON, SERVER_SCRIPT, FtpServer  # noqa: E402  (the server launcher of the host's tests)

WAIT = 240  # seconds: a loaded two-core machine starting wine
USER = "uploader"
PASSWORD = "pässwörd"


def slow_content(pieces):
    """What SlowWriter writes: byte i of the file is i % 251."""
    return bytes(i % 251 for i in range(pieces * 65536))


class Watcher:
    """One postencode-host.exe watch under wine, its output in files."""

    def __init__(self, case, *options):
        case.runs += 1
        self.case = case
        self.out_path = os.path.join(case.work, "watch-%d.out" % case.runs)
        self.err_path = os.path.join(case.work, "watch-%d.err" % case.runs)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            # run-under-wine.sh execs wine when XDG_DATA_HOME is set (case.env): the process
            # is the program's own, for the signals.
            self.process = subprocess.Popen(EMULATOR + [HOST, "--store", case.store, "watch", case.folder] +
                                            list(options), cwd=case.work, env=case.env,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        case.addCleanup(self.kill)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def text(self, path):
        # A Windows program ends its lines with CR LF.
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace").replace("\r\n", "\n")

    def out(self):
        return self.text(self.out_path)

    def err(self):
        return self.text(self.err_path)

    def wait_for_line(self, pattern):
        self.case.wait_for(lambda: re.search(pattern, self.err(), re.M), "a line matching %r" % pattern, self)
        journal = re.search(r"journal (\S+), \d+ files? delivered before", self.err())
        if journal:
            self.case.note_journal(journal.group(1))

    def end(self, sig=signal.SIGINT):
        if sig is not None and self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.kill()
            self.case.fail("the watcher did not end within %d s of signal %r\n%r" % (WAIT, sig, self))

    def __repr__(self):
        return "stdout:\n%s\nstderr:\n%s" % (self.out()[-3000:], self.err()[-3000:])


class WindowsWatchTest(unittest.TestCase):
    def setUp(self):
        self.work = os.path.join(WORK, self.id().rsplit(".", 1)[-1])
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.runs = 0
        self.journals = set()
        self.addCleanup(self.remove_journals)
        self.store = os.path.join(self.work, "store")
        self.folder = os.path.join(self.work, "out")
        os.makedirs(self.folder)
        os.makedirs(os.path.join(self.work, "data"))
        self.server = FtpServer(self.work, USER, PASSWORD)
        self.addCleanup(lambda: self.server.stop())
        self.env = dict(os.environ, LC_ALL="C.UTF-8", FTP_TEST_PASSWORD=PASSWORD,
                        XDG_DATA_HOME=os.path.join(self.work, "data"))
        done = subprocess.run(EMULATOR + [HOST, "--store", self.store, "set", "server=127.0.0.1",
                                          "port=%d" % self.server.port, "user=" + USER, "dir=incoming",
                                          "--password-env", "FTP_TEST_PASSWORD"],
                              cwd=self.work, env=self.env, capture_output=True, timeout=WAIT)
        self.assertEqual(done.returncode, 0, done)

    def note_journal(self, path):
        # Wine's local application data folder is in the build's prefix, which every test
        # shares: each test removes the journals it made there.
        match = re.match(r"(?i)C:\\users\\([^\\/]+)[\\/](.*)$", path)
        if match:
            self.journals.add(os.path.join(PREFIX, "drive_c", "users", match.group(1),
                                           match.group(2).replace("\\", "/")))

    def remove_journals(self):
        for journal in self.journals:
            folder, name = os.path.split(journal)
            for other in os.listdir(folder) if os.path.isdir(folder) else []:
                if other.startswith(name):  # the journal, its lock, a damaged one kept aside
                    os.remove(os.path.join(folder, other))

    def watch(self, *options):
        return Watcher(self, *options)

    def wait_for(self, predicate, what, watcher=None):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if predicate():
                return
            if watcher is not None and watcher.process.poll() is not None:
                break
            time.sleep(0.2)
        if not predicate():
            self.fail("no %s within %d s%s" % (what, WAIT, "\n%r" % watcher if watcher else ""))

    def stores(self):
        return self.server.commands("STOR")

    def on_server(self, name):
        path = os.path.join(self.server.root, "incoming", name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def write(self, name, data):
        path = os.path.join(self.folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def restart_server(self):
        """The test server again, on the port it had, with its root, log and switches."""
        self.server.stop()
        for _ in range(50):  # the old listener may hold the port for a moment
            process = subprocess.Popen(
                [PYTHON, SERVER_SCRIPT, "--root", self.server.root, "--user", USER, "--password", PASSWORD,
                 "--log", self.server.log, "--control", self.server.control, "--auth-delay", "0",
                 "--port", str(self.server.port)],
                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
            if process.stdout.readline().startswith("PORT"):
                self.server.process = process
                return
            process.wait()
            process.stdout.close()
            time.sleep(0.2)
        self.fail("the test server did not start again on port %d" % self.server.port)

    def test_only_finished_files_go_once_and_writers_names_never(self):
        watcher = self.watch("--settle", "1", "--recursive", "--ignore", "*.log")
        watcher.wait_for_line("^postencode-host: watch: watching ")
        # Held open by a Windows writer for longer than the settle time, with pauses longer
        # than it: only the open that shares nothing keeps it back.
        pieces = 5
        writer = subprocess.Popen(EMULATOR + [SLOW_WRITER, os.path.join(self.folder, "held.bin"), str(pieces), "2500"],
                                  cwd=self.work, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(lambda: writer.poll() is None and (writer.kill(), writer.wait()))
        self.assertEqual(writer.stdout.readline().strip(), b"open")
        # Written from the Linux side in pieces closer together than the settle time.
        with open(os.path.join(self.folder, "linux.bin"), "wb") as f:
            for i in range(4):
                f.write(bytes([i]) * 100000)
                f.flush()
                time.sleep(0.3)
        for name in (".hidden.mp4", "episode.mp4.part", "episode.tmp", "episode.mp4~", "encoder.log",
                     "sub/.partial.mp4", ".cache/inside.mp4"):
            self.write(name, b"never")
        self.write("final.mp4.part", b"renamed into place")
        os.rename(os.path.join(self.folder, "final.mp4.part"), os.path.join(self.folder, "final.mp4"))
        self.write("sub/clip.mp4", b"in a sub-folder")
        self.assertEqual(writer.wait(timeout=WAIT), 0)
        self.wait_for(lambda: len(self.stores()) >= 4, "four STORs", watcher)
        time.sleep(4)  # anything sent twice, or early, would have been by now
        self.assertEqual(watcher.end(), 0, watcher)
        self.assertEqual(sorted(self.stores()), ["incoming/final.mp4", "incoming/held.bin", "incoming/linux.bin",
                                                 "incoming/sub/clip.mp4"], watcher)
        self.assertTrue(self.on_server("held.bin") == slow_content(pieces), "held.bin differs on the server")
        self.assertTrue(self.on_server("linux.bin") == b"".join(bytes([i]) * 100000 for i in range(4)))
        self.assertEqual(self.on_server("final.mp4"), b"renamed into place")
        self.assertIn("postencode-host: watch: stopped", watcher.err())

    def test_kill_9_during_an_upload_then_a_restart_sends_each_file_once(self):
        files = {"%02d.bin" % i: os.urandom(300000) for i in range(5)}
        for name, data in files.items():
            self.write(name, data)
        self.server.switch(throttle=400000)
        first = self.watch("--settle", "1")
        first.wait_for_line("^postencode-host: watch: watching ")
        self.wait_for(lambda: len(self.stores()) >= 3, "three STORs", first)  # the third is being sent
        self.assertEqual(first.end(signal.SIGKILL), -signal.SIGKILL, first)
        self.server.switch()
        second = self.watch("--settle", "1")
        second.wait_for_line("^postencode-host: watch: watching ")
        self.wait_for(lambda: all(self.on_server(name) == data for name, data in files.items()),
                      "every file whole on the server", second)
        time.sleep(3)
        self.assertEqual(second.end(), 0, second)
        stores = self.stores()
        for name in ("00.bin", "01.bin", "03.bin", "04.bin"):
            self.assertEqual(stores.count("incoming/" + name), 1, (name, stores))
        self.assertLessEqual(stores.count("incoming/02.bin"), 2, stores)
        self.assertNotIn("damaged", second.err())
        # The journal reads back whole: a third start has nothing to send.
        third = self.watch("--settle", "1", "--once")
        self.assertEqual(third.end(None), 0, third)
        self.assertEqual(len(self.stores()), len(stores), third)
        self.assertIn("5 files delivered before", third.err())

    def test_files_dropped_while_the_server_is_down_arrive_when_it_is_back(self):
        watcher = self.watch("--settle", "1")
        watcher.wait_for_line("^postencode-host: watch: watching ")
        self.server.stop()
        for i in range(3):
            self.write("down-%d.bin" % i, os.urandom(1000 + i))
        watcher.wait_for_line(r"cannot deliver: .*; 3 files wait, the next try in \d+ s")
        self.restart_server()
        self.wait_for(lambda: len(set(self.stores())) == 3, "the three files", watcher)
        watcher.wait_for_line("^postencode-host: watch: delivering again$")
        self.assertEqual(watcher.end(), 0, watcher)
        self.assertEqual(sorted(self.stores()), ["incoming/down-%d.bin" % i for i in range(3)])

    def test_a_stop_during_an_upload_ends_with_0_and_loses_nothing(self):
        cases = [("finished", ["--finish-within", "120"], 200000, "was finished"),
                 ("left", ["--finish-within", "1"], 3000000, "was being sent and is left")]
        for label, options, size, said in cases:
            with self.subTest(label):
                data = os.urandom(size)
                self.write(label + ".bin", data)
                self.server.switch(throttle=100000)
                watcher = self.watch("--settle", "0", *options)
                watcher.wait_for_line("^postencode-host: watch: watching ")
                self.wait_for(lambda: "incoming/%s.bin" % label in self.stores(), "its STOR", watcher)
                self.assertEqual(watcher.end(signal.SIGINT), 0, watcher)
                self.assertIn(said, watcher.err())
                self.server.switch()
                again = self.watch("--settle", "0", "--once")
                self.assertEqual(again.end(None), 0, again)
                self.assertTrue(self.on_server(label + ".bin") == data, "%s.bin differs on the server" % label)
                expected = 1 if label == "finished" else 2
                self.assertEqual(self.stores().count("incoming/%s.bin" % label), expected, again)


if __name__ == "__main__":
    WORK, HOST, SLOW_WRITER, PREFIX, EMULATOR = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
