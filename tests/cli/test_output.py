#!/usr/bin/python3
"""What postencode-host shows of a transfer, end to end: the progress line on a terminal
(standard error a pseudo-terminal) and its absence elsewhere, the protocol trace of
--verbose, --quiet, the cause line of a server that never greets, the server's own words in
the cause lines, Ctrl-C at the password prompt and during an upload, and the signals that a
parent set to be ignored (nohup, a job in the background), which stay ignored. The scratch
directory, the server and the search for the clear password in every output and file come
from hostcase.HostCase.
"""

import fcntl
import json
import os
import re
import select
import signal
import subprocess
import struct
import sys
import termios
import threading
import time
import unicodedata
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostcase import CONNECT_FAILURE, HOST, SECONDS, TIMING, UPLOAD_FAILURE, HostCase, free_port  # noqa: E402

MiB = 1 << 20


class Terminal:
    """A pseudo-terminal: the program gets its slave side as its controlling terminal (as
    standard error, and as standard input when asked); the test reads the master side."""

    def __init__(self, columns=200):
        self.master, self.slave = os.openpty()
        # A wide terminal by default, so that no progress line is cut.
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        self.data = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # the last slave descriptor went: end of output
                return
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def text(self):
        with self.lock:
            return self.data.decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if re.search(pattern, self.text()):
                return True
            time.sleep(0.05)
        return False

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def close(self):
        os.close(self.slave)
        self.reader.join(timeout=10)
        os.close(self.master)


class TerminalCase(HostCase):
    def setUp(self):
        super().setUp()
        # A terminal that takes escape sequences and shows UTF-8, whatever runs the tests.
        self.env.update(TERM="xterm", LANG="C.UTF-8")
        self.env.pop("LC_ALL", None)
        self.env.pop("LC_CTYPE", None)

    def start(self, *args, stdin_terminal=False, terminal=None, env=None):
        """The program with standard error (and standard input) on the terminal and standard
        output on a pipe, as the leader of a session whose controlling terminal it is."""
        slave = terminal.slave
        environment = dict(self.env, **(env or {}))
        for name, value in list(environment.items()):
            if value is None:
                del environment[name]

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(2, termios.TIOCSCTTY, 0)

        process = subprocess.Popen([HOST, "--store", self.store] + list(args),
                                   stdin=slave if stdin_terminal else subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=slave, env=environment,
                                   preexec_fn=controlling_terminal)
        return process

    def finish(self, process, terminal):
        out, _ = process.communicate(timeout=300)
        terminal.close()
        err = terminal.text()
        self.results.append((out, err.encode("utf-8")))
        for marker in ("Sanitizer", "runtime error:"):
            self.assertNotIn(marker, err)
        return process.returncode, out.decode("utf-8", "replace"), err


