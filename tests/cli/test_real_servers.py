#!/usr/bin/python3
"""The real FTP servers beside the project's own test server, as scripts/test-servers.sh
unpacks them from Debian's packages: the proftpd launcher (tests/fixtures/proftpd_server.py)
with its digest module answering for the bytes stored, as a program the way the C++ tests
and scripts start it, and postencode-host uploading to it. The scratch directory and the
search for the clear password in every output and file come from hostcase.HostCase.
"""

import ftplib
import hashlib
import io
import os
import signal
import socket
import subprocess
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from hostcase import PYTHON, HostCase  # noqa: E402
from proftpd_server import Proftpd, listening  # noqa: E402

LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "proftpd_server.py")


def login(port, user, password, host="127.0.0.1"):
    client = ftplib.FTP()
    client.encoding = "utf-8"
    client.connect(host, port, timeout=60)
    client.login(user, password)
    return client


def alive(pid):
    # A process that ended but is not reaped yet counts as gone.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def children(pid):
    return [int(p) for p in subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True,
                                           text=True).stdout.split()]


class ProftpdTest(HostCase):
    def start_proftpd(self):
        self.user = "encoder"
        server = Proftpd(self.scratch("proftpd"), self.user, self.password)
        self.addCleanup(server.stop)
        os.makedirs(os.path.join(server.root, "incoming"))
        self.server = server
        return server

    def test_digest_commands_answer_for_the_stored_bytes(self):
        server = self.start_proftpd()
        data = bytes(range(256)) * 4099 + b"tail"
        client = login(server.port, self.user, self.password)
        self.addCleanup(client.close)
        client.storbinary("STOR incoming/sample.bin", io.BytesIO(data))
        features = client.sendcmd("FEAT")
        self.assertRegex(features, r"\n HASH [^\n]*SHA-256;[^\n]*SHA-512;")
        for verb in ("XSHA256", "XSHA512", "XSHA1", "XMD5", "XCRC"):
            self.assertIn("\n %s\n" % verb, features)

        crc = "%08x" % (zlib.crc32(data) & 0xFFFFFFFF)
        cases = [
            # (what is sent first, the command, the digest its reply must carry)
            ("OPTS HASH SHA-256", "HASH incoming/sample.bin", hashlib.sha256(data).hexdigest()),
            ("OPTS HASH SHA-512", "HASH incoming/sample.bin", hashlib.sha512(data).hexdigest()),
            ("OPTS HASH MD5", "HASH incoming/sample.bin", hashlib.md5(data).hexdigest()),
            (None, "XSHA256 incoming/sample.bin", hashlib.sha256(data).hexdigest()),
            (None, "XSHA512 incoming/sample.bin", hashlib.sha512(data).hexdigest()),
            (None, "XSHA1 incoming/sample.bin", hashlib.sha1(data).hexdigest()),
            (None, "XMD5 incoming/sample.bin", hashlib.md5(data).hexdigest()),
            (None, "XCRC incoming/sample.bin", crc),
        ]
        for first, command, digest in cases:
            with self.subTest(command=command, first=first):
                if first:
                    self.assertTrue(client.sendcmd(first).startswith("200"))
                reply = client.sendcmd(command)
                self.assertIn(digest, reply.lower())
                if command.startswith("HASH"):
                    # The range of the file the digest covers: all of it.
                    self.assertIn(" 0-%d %s " % (len(data), digest), reply.lower())
        # The digest of what the server holds, not of a cache: one byte changed, same size.
        with open(os.path.join(server.root, "incoming", "sample.bin"), "r+b") as f:
            f.seek(1000)
            f.write(b"\x00" if data[1000] else b"\x01")
        os.utime(os.path.join(server.root, "incoming", "sample.bin"), (1, 1))
        self.assertNotIn(hashlib.sha256(data).hexdigest(), client.sendcmd("XSHA256 incoming/sample.bin").lower())

    def test_module_uploads_to_proftpd(self):
        server = self.start_proftpd()
        self.configure()
        self.host("test", expect=0)
        files = [self.sample("episode 01.mp4", 3 * 1024 * 1024 + 5), self.sample("episode.srt", 1),
                 self.sample("empty.txt", 0)]
        self.host("upload", *files, expect=0)
        for path in files:
            with open(path, "rb") as local, open(os.path.join(server.root, "incoming", os.path.basename(path)),
                                                 "rb") as remote:
                self.assertEqual(local.read(), remote.read(), path)
        names = ["incoming/episode 01.mp4", "incoming/episode.srt", "incoming/empty.txt"]
        self.assertEqual([line for _, line in server.commands("STOR")][-3:], ["STOR " + name for name in names])
        # Each file is checked after its STOR.
        self.assertEqual([line for _, line in server.commands("SIZE")][-3:], ["SIZE " + name for name in names])
        self.assertEqual([line for _, line in server.commands("PASS")], ["PASS (hidden)"] * 2)


