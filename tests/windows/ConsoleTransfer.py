#!/usr/bin/env python3
# Windows only.
"""What postencode-host.exe shows of an upload under wine, against the FTP test server on
the Linux side: on a console of 50 columns (wine gives a program run on a terminal a
console of the terminal's size) the progress line fits, its name shortened in the middle
and its figures kept, and Ctrl-C there ends the run with 130 and the summary so far; with
standard error on a pipe, a progress record at the interval, which says how long the file
has been sent (the Windows client tells the bytes only at the end); a result line with
its rate; and with --json, every line an event as the manual page documents it, the
progress events without a byte count.

Arguments: WORK HOST SERVER_SCRIPT PYTHON EMULATOR...
"""
import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time

WAIT = 120  # seconds: a loaded two-core machine starting wine
MiB = 1 << 20
NAME = "the-long-name-of-an-episode-of-the-series-s01e07-final-cut.mp4"
MANUAL_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "postencode-host.1.in")
JSON_TYPES = {"STRING": str, "INTEGER": int, "NUMBER": (int, float), "BOOLEAN": bool}


def documented_events():
    """{kind: [(member, type, null allowed)...]} of the manual page's JSON OUTPUT section."""
    with open(MANUAL_SOURCE, encoding="utf-8") as f:
        section = f.read().split(".SH JSON OUTPUT", 1)[1].split(".SH ", 1)[0]
    block = section.split(".nf\n", 1)[1].split(".fi\n", 1)[0]
    events = {}
    for text in re.findall(r"\{[^}]*\}", block):
        members = re.findall(r'"(\w+)": ("\w+"|[A-Z]+(?:\|null)?)', text)
        events[members[0][1].strip('"')] = [(name, JSON_TYPES[shape.split("|")[0]], shape.endswith("|null"))
                                            for name, shape in members[1:]]
    return events


def check_events(text):
    """The events of an --json run, each held against the manual page; fails on the first
    line that is not as documented."""
    documented, events = documented_events(), []
    for line in text.splitlines():
        event = json.loads(line)
        members = documented.get(event.get("event"))
        if members is None or list(event)[1:] != [name for name, _, _ in members]:
            fail("not a documented event: %r" % line)
        for name, kind, nullable in members:
            value = event[name]
            if (value is None and not nullable) or (value is not None and (
                    not isinstance(value, kind) or (kind is not bool and isinstance(value, bool)))):
                fail("%s is not as documented in %r" % (name, line))
        events.append(event)
    return events


def shown(output):
    """What the console shows of output, roughly: wine's console draws a space as an erase
    and a step to the right, and hides the cursor around each character."""
    text = re.sub(rb"\x1b\[\?25[lh]", b"", bytes(output))
    text = text.replace(b"\x1b[K\x1b[1C", b" ")
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", text).decode("utf-8", "replace")


def fail(message):
    sys.exit(message)