class ProgressTest(TerminalCase):
    def test_progress_line_on_a_terminal_and_none_elsewhere(self):
        server = self.start_server()
        self.configure()
        # 200 MiB read at 40 MiB/s: about five seconds of progress. The file is sparse and
        # the server counts the bytes instead of keeping them: no disk is filled.
        size = 200 * MiB
        path = self.scratch("episode-01.mp4")
        with open(path, "wb") as f:
            f.truncate(size)
        server.switch(throttle=40 * MiB, discard=True)
        result_line = r"^episode-01\.mp4 -> incoming/episode-01\.mp4  200\.0 MiB  %s$" % TIMING
        summary_line = r"^1 file, 200\.0 MiB in %s to 127\.0\.0\.1:%d/incoming$" % (SECONDS, server.port)

        terminal = Terminal()
        code, out, err = self.finish(self.start("upload", path, terminal=terminal), terminal)
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 2, out)
        self.assertRegex(lines[0], result_line)
        self.assertRegex(lines[1], summary_line)
        # Each redraw starts with a carriage return; the percentages climb to 100.
        draws = re.findall(r"\repisode-01\.mp4  [0-9.]+ [KMG]?i?B of 200\.0 MiB  (\d+) %", err)
        self.assertGreaterEqual(len(draws), 4, repr(err[-2000:]))
        percents = [int(p) for p in draws]
        self.assertEqual(percents, sorted(percents))
        self.assertEqual(percents[-1], 100)
        self.assertLess(percents[0], 100)
        self.assertNotIn("\n", err.replace("\r\n", ""), "the progress line is redrawn, never a new line")

        # The same run with standard error not a terminal: the same lines, no progress.
        piped = self.host("upload", path, expect=0)
        self.assertEqual(piped.err, "")
        lines = piped.out.splitlines()
        self.assertEqual(len(lines), 2, piped)
        self.assertRegex(lines[0], result_line)
        self.assertRegex(lines[1], summary_line)

        # --quiet leaves the module's reports only, on a terminal too.
        terminal = Terminal()
        code, out, err = self.finish(self.start("--quiet", "upload", path, terminal=terminal), terminal)
        self.assertEqual((code, out, err), (0, "", ""))


    def test_a_narrow_terminal_cuts_the_line_between_characters(self):
        # A name of accented and wide letters on a terminal of 30 columns: each redraw fits
        # in 29 columns (a wide letter takes two), the name shortened in its middle between
        # two characters, and the percentage still shown.
        server = self.start_server()
        self.configure()
        path = self.scratch("日本語の字幕ファイル-épisode-01.mp4")
        with open(path, "wb") as f:
            f.truncate(40 * MiB)
        server.switch(throttle=10 * MiB, discard=True)
        terminal = Terminal(columns=30)
        code, out, err = self.finish(self.start("upload", path, terminal=terminal), terminal)
        self.assertEqual(code, 0, err)
        raw = terminal.data
        draws = [d for d in raw.split(b"\r") if d.endswith(b"\x1b[K")]
        self.assertTrue(draws, repr(raw[-500:]))
        for draw in draws:
            text = draw[:-len(b"\x1b[K")].decode("utf-8")  # raises on a character cut in two
            columns = sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)
            self.assertLess(columns, 30, text)
        first = draws[0][:-len(b"\x1b[K")].decode("utf-8")
        self.assertRegex(first, r"^日本語の[^ ]*…[^ ]*-01\.mp4  \d+ %$")


    def throttled_upload(self, name, mib, rate_mib):
        """A server that takes the file named (sparse, mib MiB) at rate_mib MiB a second."""
        server = self.start_server()
        self.configure()
        path = self.scratch(name)
        with open(path, "wb") as f:
            f.truncate(mib * MiB)
        server.switch(throttle=rate_mib * MiB, discard=True)
        return server, path

    def test_a_log_gets_a_progress_record_at_the_interval(self):
        # Standard error a pipe: a long file gets one line each interval, with its bytes,
        # percent and rate; a file done before the first interval gets none; 0 turns them off.
        server, path = self.throttled_upload("long.bin", 40, 8)  # five seconds at least
        short = self.sample("short.bin", 1000)
        result = self.host("upload", "--progress-interval", "1", path, short, expect=0)
        self.assertNotIn("\r", result.err)
        self.assertNotIn("\x1b", result.err)
        record = re.compile(r"^postencode-host: long\.bin  [0-9.]+ [KMG]?i?B of 40\.0 MiB  (\d+) %  "
                            r"[0-9.]+ [KMG]?i?B/s(  \d+:\d\d left)?$")
        lines = result.lines()
        self.assertTrue(all(record.match(line) for line in lines), result)
        self.assertGreaterEqual(len(lines), 2, result)
        percents = [int(record.match(line).group(1)) for line in lines]
        self.assertEqual(percents, sorted(percents), result)
        self.assertRegex(result.out, r"^long\.bin -> incoming/long\.bin  40\.0 MiB  %s\n" % TIMING)

        quiet = self.host("upload", "--progress-interval", "0", path, expect=0)
        self.assertEqual(quiet.err, "")
        for wrong in ("-1", "x", "86401"):
            with self.subTest(interval=wrong):
                self.host("upload", "--progress-interval", wrong, path, expect=2)

    def test_a_narrow_terminal_shortens_the_name_and_keeps_the_figures(self):
        # 50 columns and a name of 60: the name gives way in its middle, the bytes and the
        # percentage stay. A terminal that takes no escape sequences (TERM=dumb, or no TERM
        # at all) gets none: the line is redrawn with a carriage return and blanked with spaces.
        name = "the-long-name-of-an-episode-of-the-series-s01e07-final-cut.mp4"
        server, path = self.throttled_upload(name, 40, 10)
        draw = re.compile(r"^the-long-n[^ ]*…[^ ]*-cut\.mp4  [0-9.]+ [KMG]?i?B of 40\.0 MiB  \d+ %")
        for term in ("xterm", "dumb", None):
            with self.subTest(TERM=term):
                terminal = Terminal(columns=50)
                code, out, err = self.finish(self.start("upload", path, terminal=terminal, env={"TERM": term}),
                                             terminal)
                self.assertEqual(code, 0, err)
                self.assertRegex(out, r"^the-long-name-of-an-episode-of-the-series-s01e07-final-cut\.mp4 -> ")
                if term == "xterm":
                    draws = [d[:-3] for d in terminal.text().split("\r") if d.endswith("\x1b[K") and d != "\x1b[K"]
                else:
                    self.assertNotIn("\x1b", terminal.text())
                    draws = [d.rstrip(" ") for d in terminal.text().split("\r") if d.strip(" ")]
                self.assertGreaterEqual(len(draws), 2, repr(terminal.text()[-500:]))
                for text in draws:
                    self.assertRegex(text, draw)
                    self.assertLess(len(text), 50, text)


