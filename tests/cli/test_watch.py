#!/usr/bin/python3
"""postencode-host watch end to end: the built program watches a folder of the test's own
and delivers to the project's FTP test server (tests/fixtures/ftp_server.py), whose log
tells every STOR. The watcher's output goes to files (a run of thousands of files writes
more than a pipe holds). Every wait is bounded and generous; no test asserts a time.

Environment: as hostcase.py (POSTENCODE_HOST, FTP_SERVER_SCRIPT).
"""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostcase import HOST, PYTHON, SERVER_SCRIPT, HostCase  # noqa: E402

# Generous bounds for a loaded 2-core machine; a healthy run needs a fraction of each.
SETTLED = 60
MANY = 900


class Watcher:
    """One `postencode-host watch` process, its output in files."""

    def __init__(self, case, folder, *options, env=None, prefix=()):
        case.runs += 1
        self.case = case
        self.once = "--once" in options
        self.out_path = case.scratch("watch-%d.out" % case.runs)
        self.err_path = case.scratch("watch-%d.err" % case.runs)
        environment = dict(case.env, **(env or {}))
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(
                list(prefix) + [HOST, "--store", case.store, "watch", folder] + list(options),
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=environment)

    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_line(self, pattern, timeout=SETTLED):
        self.case.wait_for(lambda: re.search(pattern, self.err(), re.M), timeout,
                           "a line matching %r from the watcher" % pattern, self)

    def end(self, sig=None, timeout=SETTLED):
        """Sends the signal (SIGTERM by default, none to a run with --once) and waits for the
        exit; the exit status."""
        if sig is None and not self.once:
            sig = signal.SIGTERM
        if sig is not None and self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            self.case.fail("the watcher did not end within %d s of signal %d\n%s" % (timeout, sig, self))
        self.case.results.append((self.out().encode(), self.err().encode()))
        for marker in ("Sanitizer", "runtime error:"):
            self.case.assertNotIn(marker, self.err(), self)
        return code

    def __repr__(self):
        return "stdout:\n%s\nstderr:\n%s" % (self.out()[-3000:], self.err()[-3000:])