class ProftpdLauncherTest(HostCase):
    """proftpd_server.py as a program: the PORT line, the port file, the log, and its end."""

    def launch(self, name, *extra):
        os.makedirs(self.scratch(name))
        root = self.scratch(name + "/root")
        os.makedirs(root)
        log = self.scratch(name + "/commands.log")
        port_file = self.scratch(name + "/port")
        process = subprocess.Popen(
            [PYTHON, LAUNCHER, "--root", root, "--user", "encoder", "--password-env", "TEST_PASSWORD", "--log", log,
             "--port-file", port_file, "--ipv6"] + list(extra),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, env=dict(os.environ,
                                                                                  TEST_PASSWORD=self.password))
        self.addCleanup(self.end, process)
        line = process.stdout.readline()
        self.assertRegex(line, r"^PORT \d+ \d+\n$")
        with open(port_file) as f:
            self.assertEqual(f.read(), line)
        port, port6 = (int(p) for p in line.split()[1:])
        self.assertEqual(port6, port)
        return process, root, log, port

    def end(self, process):
        # SIGTERM, as the C++ tests end it: the launcher then ends proftpd and removes its
        # own folder.
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        process.stdout.close()

    def test_serves_on_loopback_only_and_logs_commands(self):
        process, root, log, port = self.launch("server")
        for host in ("127.0.0.1", "::1"):
            with self.subTest(host):
                client = login(port, "encoder", self.password, host)
                client.storbinary("STOR from-%s.bin" % host.replace(":", ""), io.BytesIO(b"x" * 1000))
                client.quit()
        self.assertEqual(sorted(os.listdir(root)), ["from-1.bin", "from-127.0.0.1.bin"])
        # Bound to the loopback addresses alone, never to every interface.
        self.assertTrue(listening(port) and listening(port, ipv6=True))
        with open("/proc/net/tcp") as f4, open("/proc/net/tcp6") as f6:
            wildcards = [line for line in f4.read().splitlines() + f6.read().splitlines()
                         if line.split()[1] in ("00000000:%04X" % port, "0" * 32 + ":%04X" % port)]
        self.assertEqual(wildcards, [])
        with self.assertRaises(ftplib.error_perm):
            login(port, "encoder", "wrong")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(log) as f:
                lines = f.read().splitlines()
            if sum(line.endswith(" PASS (hidden)") for line in lines) == 3:
                break
            time.sleep(0.1)
        self.assertEqual([line.split(" ", 2)[2] for line in lines if line.split(" ", 2)[2].startswith("STOR")],
                         ["STOR from-127.0.0.1.bin", "STOR from-1.bin"])
        for line in lines:
            self.assertRegex(line, r"^CMD \d+ [A-Z]+")

    def test_ends_proftpd_and_its_sessions(self):
        def by_signal(process, lifeline):
            os.kill(process.pid, signal.SIGTERM)

        def by_lifeline(process, lifeline):
            lifeline.close()

        for number, (label, ending) in enumerate((("SIGTERM", by_signal), ("lifeline closed", by_lifeline))):
            with self.subTest(label):
                with socket.create_server(("127.0.0.1", 0)) as listener:
                    process, _, _, port = self.launch("server-%d" % number, "--lifeline",
                                                      str(listener.getsockname()[1]))
                    lifeline, _ = listener.accept()
                proftpd = children(process.pid)
                self.assertEqual(len(proftpd), 1, proftpd)
                # The launcher's own folder, where proftpd keeps its system log open.
                descriptors = "/proc/%d/fd" % proftpd[0]
                opened = [os.readlink(os.path.join(descriptors, fd)) for fd in os.listdir(descriptors)]
                launcher_folder = [os.path.dirname(path) for path in opened if path.endswith("/system.log")][0]
                self.assertTrue(os.path.isdir(launcher_folder), opened)
                client = login(port, "encoder", self.password)  # a session open when it ends
                deadline = time.monotonic() + 60
                while not children(proftpd[0]) and time.monotonic() < deadline:
                    time.sleep(0.05)
                sessions = children(proftpd[0])
                self.assertTrue(sessions)
                ending(process, lifeline)
                self.assertEqual(process.wait(timeout=60), 0)
                for pid in proftpd + sessions:
                    deadline = time.monotonic() + 60
                    while alive(pid) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertFalse(alive(pid), "process %d still runs after the launcher ended" % pid)
                self.assertFalse(listening(port))
                self.assertFalse(os.path.exists(launcher_folder), "the launcher left its folder behind")
                client.close()
                lifeline.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