class LocaleProgressTest(TerminalCase):
    def test_the_progress_line_and_record_in_the_locales_language(self):
        # The words and the numbers of the progress line are the locale's, on a terminal and
        # in a log's records; the name stays as it is.
        server, path = ProgressTest.throttled_upload(self, "épisode.mp4", 40, 8)
        cases = [
            ("fr_FR.UTF-8", r"épisode\.mp4  [0-9,]+ [KM]io sur 40,0 Mio  (\d+) %  [0-9,]+ [KM]io/s(  reste \d+:\d\d)?"),
            ("de_DE.UTF-8", r"épisode\.mp4  [0-9,]+ [KM]iB von 40,0 MiB  (\d+) %  [0-9,]+ [KM]iB/s(  noch \d+:\d\d)?"),
        ]
        for locale, line in cases:
            with self.subTest(locale):
                terminal = Terminal()
                code, out, err = self.finish(self.start("upload", path, terminal=terminal, env={"LANG": locale}),
                                             terminal)
                self.assertEqual(code, 0, err)
                draws = re.findall("\r(%s)\x1b\\[K" % line, err)
                self.assertGreaterEqual(len(draws), 2, repr(err[-1000:]))
                self.assertTrue(any(draw[2] for draw in draws), "no time left shown: %r" % draws)
                logged = self.host("upload", "--progress-interval", "1", path, env={"LANG": locale}, expect=0)
                records = logged.lines()
                self.assertTrue(records, logged)
                for record in records:
                    self.assertRegex(record, "^postencode-host: %s$" % line)


class TraceTest(HostCase):
    def test_verbose_shows_the_protocol_with_the_password_masked(self):
        server = self.start_server()
        self.configure()
        result = self.host("--verbose", "upload", self.sample("a.bin", 1000), expect=0)
        sent = [line[2:] for line in result.err.splitlines() if line.startswith("> ")]
        received = [line[2:5] for line in result.err.splitlines() if line.startswith("< ")]
        self.assertEqual(sent[:2], ["USER " + self.user, "PASS ****"])
        self.assertTrue({"TYPE I", "STOR incoming/a.bin"} <= set(sent), sent)
        self.assertTrue({"EPSV", "PASV"} & set(sent), sent)
        self.assertTrue({"220", "331", "230", "226"} <= set(received), received)
        self.assertIn("postencode-host: connecting to 127.0.0.1:%d" % server.port, result.err)
        self.assertIn("postencode-host: sending %s as incoming/a.bin (1000 B)" % self.scratch("a.bin"), result.err)
        # The trace is on standard error: standard output keeps the result and the summary.
        self.assertEqual(len(result.out.splitlines()), 2, result)
        # (HostCase looks for the clear password in every output after the test.)
        # The module's own lines, its cipher's routine among them, only when asked twice.
        provider = "A cryptographic provider has been acquired."
        self.assertNotIn(provider, result.err)
        twice = self.host("--verbose", "--verbose", "test", expect=0)
        self.assertIn(provider, twice.err)
        self.assertIn("> PASS ****", twice.err)

    def test_control_characters_never_reach_the_terminal(self):
        # A file name with a terminal's escape sequence, refused before anything connects, and
        # one that appears in a folder while the run goes on, which the module refuses to
        # send (123): each is shown with its control characters spelt out.
        server = self.start_server()
        self.configure()
        name = "title\x1b]0;owned\x07.bin"
        shown = "title\\x1b]0;owned\\x07.bin"
        refused = self.host("--verbose", "upload", self.sample(name, 10), expect=2)
        self.assertIn(shown + ": its name holds a control character", refused.err)
        late = self.upload_with_a_late_entry(server, name, "--verbose")
        self.assertIn(shown + " failed before it was sent: a setting or name holds a character that cannot "
                      "be sent (errorcode:123)", late.out)
        for result in (refused, late):
            for stream in (result.out, result.err):
                self.assertNotIn("\x1b", stream)
                self.assertNotIn("\x07", stream)

    def test_a_file_refused_before_it_was_sent_is_told_so(self):
        # A folder entry whose name cannot be sent fails before any byte of it goes. upload
        # checks every name before it connects, so this one appears only once the run is on.
        server = self.start_server()
        self.configure()
        result = self.upload_with_a_late_entry(server, "a\x01.bin")
        self.assertIn("a\\x01.bin failed before it was sent: a setting or name holds a character that cannot "
                      "be sent (errorcode:123)", result.out)

    def upload_with_a_late_entry(self, server, name, *options):
        """Uploads a folder and, while the server holds its MKD, puts an entry named name into it."""
        folder = self.scratch("clips-%d" % len(self.results))
        os.mkdir(folder)
        with open(os.path.join(folder, "good.bin"), "wb") as f:
            f.write(b"x")
        server.switch(hold=["MKD"])
        upload = self.start_host(*options, "upload", folder)
        deadline = time.monotonic() + 60
        while not server.commands("MKD") and time.monotonic() < deadline and upload.poll() is None:
            time.sleep(0.05)
        self.assertTrue(server.commands("MKD"), "the upload never reached its MKD")
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"x")
        server.switch()
        return self.finish_host(upload, expect=1)


    def test_a_password_the_server_echoes_never_shows(self):
        # The server puts the password into its reply to PASS, and into its refusal: the
        # trace and the cause line show asterisks where it stood.
        server = self.start_server()
        self.configure()
        server.switch(echo_password=True)
        result = self.host("--verbose", "upload", self.sample("a.bin", 1000), expect=0)
        self.assertIn("< 230 Login successful, with password ****.", result.err)
        server.switch(echo_password=True, refuse_login=True)
        refused = self.host("--verbose", "test", expect=1)
        self.assertIn("< 530 Login refused for password ****.", refused.err)
        self.assertIn("postencode-host: login refused by the server with reply 530: \"Login refused for password "
                      "****.\" (errorcode:12015)", refused.lines())
        # (HostCase looks for the clear password in every output after the test.)