class WatchCase(HostCase):
    def setUp(self):
        super().setUp()
        self.runs = 0
        self.watchers = []
        self.env["XDG_STATE_HOME"] = self.scratch("state")
        self.folder = self.scratch("out")
        os.makedirs(self.folder)
        self.addCleanup(self.end_watchers)

    def end_watchers(self):
        for watcher in self.watchers:
            if watcher.process.poll() is None:
                watcher.process.kill()
                watcher.process.wait()

    def watch(self, *options, folder=None, **keywords):
        watcher = Watcher(self, folder or self.folder, *options, **keywords)
        self.watchers.append(watcher)
        return watcher

    def wait_for(self, predicate, timeout, what, watcher=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            if watcher is not None and watcher.process.poll() is not None:
                break
            time.sleep(0.1)
        if not predicate():
            self.fail("no %s within %d s%s" % (what, timeout, "\n%r" % watcher if watcher else ""))

    def stores(self):
        """The paths of every STOR on the server's log, in order."""
        return self.server.commands("STOR")

    def wait_for_stores(self, count, watcher, timeout=SETTLED):
        self.wait_for(lambda: len(self.stores()) >= count, timeout, "%d STORs" % count, watcher)

    def write(self, name, data):
        path = os.path.join(self.folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def on_server(self, name):
        with open(os.path.join(self.server.root, "incoming", name), "rb") as f:
            return f.read()

    def journals(self):
        return glob.glob(os.path.join(self.scratch("state"), "postencode-host", "watch", "*.journal"))

    def restart_server(self):
        """Starts the test server again on the port it had, with its root, log and switches."""
        self.server.stop()
        process = None
        for _ in range(50):  # the port may still be held for a moment by the old listener
            process = subprocess.Popen(
                [PYTHON, SERVER_SCRIPT, "--root", self.server.root, "--user", self.user, "--password",
                 self.password, "--log", self.server.log, "--control", self.server.control, "--auth-delay", "0",
                 "--port", str(self.server.port)],
                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
            if process.stdout.readline().startswith("PORT"):
                break
            process.wait()
            process.stdout.close()
            time.sleep(0.2)
        self.server.process = process


class WatchTakesFinishedFiles(WatchCase):
    def test_a_slowly_written_file_is_sent_once_whole(self):
        # Each writer takes several seconds, longer than the settle time, and pauses beyond
        # it: held open (no close until the end), reopened for each piece (a close after
        # each), and held open by a writer that started before the watcher did, so that no
        # close is ever seen and only the check for a writer keeps the file back.
        self.start_server()
        self.configure()
        pieces = [os.urandom(50000) for _ in range(5)]

        def held_open(path, started=None):
            with open(path, "wb") as f:
                for piece in pieces:
                    f.write(piece)
                    f.flush()
                    if started is not None:
                        started.set()
                    time.sleep(1.5)

        def reopened(path):
            for piece in pieces:
                with open(path, "ab") as f:
                    f.write(piece)
                time.sleep(0.4)

        early = threading.Event()
        before = threading.Thread(target=held_open, args=(os.path.join(self.folder, "before.bin"), early))
        before.start()
        early.wait(10)
        watcher = self.watch("--settle", "1")
        watcher.wait_for_line("^postencode-host: watch: watching ")
        writers = [threading.Thread(target=held_open, args=(os.path.join(self.folder, "held.bin"),)),
                   threading.Thread(target=reopened, args=(os.path.join(self.folder, "reopened.bin"),))]
        for writer in writers:
            writer.start()
        for writer in writers + [before]:
            writer.join()
        self.wait_for_stores(3, watcher)
        time.sleep(3)  # anything sent twice would have been by now
        self.assertEqual(watcher.end(), 0, watcher)
        stores = self.stores()
        self.assertEqual(sorted(stores), ["incoming/before.bin", "incoming/held.bin", "incoming/reopened.bin"],
                         watcher)
        for name in ("before.bin", "held.bin", "reopened.bin"):
            self.assertEqual(self.on_server(name), b"".join(pieces), name)

    def test_names_of_writers_and_ignored_globs_are_never_sent(self):
        self.start_server()
        self.configure()
        watcher = self.watch("--settle", "1", "--recursive", "--ignore", "*.log", "--ignore", "raw/*.wav")
        watcher.wait_for_line("^postencode-host: watch: watching ")
        never = [".hidden.mp4", "episode.mp4.part", "episode.tmp", "episode.mp4~", "encoder.log",
                 "raw/take.wav", ".cache/inside.mp4", "sub/.partial.mp4"]
        for name in never:
            self.write(name, b"never")
        self.write("raw/take.mp4", b"a wav folder's other file")
        # Written under a writer's name, then renamed into place: sent, under the final name.
        self.write("final.mp4.part", b"renamed into place")
        os.rename(os.path.join(self.folder, "final.mp4.part"), os.path.join(self.folder, "final.mp4"))
        self.wait_for_stores(2, watcher)
        time.sleep(3)
        self.assertEqual(watcher.end(), 0, watcher)
        self.assertEqual(sorted(self.stores()), ["incoming/final.mp4", "incoming/raw/take.mp4"], watcher)
        self.assertEqual(self.on_server("final.mp4"), b"renamed into place")

    def test_a_file_changed_while_it_is_sent_goes_again_once_settled(self):
        self.start_server()
        self.configure()
        self.server.switch(throttle=200000)
        watcher = self.watch("--settle", "1")
        watcher.wait_for_line("^postencode-host: watch: watching ")
        path = self.write("growing.bin", os.urandom(600000))
        self.wait_for_stores(1, watcher)
        with open(path, "ab") as f:
            f.write(b"more")
        watcher.wait_for_line("growing.bin changed while it was sent")
        self.server.switch()
        self.wait_for_stores(2, watcher)
        self.wait_for(lambda: os.path.getsize(os.path.join(self.server.root, "incoming", "growing.bin")) == 600004,
                      SETTLED, "the whole changed file on the server", watcher)
        self.assertEqual(watcher.end(), 0, watcher)
        with open(path, "rb") as f:
            self.assertEqual(self.on_server("growing.bin"), f.read())


class WatchSurvives(WatchCase):
    def test_kill_9_during_an_upload_then_a_restart_sends_each_file_once(self):
        self.start_server()
        self.configure()
        files = {"%02d.bin" % i: os.urandom(300000) for i in range(6)}
        for name, data in files.items():
            self.write(name, data)
        self.server.switch(throttle=400000)
        first = self.watch("--settle", "1")
        self.wait_for_stores(3, first)  # the third is being sent
        first.end(signal.SIGKILL)
        self.server.switch()
        second = self.watch("--settle", "1")
        self.wait_for(lambda: all(os.path.exists(os.path.join(self.server.root, "incoming", name)) and
                                  os.path.getsize(os.path.join(self.server.root, "incoming", name)) == len(data)
                                  for name, data in files.items()), SETTLED, "every file on the server", second)
        time.sleep(3)
        self.assertEqual(second.end(), 0, second)
        for name, data in files.items():
            self.assertEqual(self.on_server(name), data, name)
        stores = self.stores()
        # What was delivered before the kill is not sent again; the one in flight may be.
        for name in ("00.bin", "01.bin"):
            self.assertEqual(stores.count("incoming/" + name), 1, (name, stores))
        self.assertLessEqual(stores.count("incoming/02.bin"), 2, stores)
        self.assertNotIn("damaged", second.err())
        self.assertIn("02.bin was being sent when the watcher stopped before", second.err())
        # The journal reads back whole: a third start has nothing to send.
        third = self.watch("--settle", "1", "--once")
        self.assertEqual(third.end(timeout=SETTLED), 0, third)
        self.assertEqual(len(self.stores()), len(stores), third)
        self.assertIn("6 files delivered before", third.err())

    def test_a_file_the_server_holds_already_is_recorded_and_not_sent_again(self):
        # What a kill between a file's STOR and its journal line leaves: the file whole on
        # the server and no line. With existing=skip-same the next start finds it there and
        # the journal takes it as delivered; only the new file is sent, and then nothing.
        self.start_server()
        self.configure(existing="skip-same")
        data = os.urandom(5000)
        self.write("there.bin", data)
        with open(os.path.join(self.server.root, "incoming", "there.bin"), "wb") as f:
            f.write(data)
        self.write("new.bin", b"new")
        run = self.watch("--settle", "0", "--once")
        self.assertEqual(run.end(), 0, run)
        self.assertEqual(self.stores(), ["incoming/new.bin"], run)
        journal, = self.journals()
        with open(journal) as f:
            self.assertRegex(f.read(), r"(?m) D 5000 \d+ \S+ there\.bin$")
        again = self.watch("--settle", "0", "--once")
        self.assertEqual(again.end(), 0, again)
        self.assertEqual(self.stores(), ["incoming/new.bin"], again)
        self.assertIn("2 files delivered before", again.err())

    def test_a_damaged_journal_is_kept_aside_and_rebuilt(self):
        # A line cut short at the end is what a kill leaves, and is dropped; a line damaged
        # in the middle makes the journal suspect: it is kept as it was beside the new one,
        # which holds every entry that could still be read.
        cases = [("cut short", lambda lines: lines + [lines[-1][:20]], False),
                 ("a changed byte", lambda lines: lines[:2] + [lines[2].replace("D 3", "D 4")] + lines[3:], True),
                 ("not a journal", lambda lines: ["garbage"] + lines[1:], True)]
        self.start_server()
        self.configure()
        for name in ("a.bin", "b.bin", "c.bin"):
            self.write(name, os.urandom(3 if name == "a.bin" else 100))
        self.assertEqual(self.watch("--settle", "0", "--once").end(), 0)
        self.assertEqual(len(self.stores()), 3)
        journal, = self.journals()
        with open(journal) as f:
            good = f.read().splitlines()
        for label, damage, kept_aside in cases:
            with self.subTest(label):
                for aside in glob.glob(journal + ".damaged-*"):
                    os.remove(aside)
                with open(journal, "w") as f:
                    f.write("\n".join(damage(good)) + ("\n" if label != "cut short" else ""))
                before = len(self.stores())
                run = self.watch("--settle", "0", "--once")
                self.assertEqual(run.end(), 0, run)
                asides = glob.glob(journal + ".damaged-*")
                if kept_aside:
                    self.assertEqual(len(asides), 1, run)
                    self.assertIn("is damaged", run.err())
                    with open(asides[0]) as f:
                        self.assertEqual(f.read().splitlines(), damage(good))
                else:
                    self.assertEqual(asides, [], run)
                    self.assertIn("was cut short", run.err())
                # a.bin's entry is the changed one: only it may go again.
                sent = self.stores()[before:]
                self.assertLessEqual(set(sent), {"incoming/a.bin"}, (label, sent, run))
                self.assertEqual(os.stat(journal).st_mode & 0o777, 0o600)
                with open(journal) as f:
                    good = f.read().splitlines()

    def test_an_outage_keeps_every_file_until_the_server_is_back(self):
        self.start_server()
        self.configure()
        watcher = self.watch("--settle", "1")
        watcher.wait_for_line("^postencode-host: watch: watching ")
        self.server.stop()
        for i in range(3):
            self.write("down-%d.bin" % i, os.urandom(1000 + i))
        # The files may settle apart, so the first line may count fewer of them.
        watcher.wait_for_line(r"cannot deliver: connection refused by .*; \d files? waits?, the next try in 2 s")
        watcher.wait_for_line(r"cannot deliver: connection refused by .*; 3 files wait, the next try in 4 s")
        # Back, but refusing the login: an outage too.
        self.server.switch(refuse_login=True)
        self.restart_server()
        self.write("during-refusal.bin", b"x" * 10)
        watcher.wait_for_line(r"cannot deliver: login refused by the server")
        self.server.switch()
        self.wait_for(lambda: len(set(self.stores())) == 4, 400, "the four files", watcher)
        watcher.wait_for_line("^postencode-host: watch: delivering again$")
        self.assertEqual(watcher.end(), 0, watcher)
        self.assertEqual(sorted(self.stores()), ["incoming/down-0.bin", "incoming/down-1.bin", "incoming/down-2.bin",
                                                 "incoming/during-refusal.bin"])
        # The module's report is said once an outage, not at every try.
        self.assertEqual(watcher.err().count("Cannot connect to the remote server"), 2, watcher)

    def test_sigterm_during_an_upload_ends_in_bounded_time_and_loses_nothing(self):
        # Given time, the file being sent finishes and the journal has it; given too little,
        # it is left and goes at the next start. Either way the watcher ends with 0.
        self.start_server()
        self.configure()
        cases = [("finished", ["--finish-within", "60"], 200000, "was finished"),
                 ("left", ["--finish-within", "1"], 3000000, "was being sent and is left")]
        for label, options, size, said in cases:
            with self.subTest(label):
                data = os.urandom(size)
                self.write(label + ".bin", data)
                self.server.switch(throttle=100000)
                watcher = self.watch("--settle", "0", *options)
                self.wait_for(lambda: "incoming/%s.bin" % label in self.stores(), SETTLED, "its STOR", watcher)
                self.assertEqual(watcher.end(signal.SIGTERM, timeout=90), 0, watcher)
                self.assertIn(said, watcher.err())
                self.server.switch()
                again = self.watch("--settle", "0", "--once")
                self.assertEqual(again.end(), 0, again)
                self.assertEqual(self.on_server(label + ".bin"), data)
                expected = 1 if label == "finished" else 2
                self.assertEqual(self.stores().count("incoming/%s.bin" % label), expected, again)


class WatchScale(WatchCase):
    def test_ten_thousand_files_dropped_at_once_arrive_once_each(self):
        self.start_server()
        self.configure()
        watcher = self.watch("--settle", "1")
        watcher.wait_for_line("^postencode-host: watch: watching ")
        names = ["f%05d" % i for i in range(10000)]
        for name in names:
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(name.encode())
        self.wait_for_stores(10000, watcher, timeout=MANY)
        time.sleep(3)
        with open("/proc/%d/status" % watcher.process.pid) as f:
            peak = [line for line in f if line.startswith("VmHWM")]
        self.assertEqual(watcher.end(), 0, watcher)
        stores = self.stores()
        self.assertEqual(len(stores), 10000)
        self.assertEqual(sorted(stores), ["incoming/" + name for name in names])
        print("peak resident set of the watcher for 10,000 files: %s" % peak[0].split(":")[1].strip(),
              file=sys.stderr)

    def test_a_tree_of_a_thousand_folders_and_beyond_the_watch_limit(self):
        # A thousand folders fit the system's limits; under a limit of 20 watches (a user
        # namespace's own, so nothing else on the machine is touched) the watcher names the
        # limit once and finds the files of the folders beyond it by looking.
        self.start_server()
        self.configure()
        for i in range(1000):
            os.makedirs(os.path.join(self.folder, "d%02d" % (i // 100), "e%03d" % i))
        watcher = self.watch("--settle", "1", "--recursive")
        watcher.wait_for_line("^postencode-host: watch: watching ")
        self.write("d09/e999/deep.bin", b"deep")
        self.wait_for_stores(1, watcher)
        self.assertEqual(watcher.end(), 0, watcher)
        self.assertEqual(self.stores(), ["incoming/d09/e999/deep.bin"])
        self.assertNotIn("cannot watch", watcher.err())

        limited = self.watch("--settle", "1", "--recursive", prefix=[
            "unshare", "--user", "--map-root-user", "sh", "-c",
            'echo 20 > /proc/sys/user/max_inotify_watches && exec "$@"', "limited"])
        limited.wait_for_line("^postencode-host: watch: watching ")
        self.write("d05/e555/beyond.bin", b"beyond")
        self.wait_for_stores(2, limited)
        self.assertEqual(limited.end(), 0, limited)
        self.assertEqual(self.stores()[-1], "incoming/d05/e555/beyond.bin")
        self.assertEqual(len(re.findall("limit of inotify watches is reached", limited.err())), 1, limited)


class WatchService(WatchCase):
    def test_once_delivers_what_is_there_with_the_exit_statuses_of_upload(self):
        self.start_server()
        self.configure()
        self.write("good.bin", b"good")
        self.write("refused.bin", b"refused")
        self.server.switch(refuse_paths=["refused"])
        run = self.watch("--settle", "0", "--once")
        self.assertEqual(run.end(), 1, run)
        self.assertIn("refused.bin failed after 1 attempt: refused by the server with reply 550", run.err())
        self.assertIn("good.bin -> incoming/good.bin", run.out())
        self.server.switch()
        # Given up only until the watcher starts again.
        run = self.watch("--settle", "0", "--once")
        self.assertEqual(run.end(), 0, run)
        # The refused STOR is on the log too.
        self.assertEqual(sorted(self.stores()), ["incoming/good.bin", "incoming/refused.bin", "incoming/refused.bin"])
        self.server.stop()
        self.write("late.bin", b"late")
        run = self.watch("--settle", "0", "--once")
        self.assertEqual(run.end(), 1, run)
        self.assertIn("cannot deliver: connection refused", run.err())
        # --json: standard output holds upload's events alone, one object a line.
        self.restart_server()
        self.write("sub/json.bin", b"json")
        run = self.watch("--settle", "0", "--once", "--recursive", "--json")
        self.assertEqual(run.end(), 0, run)
        events = [json.loads(line) for line in run.out().splitlines()]
        done = [e for e in events if e["event"] == "file_done"]
        # late.bin waited since the server was down.
        self.assertEqual(sorted((e["local"], e["remote"]) for e in done),
                         [(os.path.join(self.folder, "late.bin"), "incoming/late.bin"),
                          (os.path.join(self.folder, "sub", "json.bin"), "incoming/sub/json.bin")], events)
        self.assertEqual([e["event"] for e in events if e["event"] != "progress"][:2], ["file_started", "file_done"])
        empty = self.scratch("empty")
        os.makedirs(empty)
        for arguments, status in [(["--settle", "-1"], 2), ([], 2)]:
            folder = self.scratch("missing") if not arguments else empty
            self.assertEqual(self.host("watch", folder, "--once", *arguments).code, status)

    def test_a_refused_file_waits_for_a_change_and_the_rest_go_on(self):
        self.start_server()
        self.configure(retries=1)
        self.server.switch(refuse_paths=["bad"])
        watcher = self.watch("--settle", "1")
        watcher.wait_for_line("^postencode-host: watch: watching ")
        self.write("bad.bin", b"first")
        self.write("good.bin", b"good")
        watcher.wait_for_line("bad.bin failed after 2 attempts.*not sent again until it changes")
        self.wait_for(lambda: "incoming/good.bin" in self.stores(), SETTLED, "good.bin", watcher)
        self.server.switch()
        time.sleep(3)
        self.assertNotIn("incoming/bad.bin", [s for s in self.stores()[-1:]], watcher)
        self.write("bad.bin", b"changed")
        self.wait_for(lambda: os.path.exists(os.path.join(self.server.root, "incoming", "bad.bin")), SETTLED,
                      "the changed bad.bin", watcher)
        self.assertEqual(watcher.end(), 0, watcher)
        self.assertEqual(self.on_server("bad.bin"), b"changed")
        self.assertEqual(watcher.err().count("bad.bin failed"), 1, watcher)

    def test_with_the_trash_on_a_delivered_file_goes_there_after_its_journal_line(self):
        self.start_server()
        self.configure(recycle="on")
        self.write("sent.bin", b"sent")
        self.server.switch(refuse_paths=["kept"])
        self.write("kept.bin", b"kept")
        run = self.watch("--settle", "0", "--once")
        self.assertEqual(run.end(), 1, run)
        trash = os.path.join(self.env["XDG_DATA_HOME"], "Trash", "files")
        self.assertEqual(os.listdir(trash), ["sent.bin"])
        self.assertEqual(sorted(os.listdir(self.folder)), ["kept.bin"])
        journal, = self.journals()
        with open(journal) as f:
            self.assertRegex(f.read(), r"(?m) D 4 \d+ size sent\.bin$")
        # The run changed the trash setting for itself only: the saved one is as it was.
        self.assertEqual(self.values()[5507], True)

    def test_the_systemd_unit_passes_systemd_analyze_verify(self):
        unit = os.environ.get("WATCH_UNIT", "")
        if not unit:
            self.fail("WATCH_UNIT does not name the unit file")
        analyze = shutil.which("systemd-analyze")
        self.assertIsNotNone(analyze, "systemd-analyze is missing (scripts/setup.sh --tests installs systemd)")
        units = self.scratch("units")
        os.makedirs(units)
        with open(unit) as f:
            text = f.read()
        # The program's path as installed; the check wants it to exist.
        text = text.replace("@BINDIR@", os.path.dirname(HOST))
        with open(os.path.join(units, "postencode-host-watch@.service"), "w") as f:
            f.write(text)
        escaped = subprocess.run(["systemd-escape", "--path", self.folder], capture_output=True, text=True,
                                 check=True).stdout.strip()
        instance = os.path.join(units, "postencode-host-watch@%s.service" % escaped)
        os.symlink("postencode-host-watch@.service", instance)
        # The manual page the unit names, as it is installed.
        manuals = self.scratch("man")
        os.makedirs(os.path.join(manuals, "man1"))
        shutil.copy(os.environ["WATCH_MANPAGE"], os.path.join(manuals, "man1"))
        checked = subprocess.run([analyze, "verify", instance], capture_output=True, text=True,
                                 env=dict(os.environ, SYSTEMD_LOG_LEVEL="notice", MANPATH=manuals))
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertEqual([line for line in checked.stderr.splitlines() if "postencode-host" in line], [],
                         checked.stderr)
        self.assertIn("Restart=on-failure", text)
        self.assertIn("%f", text)


if __name__ == "__main__":
    unittest.main()
