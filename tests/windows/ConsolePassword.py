#!/usr/bin/env python3
# Windows only.
"""The password typed at the console of postencode-host.exe, under wine in a pseudo-terminal.

Wine gives a program a console when it runs on a terminal. The prompt must not echo what is
typed, and a password beyond ASCII typed there must be stored exactly as the same password
given through the environment (a stored text depends only on the text and the key).

Arguments: WORK HOST EMULATOR...
"""
import os
import pty
import re
import signal
import termios
import select
import shutil
import subprocess
import sys
import time

PASSWORD = "pässwörd-日本"
WAIT = 120  # seconds: a loaded two-core machine starting wine


def read_until(fd, output, done, limit):
    """Reads the terminal into output until done(output) or the limit; False on the limit."""
    end = time.monotonic() + limit
    while not done(output):
        left = end - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([fd], [], [], min(left, 0.5))
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:  # the program ended and closed the terminal
                return done(output)
            if not data:
                return done(output)
            output.extend(data)
    return True


def shown(output):
    """What the terminal shows of output: without the console's cursor and erase sequences."""
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", bytes(output))


def wait_for_exit(pid, limit):
    """The program's exit status, or None when it has not ended within the limit (it is
    then ended)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.2)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def main():
    work, host, emulator = sys.argv[1], sys.argv[2], sys.argv[3:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    environment = dict(os.environ, LC_ALL="C.UTF-8", FTP_TEST_PASSWORD=PASSWORD)
    program = emulator + [host]

    given = subprocess.run(program + ["--store", os.path.join(work, "from-environment"), "set",
                                      "--password-env", "FTP_TEST_PASSWORD"],
                           cwd=work, env=environment, capture_output=True, timeout=WAIT)
    if given.returncode != 0:
        sys.exit(f"set --password-env: status {given.returncode}\n{given.stderr.decode(errors='replace')}")

    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(work)
        os.execvpe(program[0], program + ["--store", os.path.join(work, "from-console"), "set",
                                          "--password-stdin"], environment)
    output = bytearray()
    if not read_until(fd, output, lambda o: b"Password:" in shown(o), WAIT):
        os.kill(pid, signal.SIGKILL)
        sys.exit(f"no password prompt within {WAIT} s: {bytes(output)!r}")
    # Wine's console takes the terminal over (no echo, raw input) when the program starts to
    # read; what is typed before that is lost, as a real terminal's type-ahead would not be.
    end = time.monotonic() + WAIT
    while termios.tcgetattr(fd)[3] & termios.ECHO and time.monotonic() < end:
        read_until(fd, output, lambda o: False, 0.2)
    read_until(fd, output, lambda o: False, 1)
    prompt = len(output)
    os.write(fd, (PASSWORD + "\r").encode())
    read_until(fd, output, lambda o: False, 5)  # whatever the program still writes
    status = wait_for_exit(pid, WAIT)
    os.close(fd)
    typed = bytes(output[prompt:])
    if status is None:
        sys.exit(f"set --password-stdin did not end within {WAIT} s after the password: {bytes(output)!r}")
    if status != 0:
        sys.exit(f"set --password-stdin at the console: status {status}: {bytes(output)!r}")
    if PASSWORD.encode() in typed or "pässw".encode() in typed:
        sys.exit(f"the console echoed the password: {typed!r}")

    blocks = []
    for store in ("from-environment", "from-console"):
        with open(os.path.join(work, store, "46747020.block"), "rb") as block:
            blocks.append(block.read())
    if blocks[0] != blocks[1]:
        sys.exit("the password typed at the console was stored otherwise than the same password "
                 "from the environment")
    print("the console took the password without echo, as the environment gives it")


if __name__ == "__main__":
    main()