class CauseTest(HostCase):
    """The server's own words in the cause lines."""

    def summary_cause(self, result, name, attempts):
        line = result.out.splitlines()[-1]
        marker = "; %s failed after %d attempt%s: " % (name, attempts, "" if attempts == 1 else "s")
        self.assertIn(marker, line, result)
        # The files the run never began after it are counted after the cause.
        return re.sub(r"; \d+ not sent$", "", line.split(marker, 1)[1])

    def test_the_reply_after_a_broken_data_connection_is_the_cause(self):
        # The server breaks the data connection in the middle of the file and says why on
        # the control connection: its reply is the cause, not the reset.
        server = self.start_server()
        self.configure()
        server.switch(drop_data={"count": 1, "after": 65536, "reply": "451 Error during write to file."})
        result = self.host("upload", self.sample("a.mp4", 8 * MiB), expect=1)
        self.assertEqual(result.lines(), [UPLOAD_FAILURE % 451])
        self.assertEqual(self.summary_cause(result, "a.mp4", 1),
                         "refused by the server with reply 451: \"Error during write to file.\" (errorcode:451)")

    def test_a_refusal_quotes_the_server_made_safe(self):
        server = self.start_server()
        self.configure()
        cases = [
            ("plain words", "Could not create file.", "\"Could not create file.\""),
            # A terminal's escape sequence and a right-to-left override are spelt out.
            ("control characters", "No\x1b[31m room\u202e here", "\"No\\x1b[31m room\\u202e here\""),
            ("a C1 control", "Next\u0085line", "\"Next\\u0085line\""),
            ("a long text", "x" * 400, "\"" + "x" * 160 + "...\""),
        ]
        for number, (label, text, shown) in enumerate(cases):
            with self.subTest(label):
                server.switch(refuse_stor={"count": 1, "code": 553, "text": text}, case=number)
                result = self.host("upload", self.sample("a.mp4", 100), expect=1)
                self.assertEqual(self.summary_cause(result, "a.mp4", 1),
                                 "refused by the server with reply 553: %s (errorcode:553)" % shown)
                self.assertNotIn("\x1b", result.out + result.err)
                self.assertNotIn("\u202e", result.out + result.err)

    def test_an_answer_to_size_that_is_no_size_fails_the_check_with_it(self):
        server = self.start_server()
        self.configure()
        for number, answer in enumerate(["213 999999999999999999999", "213 -5"]):
            with self.subTest(answer):
                server.switch(size_reply={"reply": answer, "count": 1}, case=number)
                result = self.host("upload", self.sample("a.mp4", 100), self.sample("b.mp4", 100), expect=1)
                self.assertEqual(result.lines(), [UPLOAD_FAILURE % 20001])
                self.assertEqual(self.summary_cause(result, "a.mp4", 1),
                                 "the server answered SIZE with \"%s\", which is no size: what it stored could not "
                                 "be checked (errorcode:20001)" % answer)
                # With a retry the file is sent again, and it and the next are checked.
                server.switch(size_reply={"reply": answer, "count": 1}, case=number + 10)
                self.configure(retries=1)
                retried = self.host("upload", self.sample("a.mp4", 100), self.sample("b.mp4", 100), expect=0)
                self.assertEqual(retried.lines(), [])
                self.configure(retries=0)

    def test_the_test_names_its_upload_not_its_file(self):
        server = self.start_server()
        self.configure()
        server.switch(refuse_stor={"count": 1, "code": 553, "text": "Could not create file."})
        result = self.host("test", expect=1)
        self.assertEqual(result.lines(), [
            UPLOAD_FAILURE % 553,
            "postencode-host: the test upload failed after 1 attempt: refused by the server with reply 553: "
            "\"Could not create file.\" (errorcode:553)"])
        self.assertNotIn("TUQFTPTestFile", result.out + result.err)