class Server:
    def __init__(self, work, script, python):
        self.root = os.path.join(work, "ftp-root")
        self.control = os.path.join(work, "ftp-control.json")
        self.log = os.path.join(work, "ftp.log")
        os.makedirs(os.path.join(self.root, "incoming"))
        self.switch()
        self.process = subprocess.Popen(
            [python, script, "--root", self.root, "--user", "encoder", "--password", "secret-Pa55", "--log",
             self.log, "--control", self.control, "--auth-delay", "0"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline().split()
        if len(line) < 2 or line[0] != "PORT":
            self.stop()
            fail("the FTP test server did not start")
        self.port = int(line[1])

    def switch(self, **switches):
        with open(self.control + ".new", "w") as f:
            json.dump(switches, f)
        os.replace(self.control + ".new", self.control)

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            self.process.wait(timeout=30)
        self.process.stdout.close()


def on_console(program, work, environment, columns, out_path, interrupt_when=None):
    """Runs the program on a terminal of the columns given (its standard output into
    out_path); when interrupt_when(console text) holds, types Ctrl-C. Yields the exit status
    (None when it did not end) and what the console showed."""
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        os.chdir(work)
        os.execvpe("sh", ["sh", "-c", 'exec "$0" "$@" >"$OUT"'] + program, dict(environment, OUT=out_path))
    output, typed, reading = bytearray(), False, True
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        if not reading:
            time.sleep(0.2)  # the terminal is closed: only the exit status is still to come
        elif select.select([fd], [], [], 0.2)[0]:
            try:
                data = os.read(fd, 4096)
            except OSError:  # the program ended and closed the terminal
                data = b""
            if data:
                output.extend(data)
            else:
                reading = False
        if interrupt_when and not typed and interrupt_when(shown(output)):
            os.write(fd, b"\x03")
            typed = True
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            os.close(fd)
            return os.waitstatus_to_exitcode(status), shown(output)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(fd)
    return None, shown(output)


def main():
    work, host, script, python, emulator = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # A trash of the run's own, so that the emulator's wrapper hands the terminal's signals
    # to the program itself (see cmake/run-under-wine.sh).
    os.makedirs(os.path.join(work, "data"))
    environment = dict(os.environ, LC_ALL="C.UTF-8", FTP_TEST_PASSWORD="secret-Pa55",
                       XDG_DATA_HOME=os.path.join(work, "data"))
    program = emulator + [host, "--store", os.path.join(work, "store")]
    server = Server(work, script, python)
    try:
        done = subprocess.run(program + ["set", "server=127.0.0.1", "port=%d" % server.port, "user=encoder",
                                         "dir=incoming", "retries=0", "--password-env", "FTP_TEST_PASSWORD"],
                              cwd=work, env=environment, capture_output=True, timeout=WAIT)
        if done.returncode != 0:
            fail("set: status %d\n%s" % (done.returncode, done.stderr.decode(errors="replace")))
        with open(os.path.join(work, NAME), "wb") as f:
            f.truncate(40 * MiB)

        # Ctrl-C once the progress line is there: the program ends with 130 and says what
        # it had done. The line fits the 50 columns, the name shortened, the figures kept.
        server.switch(throttle=4 * MiB, discard=True)  # ten seconds
        out = os.path.join(work, "interrupted.txt")
        status, console = on_console(program + ["upload", NAME], work, environment, 50, out,
                                     lambda text: "B/s" in text)
        with open(out, encoding="utf-8", errors="replace") as f:
            printed = f.read()
        if status != 130:
            fail("Ctrl-C during an upload: status %r, expected 130\n%r\n%r" % (status, console, printed))
        if not re.match(r"^interrupted: 0 of 1 file, 0 B in \d+\.\d s to 127\.0\.0\.1:%d/incoming; %s was being "
                        r"sent\n$" % (server.port, re.escape(NAME)), printed):
            fail("the interrupted upload's summary: %r" % printed)
        # (The terminal echoes the Ctrl-C typed as "^C".)
        drawn = [line.strip("\r ") for line in console.replace("^C", "").split("\r") if "%" in line]
        pattern = re.compile(r"^the-long-[^ ]*(\.\.\.|…)[^ ]*-cut\.mp4  [0-9.]+ [KMG]?i?B of 40\.0 MiB  \d+ %")
        if not drawn or not all(pattern.match(line) and len(line) < 50 for line in drawn):
            fail("the progress line on a console of 50 columns: %r" % console)

        # Standard error on a pipe: a record each second, then the result line with a rate.
        server.switch(throttle=10 * MiB, discard=True)  # four seconds
        done = subprocess.run(program + ["upload", "--progress-interval", "1", NAME], cwd=work, env=environment,
                              capture_output=True, timeout=WAIT)
        err = done.stderr.decode("utf-8", "replace")
        out = done.stdout.decode("utf-8", "replace")
        if done.returncode != 0:
            fail("upload with a progress interval: status %d\n%s\n%s" % (done.returncode, out, err))
        records = [line for line in err.splitlines() if line]
        record = re.compile(r"^postencode-host: %s  40\.0 MiB, sending for 0:\d\d " % re.escape(NAME))
        if len(records) < 2 or not all(record.match(line) for line in records):
            fail("the progress records in a log: %r" % err)
        if not re.match(r"^%s -> incoming/%s  40\.0 MiB  \d+\.\d s  [0-9.]+ [KMG]?i?B/s\r?\n" % (re.escape(NAME),
                                                                                              re.escape(NAME)), out):
            fail("the result line: %r" % out)

        # --json: the same events as on Linux; the progress events hold no byte count.
        done = subprocess.run(program + ["upload", "--json", "--progress-interval", "1", NAME], cwd=work,
                              env=environment, capture_output=True, timeout=WAIT)
        out = done.stdout.decode("utf-8", "replace")
        if done.returncode != 0:
            fail("upload --json: status %d\n%s\n%s" % (done.returncode, out, done.stderr.decode(errors="replace")))
        events = check_events(out)
        kinds = [event["event"] for event in events if event["event"] != "progress"]
        progress = [event for event in events if event["event"] == "progress"]
        if kinds != ["file_started", "file_done", "summary"] or not progress:
            fail("upload --json: %r" % out)
        if any(event["bytes"] is not None or event["size"] != 40 * MiB for event in progress):
            fail("upload --json: the progress events: %r" % progress)
        if events[-2]["bytes"] != 40 * MiB or not events[-1]["ok"] or events[-1]["bytes"] != 40 * MiB:
            fail("upload --json: the file's and the summary's bytes: %r" % out)
    finally:
        server.stop()
    print("the console's progress line fits, Ctrl-C ends with 130, a log gets its records, --json its events")


if __name__ == "__main__":
    main()