class TestFolderTest(HostCase):
    """Where the connection test puts its small local file, and what it says when it cannot."""

    def test_a_folder_that_cannot_be_made_is_named_with_its_cause(self):
        self.start_server()
        self.configure()
        missing = self.scratch("nonexistent")
        result = self.host("test", env={"XDG_RUNTIME_DIR": None, "TMPDIR": missing}, expect=1)
        folder = os.path.join(missing, "ftp-postencode-%d" % os.geteuid())
        self.assertEqual(result.lines(), [
            "info: Unable to establish connection. Please check the settings.",
            "postencode-host: the folder for the test's local file, %s, cannot be made: a folder of the local "
            "path does not exist (errorcode:3)" % folder])
        self.assertFalse(os.path.exists(missing))

    def test_a_planted_folder_is_passed_by_and_nothing_is_left(self):
        # Someone else's folder where the user's would be: the test runs in a fresh one of
        # the user's own, which goes again, run after run.
        self.start_server()
        self.configure()
        tmp = self.scratch("shared-tmp")
        os.makedirs(tmp)
        planted = os.path.join(tmp, "ftp-postencode-%d" % os.geteuid())
        os.makedirs(planted, mode=0o777)
        os.chmod(planted, 0o777)
        for _ in range(2):
            self.host("test", env={"XDG_RUNTIME_DIR": None, "TMPDIR": tmp}, expect=0)
        self.assertEqual(os.listdir(tmp), [os.path.basename(planted)])
        self.assertEqual(os.listdir(planted), [])


class SilentServerTest(HostCase):
    def test_a_server_that_never_greets_is_given_up_with_its_cause(self):
        server = self.start_server()
        self.configure()
        server.switch(no_greet=True)
        # The connect-and-login limit of the module, 30 s, bounds the wait.
        result = self.host("upload", self.sample("a.bin", 10), expect=1)
        self.assertEqual(result.lines(), [
            CONNECT_FAILURE,
            "postencode-host: timed out after 30 s waiting for the greeting of 127.0.0.1:%d (errorcode:12002)"
            % server.port])
        self.assertEqual(result.out, "")


class InterruptTest(TerminalCase):
    def test_ctrl_c_at_the_password_prompt_puts_the_echo_back(self):
        # Ctrl-C and Ctrl-\, the terminal's interrupt and quit characters.
        for key, status in ((b"\x03", 130), (b"\x1c", 131)):
            with self.subTest(key=key):
                terminal = Terminal()
                process = self.start("set", "--password-stdin", stdin_terminal=True, terminal=terminal)
                self.assertTrue(terminal.wait_for("Password: "), terminal.text())
                # The prompt has turned the echo off once it waits for the first key.
                deadline = time.monotonic() + 60
                while terminal.echo_on() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertFalse(terminal.echo_on())
                os.write(terminal.master, key)
                process.wait(timeout=60)
                echo = terminal.echo_on()
                self.finish(process, terminal)
                self.assertEqual(process.returncode, status)
                self.assertTrue(echo, "the terminal was left with its echo off")
                self.assertEqual(self.store_bytes(), {}, "an interrupted set changed the store")

    def test_ctrl_c_during_an_upload_prints_what_was_done(self):
        server = self.start_server()
        self.configure()
        first = self.sample("first.bin", 1000)
        second = self.scratch("second.bin")
        with open(second, "wb") as f:
            f.truncate(400 * MiB)
        server.switch(throttle=20 * MiB, discard=True)  # twenty seconds for the second file
        terminal = Terminal()
        process = self.start("upload", first, second, terminal=terminal)
        self.assertTrue(terminal.wait_for(r"\rsecond\.bin  [0-9.]+ [KMG]?i?B of 400\.0 MiB"), terminal.text())
        os.write(terminal.master, b"\x03")  # Ctrl-C
        code, out, err = self.finish(process, terminal)
        self.assertEqual(code, 130, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 2, out)
        self.assertRegex(lines[0], r"^first\.bin -> incoming/first\.bin  1000 B  %s$" % TIMING)
        self.assertRegex(lines[1], r"^interrupted: 1 of 2 files, 1000 B in %s to 127\.0\.0\.1:%d/incoming; "
                                   r"second\.bin was being sent$" % (SECONDS, server.port))
        self.assertTrue(os.path.exists(second), "the local file is kept")


class HelpTest(HostCase):
    def help_on(self, columns, *command):
        """`postencode-host COMMAND... --help` with standard output on a terminal of the
        columns given, or on a pipe when columns is None."""
        if columns is None:
            return self.host(*command, "--help", expect=0).out
        terminal = Terminal(columns)
        process = subprocess.Popen([HOST] + list(command) + ["--help"], stdin=subprocess.DEVNULL,
                                   stdout=terminal.slave, stderr=subprocess.PIPE, env=self.env)
        _, err = process.communicate(timeout=120)
        terminal.close()
        self.assertEqual((process.returncode, err), (0, b""))
        return terminal.text().replace("\r\n", "\n")

    def test_help_keeps_names_apart_from_their_text_at_the_terminals_width(self):
        # An entry is "  NAME  TEXT": the name (an option with its value's name, a command, a
        # key) and, after two spaces at least or on the lines below, its text, wrapped so
        # that no line is wider than the terminal (80 columns on a pipe).
        entry = re.compile(r"^  ([-\w,.=|]+(?: [A-Z][A-Z=.|]*| \.\.\.)?)(?:  +(\S.*))?$")
        for columns in (50, 132, None):
            for command in ([], ["show"], ["set"], ["test"], ["upload"], ["preset"], ["preset", "save"]):
                with self.subTest(columns=columns, command=" ".join(command)):
                    text = self.help_on(columns, *command)
                    lines = text.splitlines()
                    self.assertTrue(lines, text)
                    self.assertEqual([line for line in lines if len(line) > (columns or 80)], [])
                    self.assertNotIn("Excludes:", text)
                    self.assertNotIn("REQUIRED", text)
                    section, names = None, []
                    for line in lines:
                        if re.match(r"^[A-Z][A-Za-z ]*:$", line):
                            section = line
                        elif section and re.match(r"^  \S", line):
                            match = entry.match(line)
                            self.assertIsNotNone(match, "%s %r" % (section, line))
                            names.append(match.group(1))
                        elif section and not line.startswith("   "):
                            section = None
                    self.assertIn("-h,--help", names)
                    if command == ["set"]:
                        self.assertIn("--password-env NAME", names)
                        self.assertIn("server=TEXT", names)
        wide = self.help_on(132)
        self.assertIn("  --verbose", wide)
        # A text that 80 columns wrap stands on one line at 132.
        self.assertRegex(wide, r"(?m)^  --store DIR +Directory of the block store that keeps the settings "
                               r"\(default: \$XDG_CONFIG_HOME/postencode-host/store\)$")


MANUAL_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                             "postencode-host.1.in")
JSON_TYPES = {"STRING": str, "INTEGER": int, "NUMBER": (int, float), "BOOLEAN": bool}


def documented_events():
    """{kind: [(member, types, null allowed)...]} as the manual page's JSON OUTPUT section
    lists them, each kind as an object of member names and types."""
    with open(MANUAL_SOURCE, encoding="utf-8") as f:
        page = f.read()
    section = page.split(".SH JSON OUTPUT", 1)[1].split(".SH ", 1)[0]
    block = section.split(".nf\n", 1)[1].split(".fi\n", 1)[0]
    events = {}
    for text in re.findall(r"\{[^}]*\}", block):
        members = re.findall(r'"(\w+)": ("\w+"|[A-Z]+(?:\|null)?)', text)
        kind = members[0][1].strip('"')
        events[kind] = [(name, JSON_TYPES[shape.split("|")[0]], shape.endswith("|null")) for name, shape in members[1:]]
    return events


class JsonTest(HostCase):
    def setUp(self):
        super().setUp()
        self.documented = documented_events()

    def events(self, result):
        """Every line of standard output, parsed and held against the manual page: its kind
        is documented, its members are the documented ones in their order, each of its type."""
        self.assertTrue(result.out.endswith("\n"), result)
        parsed = []
        for line in result.out.splitlines():
            event = json.loads(line)
            self.assertIsInstance(event, dict, line)
            names = list(event)
            self.assertEqual(names[0], "event", line)
            self.assertIn(event["event"], self.documented, line)
            members = self.documented[event["event"]]
            self.assertEqual(names[1:], [name for name, _, _ in members], line)
            for name, kind, nullable in members:
                value = event[name]
                if value is None:
                    self.assertTrue(nullable, "%s is null in %s" % (name, line))
                else:
                    self.assertIsInstance(value, kind, "%s in %s" % (name, line))
                    if kind is not bool:
                        self.assertNotIsInstance(value, bool, "%s in %s" % (name, line))
            parsed.append(event)
        self.assertTrue(parsed, result)
        self.assertEqual(parsed[-1]["event"], "summary", result)
        self.assertEqual([e["event"] for e in parsed].count("summary"), 1, result)
        return parsed

    def kinds(self, events):
        return [event["event"] for event in events if event["event"] != "progress"]

    def test_every_line_is_a_documented_event(self):
        server = self.start_server()
        self.configure(retries=1)
        long_path = self.scratch("long.bin")
        with open(long_path, "wb") as f:
            f.truncate(30 * MiB)
        short = self.sample("short.bin", 1000)

        # Two files, the first long enough for progress events, exact sizes throughout. (The
        # server keeps them, as holes: it tells their sizes, and the check is made.)
        server.switch(throttle=10 * MiB, sparse=True)
        result = self.host("upload", "--json", "--progress-interval", "1", long_path, short, expect=0)
        events = self.events(result)
        self.assertEqual(self.kinds(events), ["file_started", "file_done", "file_started", "file_done", "summary"])
        progress = [e for e in events if e["event"] == "progress"]
        self.assertTrue(progress, result)
        self.assertTrue(all(e["local"] == long_path and e["size"] == 30 * MiB for e in progress), progress)
        self.assertEqual([e["bytes"] for e in progress], sorted(e["bytes"] for e in progress))
        done = [e for e in events if e["event"] == "file_done"]
        self.assertEqual([(e["local"], e["remote"], e["bytes"], e["checked"], e["attempts"]) for e in done],
                         [(long_path, "incoming/long.bin", 30 * MiB, True, 1),
                          (short, "incoming/short.bin", 1000, True, 1)])
        summary = events[-1]
        self.assertEqual({k: summary[k] for k in ("command", "ok", "interrupted", "files_done", "files_given",
                                                   "bytes", "server", "port", "dir", "code", "cause")},
                         {"command": "upload", "ok": True, "interrupted": False, "files_done": 2, "files_given": 2,
                          "bytes": 30 * MiB + 1000, "server": "127.0.0.1", "port": server.port, "dir": "incoming",
                          "code": None, "cause": None})

        cases = [
            # label, switches, exit status, expected kinds, a check of the events
            ("a refused attempt, then one that works",
             {"refuse_stor": {"count": 1, "code": 451, "text": "Local error\tin processing."}}, 0,
             ["file_started", "attempt_failed", "retry_wait", "file_done", "summary"],
             lambda e: (e[1]["attempt"], e[1]["code"], e[1]["reply"], e[1]["reply_text"], e[1]["retrying"],
                        e[2]["attempt"], e[2]["seconds"], e[3]["attempts"], e[3]["check"], e[4]["reply_text"]),
             (1, 451, 451, "Local error\tin processing.", True, 2, 2.0, 2, "size", None)),
            # The server's words as it sent them; the cause quotes them as the cause line does.
            ("a file given up", {"refuse_writes": True}, 1,
             ["file_started", "attempt_failed", "attempt_failed", "file_failed", "summary"],
             lambda e: (e[3]["attempts"], e[3]["code"], e[3]["reply"], e[3]["reply_text"], e[3]["cause"], e[4]["ok"],
                        e[4]["code"], e[4]["reply_text"], e[4]["files_done"]),
             (2, 550, 550, "Writes are refused.", 'refused by the server with reply 550: "Writes are refused."',
              False, 550, "Writes are refused.", 0)),
            ("a server that tells no sizes", {"refuse_size": True}, 0,
             ["file_started", "file_done", "summary"], lambda e: (e[1]["checked"], e[1]["check"], e[2]["ok"]),
             (False, None, True)),
        ]
        for label, switches, status, kinds, check, expected in cases:
            with self.subTest(label):
                server.switch(**switches)
                result = self.host("upload", "--json", short, expect=status)
                events = self.events(result)
                self.assertEqual(self.kinds(events), kinds, result)
                self.assertEqual(check([e for e in events if e["event"] != "progress"]), expected, result)
        server.switch()

        tested = self.events(self.host("test", "--json", expect=0))
        self.assertEqual((tested[-1]["command"], tested[-1]["ok"]), ("test", True))

        # A folder with a link in it, and the trash.
        folder = self.scratch("clips")
        os.mkdir(folder)
        with open(os.path.join(folder, "a.bin"), "wb") as f:
            f.write(b"clip")
        os.symlink("a.bin", os.path.join(folder, "link.bin"))
        self.configure(recycle="on")
        events = self.events(self.host("upload", "--json", folder, expect=0))
        self.assertIn({"event": "skipped", "local": os.path.join(folder, "link.bin"), "reason": "symbolic link"},
                      events)
        self.assertIn({"event": "trashed", "local": folder, "in_trash": True}, events)
        self.assertIsNone(events[-1]["files_given"])

        # Nothing listens on the port.
        self.configure(port=free_port())
        result = self.host("upload", "--json", short, expect=1)
        events = self.events(result)
        self.assertEqual(self.kinds(events), ["connection_failed", "summary"])
        self.assertEqual((events[0]["code"], events[-1]["code"], events[-1]["ok"]), (12029, 12029, False))
        self.assertIn("connection refused by 127.0.0.1", events[0]["cause"])
        # Standard error keeps its lines.
        self.assertIn("postencode-host: connection refused by 127.0.0.1", result.err)

    def test_an_interrupted_run_ends_with_its_summary(self):
        server = self.start_server()
        self.configure()
        path = self.scratch("big.bin")
        with open(path, "wb") as f:
            f.truncate(40 * MiB)
        server.switch(throttle=4 * MiB, discard=True)  # ten seconds
        process = self.start_host("upload", "--json", path)
        deadline = time.monotonic() + 120
        while not server.commands("STOR") and time.monotonic() < deadline:
            time.sleep(0.05)
        os.kill(process.pid, signal.SIGTERM)
        result = self.finish_host(process, expect=143)
        events = self.events(result)
        self.assertEqual(self.kinds(events), ["file_started", "summary"])
        self.assertEqual((events[-1]["ok"], events[-1]["interrupted"], events[-1]["files_done"]), (False, True, 0))


class SignalTest(HostCase):
    def test_signals_the_parent_ignored_stay_ignored(self):
        # nohup ignores SIGHUP, and a shell without job control ignores SIGINT and SIGQUIT in
        # a job it starts in the background: the upload goes on and ends as it would have.
        # A signal that was not ignored still ends it with its status and the summary so far.
        server = self.start_server()
        self.configure()
        path = self.scratch("big.bin")
        with open(path, "wb") as f:
            f.truncate(40 * MiB)
        pid_file = self.scratch("pid")
        background = ["sh", "-c", '"$0" "$@" & echo $! > %s; wait $!' % pid_file]
        cases = [
            ("nohup, SIGHUP", ["nohup"], signal.SIGHUP, 0),
            ("a background job, SIGINT", background, signal.SIGINT, 0),
            ("a background job, SIGQUIT", background, signal.SIGQUIT, 0),
            ("a background job, SIGTERM", background, signal.SIGTERM, 143),
            ("in the foreground, SIGHUP", [], signal.SIGHUP, 129),
        ]
        for label, launcher, number, status in cases:
            with self.subTest(label):
                if os.path.exists(pid_file):
                    os.unlink(pid_file)
                server.switch(throttle=8 * MiB, discard=True)  # about five seconds
                stores = len(server.commands("STOR"))
                process = subprocess.Popen(launcher + [HOST, "--store", self.store, "upload", path],
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, env=self.env)
                deadline = time.monotonic() + 120
                while (len(server.commands("STOR")) == stores and time.monotonic() < deadline
                       and process.poll() is None):
                    time.sleep(0.05)
                if len(server.commands("STOR")) == stores:
                    if launcher is background and os.path.exists(pid_file):
                        with open(pid_file) as f:
                            os.kill(int(f.read()), signal.SIGKILL)
                    os.kill(process.pid, signal.SIGKILL)
                    out, err = process.communicate()
                    self.fail("the upload never began: status %r\n%r\n%r" % (process.returncode, out, err))
                pid = process.pid
                if launcher is background:
                    with open(pid_file) as f:
                        pid = int(f.read())
                os.kill(pid, number)
                out, err = process.communicate(timeout=300)
                self.results.append((out, err))
                out = out.decode("utf-8", "replace")
                self.assertEqual(process.returncode, status, err)
                if status == 0:
                    self.assertRegex(out, r"^big\.bin -> incoming/big\.bin  40\.0 MiB  ")
                    self.assertIn("1 file, 40.0 MiB in ", out)
                else:
                    self.assertRegex(out, r"^interrupted: 0 of 1 file, 0 B in %s to 127\.0\.0\.1:%d/incoming; "
                                          r"big\.bin was being sent\n$" % (SECONDS, server.port))


if __name__ == "__main__":
    unittest.main(verbosity=2)
