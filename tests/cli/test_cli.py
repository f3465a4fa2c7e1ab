#!/usr/bin/python3
"""End-to-end tests of postencode-host: the built program runs as a separate process
against a real FTP server (tests/fixtures/ftp_server.py), with a store, a configuration,
a temporary directory and a trash of its own under a scratch directory per test.

After every test the clear password is looked for, in UTF-8 and in UTF-16LE, in every
captured standard output and standard error and in every file under the scratch
directory (stores, presets, key file, temporary files, the server's log and root).

Environment: POSTENCODE_HOST (the program), FTP_SERVER_SCRIPT (the server), and
optionally ASAN_OPTIONS, which is passed on to the program.
"""

import glob
import json
import os
import resource
import re
import secrets
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import unpacked_servers  # noqa: E402  (where scripts/test-servers.sh unpacked vsftpd)

HOST = os.environ.get("POSTENCODE_HOST", "")
SERVER_SCRIPT = os.environ.get("FTP_SERVER_SCRIPT", "")
CERTIFICATE_SCRIPT = os.environ.get("FTP_CERTIFICATE_SCRIPT", "")
PYTHON = "/usr/bin/python3"

CONNECT_FAILURE = "error 0xC0160001: Cannot connect to the remote server. Please check the settings."
UPLOAD_FAILURE = ("error 0xC0160001: Unable to upload the file. Please check the settings/network "
                  "bandwidth(errorcode:%d).")
VERIFIED = "info: The connection has been successfully verified."
NO_SERVER = "postencode-host: %s: no server is set; run postencode-host set server=HOST first"
# The seconds in a result or summary line: measured, so never compared.
SECONDS = r"\d+\.\d s"
VAULT_ORDER = [34, 5518, 5500, 5522, 5501, 5502, 5524, 5503, 5525, 5504, 5526, 5505, 5507, 5506]
NOBODY = 65534
BLOCK = "46747020.block"
PRESET_KEYS = {"5501", "5505", "5507", "5522", "5524", "5525", "5526"}


class Result:
    def __init__(self, args, code, out, err):
        self.args, self.code, self.out, self.err = args, code, out, err

    def lines(self):
        return [line for line in self.err.splitlines() if line]

    def __repr__(self):
        return "postencode-host %s -> %d\nstdout: %r\nstderr: %r" % (" ".join(self.args), self.code, self.out, self.err)


class FtpServer:
    """One pyftpdlib server for one test, ended by its process id."""

    def __init__(self, work, user, password, tls=None, certificate=None):
        self.root = os.path.join(work, "ftp-root")
        self.log = os.path.join(work, "ftp.log")
        self.control = os.path.join(work, "ftp-control.json")
        os.makedirs(os.path.join(self.root, "incoming"))
        self.switch()
        self.process = subprocess.Popen(
            [PYTHON, SERVER_SCRIPT, "--root", self.root, "--user", user, "--password", password,
             "--log", self.log, "--control", self.control, "--auth-delay", "0"]
            + (["--tls", tls, "--certificate", certificate] if tls else []),
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline().split()
        if len(line) < 2 or line[0] != "PORT":
            self.stop()
            raise RuntimeError("the FTP test server did not start")
        self.port = int(line[1])

    def switch(self, **switches):
        # Whole or not at all: the server reads the file again on every command.
        with open(self.control + ".new", "w") as f:
            json.dump(switches, f)
        os.replace(self.control + ".new", self.control)

    def connections(self):
        with open(self.log, "rb") as f:
            return sum(1 for line in f.read().splitlines() if line.startswith(b"CONN "))

    def commands(self, verb):
        with open(self.log, "rb") as f:
            return [line.split(b" ", 3)[3].decode() for line in f.read().splitlines()
                    if line.startswith(b"CMD ") and line.split(b" ", 3)[2] == verb.encode()]

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process.stdout.close()


def free_port():
    """A port on 127.0.0.1 where nothing listens (bound, then given back)."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HostCase(unittest.TestCase):
    def setUp(self):
        if not HOST or not os.access(HOST, os.X_OK):
            self.fail("POSTENCODE_HOST does not name the built program: %r" % HOST)
        self.work = tempfile.mkdtemp(prefix="postencode-host-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        # Spaces and a non-ASCII letter: the password crosses UTF-8, UTF-16 and the cipher.
        self.password = "Pw %s é!" % secrets.token_hex(6)
        self.results = []
        self.env = dict(os.environ)
        for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR"):
            path = os.path.join(self.work, name.lower())
            os.makedirs(path, mode=0o700)
            self.env[name] = path
        self.env.pop("FTP_POSTENCODE_PASSPHRASE", None)
        # A sanitizer's finding must not pass for the module's failure (status 1).
        self.env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", "detect_leaks=1"),
                                                          "exitcode=86"]))
        self.env["UBSAN_OPTIONS"] = "print_stacktrace=1:exitcode=87"
        self.store = self.scratch("store")
        self.server = None
        self.addCleanup(self.check_password_nowhere)

    def scratch(self, name):
        return os.path.join(self.work, name)

    def start_server(self, user="uploader", tls=None, certificate=None, where=None):
        self.user = user
        if where is not None:
            os.makedirs(where)
        self.server = FtpServer(where or self.work, user, self.password, tls, certificate)
        self.addCleanup(self.server.stop)
        return self.server

    def host(self, *args, store=None, stdin=None, env=None, expect=None, user=None):
        """Runs the program and waits for it; user: a uid to run it as (setpriv)."""
        process = self.start_host(*args, store=store, env=env, user=user, stdin=stdin is not None)
        return self.finish_host(process, stdin=stdin, expect=expect)

    def start_host(self, *args, store=None, env=None, user=None, stdin=False):
        command = [HOST, "--store", store or self.store] + list(args)
        if user is not None:
            command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command
        environment = dict(self.env, **(env or {}))
        for name, value in list(environment.items()):
            if value is None:
                del environment[name]
        process = subprocess.Popen(command, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
        process.arguments = list(args)
        return process

    def finish_host(self, process, stdin=None, expect=None, timeout=120):
        try:
            out, err = process.communicate(input=stdin, timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.communicate()
            self.fail("postencode-host %s did not end within %d s" % (" ".join(process.arguments), timeout))
        done = subprocess.CompletedProcess(process.arguments, process.returncode, out, err)
        args = process.arguments
        result = Result(list(args), done.returncode, done.stdout.decode("utf-8", "replace"),
                        done.stderr.decode("utf-8", "replace"))
        self.results.append((done.stdout, done.stderr))
        for marker in ("Sanitizer", "runtime error:"):
            self.assertNotIn(marker, result.err, result)
        if expect is not None:
            self.assertEqual(result.code, expect, result)
        return result

    def configure(self, store=None, **keys):
        """set with the test server's address and the password through standard input."""
        values = {"server": "127.0.0.1", "port": self.server.port, "user": self.user, "dir": "incoming",
                  "retries": 0}
        values.update(keys)
        password = values.pop("password", self.password)
        arguments = ["%s=%s" % (key, value) for key, value in values.items()]
        result = self.host("set", *arguments, "--password-stdin", store=store,
                           stdin=(password + "\n").encode(), expect=0)
        self.assertEqual(result.out, "", result)
        return result

    def show(self, store=None):
        result = self.host("show", "--json", store=store, expect=0)
        return json.loads(result.out)

    def values(self, store=None):
        return {p["id"]: p.get("value") for p in self.show(store)["properties"]}

    def store_bytes(self, store=None):
        found = {}
        directory = store or self.store
        if os.path.isdir(directory):
            for name in sorted(os.listdir(directory)):
                with open(os.path.join(directory, name), "rb") as f:
                    found[name] = f.read()
        return found

    def check_password_nowhere(self):
        needles = [self.password.encode("utf-8"), self.password.encode("utf-16-le")]
        for number, (out, err) in enumerate(self.results):
            for needle in needles:
                self.assertFalse(needle in out, "the clear password is in the stdout of run %d" % number)
                self.assertFalse(needle in err, "the clear password is in the stderr of run %d" % number)
        for top, _, names in os.walk(self.work):
            for name in names:
                path = os.path.join(top, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                for needle in needles:
                    self.assertFalse(needle in data, "the clear password is in %s" % path)

    def nobody_area(self):
        """A scratch area of uid NOBODY: its own home, configuration and store, for a test
        that runs the program as that user (root passes every permission check)."""
        if os.geteuid() != 0:
            self.skipTest("needs root to run the program as another user")
        os.chmod(self.work, 0o711)
        root = os.path.join(self.work, "nobody")
        env = {}
        os.makedirs(root, mode=0o700)
        for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR"):
            env[name] = os.path.join(root, name.lower())
            os.makedirs(env[name], mode=0o700)
        for top, dirs, _ in os.walk(root):
            os.chown(top, NOBODY, NOBODY)
            for name in dirs:
                os.chown(os.path.join(top, name), NOBODY, NOBODY)
        return root, env

    def sample(self, name, size):
        path = self.scratch(name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path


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
        expected = ["movie.mp4 -> incoming/movie.mp4  5.0 MiB  ", "with space.txt -> incoming/with space.txt  1000 B  ",
                    "empty.bin -> incoming/empty.bin  0 B  ", "3 files, 5.0 MiB in "]
        lines = uploaded.out.splitlines()
        self.assertEqual(len(lines), 4, uploaded)
        for line, start in zip(lines, expected):
            self.assertRegex(line, "^" + re.escape(start) + SECONDS, uploaded)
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
        self.assertRegex(result.out, r"^0 of 2 files, 0 B in %s to 127\.0\.0\.1:%d/incoming; a\.mp4 failed after 3 "
                         r"attempts: refused by the server with reply 550: \"Writes are refused\.\" \(errorcode:550\)\n$"
                         % (SECONDS, server.port))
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
        self.assertEqual(sorted(re.sub(SECONDS + "$", "", line) for line in lines[:-1]), sorted(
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

class TlsTest(HostCase):
    """ftpes:// and ftps:// in the server name, with a test CA made for the test."""

    def setUp(self):
        super().setUp()
        self.certificates = self.scratch("certificates")
        subprocess.run(["/bin/bash", CERTIFICATE_SCRIPT, self.certificates], check=True)
        self.trusted = {"SSL_CERT_FILE": os.path.join(self.certificates, "ca.pem"), "SSL_CERT_DIR": None}
        self.system_store = {"SSL_CERT_FILE": None, "SSL_CERT_DIR": None}

    def test_test_and_upload_over_tls(self):
        for tls, scheme in (("explicit", "ftpes://"), ("implicit", "FTPS://")):
            with self.subTest(tls):
                server = self.start_server(tls=tls, certificate=os.path.join(self.certificates, "server.pem"),
                                           where=self.scratch("server-" + tls))
                self.configure(server=scheme + "127.0.0.1")
                tested = self.host("test", env=self.trusted, expect=0)
                self.assertEqual(tested.lines(), [VERIFIED])
                files = [self.sample("one.mp4", 3 * 1024 * 1024 + 1), self.sample("two.srt", 700)]
                uploaded = self.host("upload", *files, env=self.trusted, expect=0)
                self.assertEqual(uploaded.err, "")
                for path in files:
                    with open(path, "rb") as local, open(os.path.join(server.root, "incoming",
                                                                      os.path.basename(path)), "rb") as remote:
                        self.assertEqual(local.read(), remote.read(), path)
                self.assertEqual(server.commands("PROT"), ["P", "P"])
                server.stop()

    def test_each_refusal_has_its_cause(self):
        cases = [
            ("the test CA is in no system store", "explicit", "server.pem", "ftpes://", self.system_store,
             "the server's certificate is not trusted (add its issuer to the system's trust store, or name a "
             "trust store with SSL_CERT_FILE or SSL_CERT_DIR) (errorcode:12045)"),
            ("a certificate for another name", "implicit", "other-name.pem", "ftps://", self.trusted,
             "the server's certificate was issued for another name (errorcode:12038)"),
            ("a server without TLS, explicit", None, None, "ftpes://", self.trusted,
             "the server refused TLS (AUTH TLS or PROT P) with reply 500: \"Command \"AUTH\" not understood.\"; the "
             "user and password were not sent in clear (errorcode:12901)"),
            ("a server without TLS, implicit", None, None, "ftps://", self.trusted,
             "the TLS handshake with ftps://127.0.0.1:PORT failed (errorcode:12157)"),
        ]
        for number, (label, tls, certificate, scheme, env, cause) in enumerate(cases):
            with self.subTest(label):
                server = self.start_server(
                    tls=tls, certificate=os.path.join(self.certificates, certificate) if certificate else None,
                    where=self.scratch("server-%d" % number))
                self.configure(server=scheme + "127.0.0.1")
                result = self.host("test", env=env, expect=1)
                self.assertEqual(result.lines(), [CONNECT_FAILURE,
                                                  "postencode-host: " + cause.replace("PORT", str(server.port))])
                self.assertEqual(server.commands("USER") + server.commands("PASS"), [])
                server.stop()

    def test_port_zero_is_named_as_the_port_used(self):
        # Port 0 is the protocol's own: 990 for implicit TLS, where libcurl connects, 21 otherwise.
        self.start_server()
        for name, port in (("ftps://127.0.0.1", 990), ("FTPS://127.0.0.1", 990), ("ftpes://127.0.0.1", 21),
                           ("127.0.0.1", 21)):
            with self.subTest(name):
                self.configure(server=name, port=0)
                result = self.host("--verbose", "test", env=self.trusted)
                self.assertIn("postencode-host: connecting to %s:%d\n" % (name, port), result.err)
                other = 21 if port == 990 else 990
                self.assertNotIn("%s:%d" % (name, other), result.err)

    def test_server_names_refused_before_anything_is_sent(self):
        server = self.start_server()
        cases = [
            ("ftpes://127.0.0.1/incoming", "the server name must be a host alone, optionally after ftp://, ftpes:// "
             "or ftps:// (no path, user or port; the port is a setting of its own) (errorcode:12005)"),
            ("ftpes://uploader@127.0.0.1", None),
            ("ftpes://127.0.0.1:%d" % server.port, None),
            ("sftp://127.0.0.1", "the server name names a scheme that is not supported (ftp://, ftpes:// and "
             "ftps:// are) (errorcode:12006)"),
        ]
        for name, cause in cases:
            with self.subTest(name):
                self.configure(server=name)
                result = self.host("test", env=self.trusted, expect=1)
                self.assertEqual(result.lines()[0], CONNECT_FAILURE)
                if cause is not None:
                    self.assertEqual(result.lines()[1:], ["postencode-host: " + cause])
        self.assertEqual(server.connections(), 0)


class Vsftpd:
    """Debian's vsftpd over TLS for one test, as scripts/test-servers.sh unpacked it:
    anonymous uploads into up/, TLS required for the login and every data connection, data
    connections required to resume the control connection's TLS session
    (require_ssl_reuse), every command logged. It runs as root (the anonymous login
    chroots) and ends by its process id. The anonymous user is the base system's daemon
    account, whose home exists (vsftpd changes into it before its chroot): no account of
    the server's own is made."""

    def __init__(self, work, certificate, implicit):
        self.work = work
        self.root = os.path.join(work, "root")
        self.log = os.path.join(work, "vsftpd.log")
        empty = os.path.join(work, "empty")
        os.makedirs(os.path.join(self.root, "up"))
        os.makedirs(empty)
        os.chmod(work, 0o755)
        os.chmod(self.root, 0o755)
        os.chmod(empty, 0o755)
        shutil.chown(os.path.join(self.root, "up"), "daemon")
        self.process = None
        # The control port and its passive range stay below the kernel's ephemeral ports,
        # which the clients' own sockets take.
        for _ in range(20):
            port = 10000 + secrets.randbelow(19000)
            with open(os.path.join(work, "vsftpd.conf"), "w") as f:
                f.write("\n".join([
                    "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", "listen_port=%d" % port,
                    "background=NO", "seccomp_sandbox=NO", "isolate=NO", "isolate_network=NO",
                    "anonymous_enable=YES", "no_anon_password=YES", "anon_root=" + self.root,
                    "ftp_username=daemon",
                    "write_enable=YES", "anon_upload_enable=YES", "anon_other_write_enable=YES",
                    "local_enable=NO", "secure_chroot_dir=" + empty, "pasv_enable=YES",
                    "pasv_address=127.0.0.1", "pasv_min_port=%d" % (port + 1), "pasv_max_port=%d" % (port + 300),
                    "connect_from_port_20=NO", "dirmessage_enable=NO",
                    "ssl_enable=YES", "allow_anon_ssl=YES", "force_anon_logins_ssl=YES",
                    "force_anon_data_ssl=YES", "require_ssl_reuse=YES", "ssl_ciphers=HIGH",
                    "implicit_ssl=%s" % ("YES" if implicit else "NO"),
                    "rsa_cert_file=" + certificate, "rsa_private_key_file=" + certificate,
                    "xferlog_enable=YES", "xferlog_std_format=NO", "log_ftp_protocol=YES",
                    "vsftpd_log_file=" + self.log, ""]))
            program = unpacked_servers.program("FTP_VSFTPD")
            self.process = subprocess.Popen([program, os.path.join(work, "vsftpd.conf")],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
            if self.listening(port):
                self.port = port
                return
            self.stop()
        raise RuntimeError("vsftpd did not start")

    def listening(self, port):
        import socket
        for _ in range(100):
            if self.process.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def commands(self):
        with open(self.log, "rb") as f:
            return re.findall(rb'FTP command: Client "127\.0\.0\.1", "([^"]*)"', f.read())

    def stop(self):
        unpacked_servers.end(self.process)


class VsftpdTlsTest(HostCase):
    """The module against vsftpd over TLS, which refuses a data connection that does not
    resume the control connection's session and a data connection in clear."""

    def test_upload_over_explicit_and_implicit_tls(self):
        if os.geteuid() != 0:
            self.skipTest("needs root (vsftpd's anonymous login chroots)")
        certificates = self.scratch("certificates")
        subprocess.run(["/bin/bash", CERTIFICATE_SCRIPT, certificates], check=True)
        trusted = {"SSL_CERT_FILE": os.path.join(certificates, "ca.pem"), "SSL_CERT_DIR": None}
        for implicit, scheme in ((False, "ftpes://"), (True, "ftps://")):
            with self.subTest(scheme):
                server = Vsftpd(self.scratch("vsftpd-" + scheme[:-3]), os.path.join(certificates, "server.pem"),
                                implicit)
                self.addCleanup(server.stop)
                self.host("set", "server=%s127.0.0.1" % scheme, "port=%d" % server.port, "dir=up", "user=",
                          "retries=0", "--clear-password", expect=0)
                self.host("test", env=trusted, expect=0)
                files = [self.sample("big.bin", 8 * 1024 * 1024 + 3), self.sample("b.bin", 1), self.sample("c.bin", 0)]
                self.host("upload", *files, env=trusted, expect=0)
                for path in files:
                    with open(path, "rb") as local, open(os.path.join(server.root, "up", os.path.basename(path)),
                                                         "rb") as remote:
                        self.assertEqual(local.read(), remote.read(), path)
                commands = server.commands()
                self.assertEqual(commands.count(b"PROT P"), 2, commands)
                self.assertEqual(commands.count(b"AUTH TLS"), 0 if implicit else 2, commands)
                self.assertNotIn(b"AUTH SSL", commands)
                server.stop()


class PresetTest(HostCase):
    def test_round_trip_through_an_empty_store(self):
        server = self.start_server()
        self.configure(port=server.port, retries=3, recycle="on")
        preset = self.scratch("ftp.preset")
        saved = self.host("preset", "save", preset, expect=0)
        self.assertEqual((saved.out, saved.err), ("", ""))
        self.assertEqual(stat.S_IMODE(os.stat(preset).st_mode), 0o600)

        with open(preset) as f:
            text = f.read()
        document = json.loads(text)
        self.assertEqual(document["format"], 1)
        self.assertEqual(set(document["properties"]), PRESET_KEYS)
        self.assertEqual(document["properties"]["5501"], server.port)
        self.assertEqual(document["properties"]["5505"], 3)
        self.assertIs(document["properties"]["5507"], True)
        for key in ("5522", "5524", "5525", "5526"):
            self.assertIsInstance(document["properties"][key], str)
        # Only stored texts: none of the clear settings is in the file.
        for clear in ("127.0.0.1", self.user, "incoming"):
            self.assertNotIn(clear, text)

        other = self.scratch("other-store")
        self.assertEqual(self.values(store=other)[5500], "", "the second store starts empty")
        self.assertEqual(self.host("preset", "load", preset, store=other, expect=0).out, "")
        restored = self.values(store=other)
        self.assertEqual(restored[5500], "127.0.0.1")
        self.assertEqual(restored[5502], "incoming")
        self.assertEqual(restored[5503], self.user)
        self.assertEqual(restored[5504], "********")
        self.assertEqual((restored[5501], restored[5505], restored[5507]), (server.port, 3, True))
        # The restored password logs in: the copy was deciphered into the settings.
        self.host("set", "recycle=off", store=other, expect=0)
        self.host("upload", self.sample("after-restore.bin", 3000), store=other, expect=0)

    def test_bad_presets_change_nothing(self):
        self.start_server()
        self.configure()
        with open(self.write_preset_from_store()) as f:
            good = json.load(f)

        def variant(**changes):
            document = json.loads(json.dumps(good))
            document["properties"].update(changes)
            return json.dumps(document)

        cases = [
            ("not JSON", '{"format": 1, "properties": {'),
            ("an empty file", ""),
            ("not an object", "[1, 2]"),
            ("no format", json.dumps({"properties": good["properties"]})),
            ("format 2", json.dumps({"format": 2, "properties": good["properties"]})),
            ("format as text", json.dumps({"format": "1", "properties": good["properties"]})),
            ("no properties", json.dumps({"format": 1})),
            ("properties not an object", json.dumps({"format": 1, "properties": [5501, 21]})),
            ("larger than any preset", variant(**{"5522": "A" * (1 << 20)})),
            ("port as text", variant(**{"5501": "2121"})),
            ("port with a fraction", variant(**{"5501": 21.5})),
            ("port out of range", variant(**{"5501": 65536})),
            ("port negative", variant(**{"5501": -1})),
            ("port beyond any integer", variant(**{"5501": 10 ** 20})),
            ("port beyond any number", '{"format": 1, "properties": {"5501": 1e999}}'),
            ("retries negative", variant(**{"5505": -1})),
            ("retries above the range", variant(**{"5505": 21})),
            ("flag as number", variant(**{"5507": 1})),
            ("flag as text", variant(**{"5507": "true"})),
            ("copy as number", variant(**{"5522": 7})),
            ("copy with a NUL", variant(**{"5524": "a\u0000b"})),
            # json.dumps writes the surrogate as the escape \ud800, which no text can hold.
            ("copy with a lone surrogate", variant(**{"5525": "\ud800"})),
            ("copy not UTF-8", variant(**{"5525": "@@"}).encode().replace(b"@@", b"\xff\xfe")),
            ("a visible field", variant(**{"5504": "clear"})),
            ("unknown identifier", variant(**{"9999": 1})),
            ("identifier with a leading zero", variant(**{"05501": 21})),
            ("identifier with a sign", variant(**{"+5501": 21})),
            # The JSON library would keep the last of two equal names; neither is taken.
            ("a property twice", '{"format": 1, "properties": {"5501": 99999, "5501": 2121}}'),
            ("a valid property twice", '{"format": 1, "properties": {"5501": 2121, "5505": 1, "5501": 2121}}'),
            ("format twice", '{"format": 1, "format": 1, "properties": {"5501": 2121}}'),
            ("a name twice in a nested object", '{"format": 1, "properties": {"5501": 2121}, "x": {"a": 1, "a": 2}}'),
            ("keycheck too short", json.dumps(dict(good, keycheck="0123456789abcdef"))),
            ("keycheck in capitals", json.dumps(dict(good, keycheck="0123456789ABCDEF0123456789ABCDEF"))),
            ("keycheck not hex", json.dumps(dict(good, keycheck="0123456789abcdef0123456789abcdeg"))),
            ("keycheck a number", json.dumps(dict(good, keycheck=12345))),
        ]
        before_store = self.store_bytes()
        before_view = self.show()
        for label, text in cases:
            with self.subTest(label):
                path = self.scratch("bad.preset")
                with open(path, "wb") as f:
                    f.write(text if isinstance(text, bytes) else text.encode())
                result = self.host("preset", "load", path, expect=2)
                self.assertEqual(len(result.lines()), 1, result)
                self.assertEqual(result.out, "")
                self.assertEqual(self.store_bytes(), before_store)
        missing = self.host("preset", "load", self.scratch("no-such.preset"), expect=2)
        self.assertEqual(len(missing.lines()), 1, missing)
        self.assertEqual(self.show(), before_view)

    def test_a_preset_saved_under_another_passphrase_is_refused(self):
        first, second = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "11111111-2222-3333-4444-555555555555"
        server = self.start_server()
        under_first, under_second = {"FTP_POSTENCODE_PASSPHRASE": first}, {"FTP_POSTENCODE_PASSPHRASE": second}
        self.host("set", "server=127.0.0.1", "port=%d" % server.port, "user=" + self.user, "dir=incoming",
                  "--password-env", "PW", env=dict(under_first, PW=self.password), expect=0)
        preset = self.scratch("first.preset")
        self.host("preset", "save", preset, env=under_first, expect=0)
        with open(preset) as f:
            document = json.load(f)
        self.skip_without_key_check(document)
        self.assertRegex(document.get("keycheck", ""), "^[0-9a-f]{32}$")
        for clear in (first, first.lower(), first.replace("-", "")):
            self.assertNotIn(clear, json.dumps(document), "the check gives the passphrase away")

        other = self.scratch("other-store")
        self.host("set", "server=kept.example", "port=2121", store=other, env=under_second, expect=0)
        before = self.store_bytes(other)
        refused = self.host("preset", "load", preset, store=other, env=under_second, expect=2)
        self.assertEqual(len(refused.lines()), 1, refused)
        for words in ("another passphrase", "key file", "FTP_POSTENCODE_PASSPHRASE", preset):
            self.assertIn(words, refused.err)
        self.assertEqual(self.store_bytes(other), before)

        # Under its own passphrase it loads, and the password it restores logs in.
        self.host("preset", "load", preset, store=other, env=under_first, expect=0)
        self.assertEqual(self.values(store=other)[5500], "127.0.0.1")
        self.host("test", store=other, env=under_first, expect=0)

        # A preset written before there was a check loads as it always did.
        unchecked = self.scratch("unchecked.preset")
        with open(unchecked, "w") as f:
            json.dump({"format": 1, "properties": document["properties"]}, f)
        fresh = self.scratch("fresh-store")
        self.host("preset", "load", unchecked, store=fresh, env=under_first, expect=0)
        self.assertEqual(self.values(store=fresh)[5503], self.user)

        # A copy that is not a stored text of this passphrase is refused, check or not.
        for label, keys in [("with the check", document), ("without a check", {"format": 1})]:
            with self.subTest(label):
                broken = dict(keys, properties=dict(document["properties"], **{"5524": "bm90IGNpcGhlcg=="}))
                path = self.scratch("broken.preset")
                with open(path, "w") as f:
                    json.dump(broken, f)
                before = self.store_bytes(fresh)
                result = self.host("preset", "load", path, store=fresh, env=under_first, expect=2)
                self.assertEqual(len(result.lines()), 1, result)
                self.assertIn("5524", result.err)
                self.assertEqual(self.store_bytes(fresh), before)

    def test_without_a_lasting_passphrase_nothing_enciphered_is_stored(self):
        self.start_server()
        self.configure()
        preset = self.write_preset_from_store()
        with open(preset) as f:
            self.skip_without_key_check(json.load(f))
        before = self.store_bytes()
        # A key file that may not be used (others may write it): the module falls back to a
        # passphrase that lives as long as the process.
        key = os.path.join(self.env["XDG_CONFIG_HOME"], "ftp-postencode", "passphrase")
        os.chmod(key, 0o666)
        for command, status in [(["set", "retries=4"], 1), (["preset", "load", preset], 1),
                                (["preset", "save", self.scratch("lost.preset")], 1),
                                (["show"], 0), (["test"], None)]:
            with self.subTest(" ".join(command[:2])):
                result = self.host(*command, expect=status)
                if status is None:
                    # It goes on, and fails as the module says: the stored password does not
                    # decipher under a passphrase made for this process alone.
                    self.assertIn(CONNECT_FAILURE, result.lines())
                self.assertEqual("no lasting passphrase" in result.err, status == 1, result)
                self.assertEqual(self.store_bytes(), before)
        self.assertFalse(os.path.exists(self.scratch("lost.preset")))

    def skip_without_key_check(self, document):
        # A module that does not answer the stored-text key interface writes presets without
        # a check; what is tested here is how the host uses the module's answer.
        if "keycheck" not in document:
            self.skipTest("the module does not answer the stored-text key interface")

    def write_preset_from_store(self):
        path = self.scratch("good.preset")
        self.host("preset", "save", path, expect=0)
        return path


class SetTest(HostCase):
    def test_bad_arguments_change_nothing(self):
        self.start_server()
        self.configure()
        # Arguments and environment values reach the program as bytes; surrogateescape
        # carries bytes that are not UTF-8.
        not_utf8 = os.fsdecode(b"\xff\xfe")
        cases = [
            ("port=70000", "port"), ("port=-1", "port"), ("port=abc", "port"), ("port=", "port"),
            ("port=0x15", "port"), ("port=+21", "port"), ("port= 21", "port"),
            ("port=99999999999999999999", "port"),
            ("retries=21", "retries"), ("retries=-1", "retries"), ("recycle=maybe", "recycle"),
            ("recycle=", "recycle"),
            ("colour=red", "colour"), ("server", "server"), ("=value", "unknown key"),
            ("password=hunter-two", "password"), ("pass=hunter-two", "pass"),
            ("dir=" + not_utf8, "dir"),
            # A control character would pass for a refused login or path at the next upload.
            ("server=host\r\nDELE x", "server"), ("dir=in\ncoming", "dir"), ("user=a\tb", "user"),
            ("user=\x1b[31m", "user"), ("dir=x\x7f", "dir"),
            ("server=first", "server"),
        ]
        before_store = self.store_bytes()
        before_view = self.show()
        for argument, key in cases:
            with self.subTest(argument):
                # A valid change beside the bad one must not happen either; the last case
                # names the server twice.
                result = self.host("set", "server=changed.example", argument, expect=2)
                self.assertEqual(len(result.lines()), 1, result)
                self.assertIn(key, result.err)
                self.assertNotIn("hunter-two", result.err, "a value given as password is echoed")
                self.assertEqual(self.store_bytes(), before_store)
        usage = [
            (["set"], b""),
            (["set", "--password-env", "NO_SUCH_VARIABLE_HERE"], b""),
            (["set", "--password-env", "EMPTY_PASSWORD"], b""),
            (["set", "--password-env", "NOT_UTF8_PASSWORD"], b""),
            (["set", "--password-env", "CONTROL_PASSWORD"], b""),
            (["set", "--password-stdin"], b"pass\x07word\n"),
            (["set", "--password-stdin"], b""),
            (["set", "--password-stdin"], b"\n"),
            (["set", "--password-stdin"], b"\xff\xfe\n"),
            (["set", "--password-stdin"], b"x" * 5000 + b"\n"),
            (["set", "--password-stdin", "--clear-password"], b"x\n"),
            (["set", "--password-env", "HOME", "--password-stdin"], b"x\n"),
            (["set", "--password-env", "HOME", "--clear-password"], b""),
        ]
        environment = {"EMPTY_PASSWORD": "", "NOT_UTF8_PASSWORD": not_utf8, "CONTROL_PASSWORD": "pass\rword"}
        for arguments, stdin in usage:
            with self.subTest(" ".join(arguments), stdin=stdin[:8]):
                self.host(*arguments, stdin=stdin, env=environment, expect=2)
                self.assertEqual(self.store_bytes(), before_store)
        self.assertEqual(self.show(), before_view)

    def test_a_save_that_fails_is_a_failure(self):
        # A directory the user may read but not write: the settings load, the save fails.
        root, env = self.nobody_area()
        store = os.path.join(root, "store")
        preset = os.path.join(root, "good.preset")
        self.host("set", "port=2020", store=store, env=env, user=NOBODY, expect=0)
        self.host("preset", "save", preset, store=store, env=env, user=NOBODY, expect=0)
        self.host("set", "port=2121", store=store, env=env, user=NOBODY, expect=0)
        os.chmod(store, 0o500)
        before = self.store_bytes(store)
        for command in (["set", "port=2222"], ["preset", "load", preset]):
            with self.subTest(command[0]):
                result = self.host(*command, store=store, env=env, user=NOBODY, expect=1)
                self.assertEqual(len(result.lines()), 1, result)
                self.assertIn("settings not saved to " + os.path.join(store, BLOCK), result.err)
                self.assertEqual(self.store_bytes(store), before)
        # Reading needs no write: the read-only commands are not disturbed.
        shown = self.host("show", "--json", store=store, env=env, user=NOBODY, expect=0)
        self.assertEqual(shown.lines(), [])
        self.assertEqual({p["id"]: p.get("value") for p in json.loads(shown.out)["properties"]}[5501], 2121)

    def test_a_store_that_is_not_a_directory(self):
        # A store that cannot hold blocks at all is refused up front by every command: one
        # line that names it, nothing loaded, the file in its way left alone.
        blocked = self.scratch("a-file-not-a-directory")
        open(blocked, "w").close()
        stores = [("the store is a file", blocked), ("the store is under a file", os.path.join(blocked, "store"))]
        preset = self.write_preset()
        sample = self.sample("a.bin", 100)
        commands = [["show", "--json"], ["set", "port=2121"], ["preset", "load", preset], ["upload", sample],
                    ["test"], ["preset", "save", self.scratch("out.preset")]]
        for label, store in stores:
            for command in commands:
                with self.subTest(label, command=" ".join(command[:2])):
                    result = self.host(*command, store=store, expect=1)
                    self.assertEqual(len(result.lines()), 1, result)
                    self.assertIn(store, result.lines()[0])
                    self.assertEqual(result.out, "")
        self.assertTrue(os.path.isfile(blocked), "the file in the store's way is left alone")
        self.assertEqual(os.path.getsize(blocked), 0)
        self.assertFalse(os.path.exists(self.scratch("out.preset")))

    def write_preset(self):
        path = self.scratch("good.preset")
        self.host("preset", "save", path, expect=0)
        return path

    def test_password_sources(self):
        self.start_server()
        self.configure()
        # One line, its line end dropped ("\r\n" too); what follows is not read as password.
        self.host("set", "--password-stdin", stdin=(self.password + "\r\nnext line\n").encode(), expect=0)
        self.host("test", expect=0)

        self.host("set", "--clear-password", expect=0)
        self.assertEqual(self.values()[5504], "")
        self.host("test", expect=1)

        self.host("set", "--password-env", "FTP_TEST_PASSWORD", env={"FTP_TEST_PASSWORD": self.password}, expect=0)
        self.assertEqual(self.values()[5504], "********")
        self.host("test", expect=0)

def block_values(data):
    """The port, retries and server name of a settings block, read by its layout."""
    port, = struct.unpack_from("<i", data, 12)
    retries, = struct.unpack_from("<i", data, 44)
    lengths = struct.unpack_from("<4I", data, 52)
    return port, retries, data[68:68 + 2 * lengths[0]].decode("utf-16-le")


def snapshot(path):
    """What stands at path, in full: kind, mode, owner, inode, modification time, bytes."""
    info = os.lstat(path)
    content = None
    if stat.S_ISREG(info.st_mode) and info.st_size < (1 << 20):
        with open(path, "rb") as f:
            content = f.read()
    elif stat.S_ISDIR(info.st_mode):
        content = sorted(os.listdir(path))
    elif stat.S_ISLNK(info.st_mode):
        content = os.readlink(path)
    return (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), info.st_uid, info.st_ino, info.st_mtime_ns,
            info.st_size, content)


def tree(directory):
    """A snapshot of every entry of a directory, by name."""
    return {name: snapshot(os.path.join(directory, name)) for name in sorted(os.listdir(directory))}


class StoreTest(HostCase):
    def test_commands_that_only_read_leave_the_store_untouched(self):
        self.start_server()
        self.configure()
        before = tree(self.store)
        lock = snapshot(self.store + ".lock")
        commands = [["show"], ["show", "--json"], ["test"], ["upload", self.sample("a.bin", 5000)],
                    ["preset", "save", self.scratch("p.preset")]]
        for command in commands:
            with self.subTest(" ".join(command[:2])):
                self.host(*command, expect=0)
                # Same inode and modification time: the block was not even rewritten in place.
                self.assertEqual(tree(self.store), before)
                self.assertEqual(snapshot(self.store + ".lock"), lock)

    def test_an_upload_that_runs_while_set_changes_two_keys_keeps_both(self):
        server = self.start_server()
        self.configure(retries=1)
        server.switch(hold=["STOR"])
        upload = self.start_host("upload", self.sample("slow.bin", 1000))
        deadline = time.monotonic() + 60
        while not server.commands("STOR") and time.monotonic() < deadline and upload.poll() is None:
            time.sleep(0.05)
        self.assertTrue(server.commands("STOR"), "the upload never reached its STOR")
        # The upload's command holds the settings it loaded while these two change.
        self.host("set", "retries=7", "user=changed", expect=0)
        server.switch()
        self.assertEqual(self.finish_host(upload).code, 0)
        values = self.values()
        self.assertEqual((values[5505], values[5503]), (7, "changed"))

    def test_every_spelling_of_the_store_takes_its_one_lock(self):
        import fcntl
        self.host("set", "port=2000", expect=0)
        lock = self.store + ".lock"
        for spelling in (self.store + "/", self.store + "//", self.store + "/.", self.store + "/./"):
            with self.subTest(spelling):
                self.host("set", "port=2001", store=spelling, expect=0)
                self.assertEqual(os.listdir(self.store), [BLOCK], "a lock of its own inside the store")
        # While another writer holds the lock, a set through the store's other spelling waits
        # for it: the kernel lists it as waiting for that very file.
        with open(lock, "r+") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            waiting = self.start_host("set", "port=2002", store=self.store + "/")
            inode = ":%d " % os.fstat(held.fileno()).st_ino
            deadline = time.monotonic() + 60
            blocked = False
            while not blocked and time.monotonic() < deadline and waiting.poll() is None:
                with open("/proc/locks") as f:
                    blocked = any("->" in line and " %d " % waiting.pid in line and inode in line for line in f)
                time.sleep(0.02)
            fcntl.flock(held, fcntl.LOCK_UN)
            waited = self.finish_host(waiting, expect=0)
        self.assertTrue(blocked, "the second spelling did not wait for the lock")
        self.assertIn("waiting for another postencode-host that is changing the settings in", waited.err)
        self.assertEqual(self.values()[5501], 2002)

    def test_a_block_that_cannot_be_read_is_left_and_then_kept_beside_the_new_one(self):
        block = os.path.join(self.store, BLOCK)

        def truncate(path):
            with open(path, "r+b") as f:
                f.truncate(100)

        def random_bytes(path):
            with open(path, "wb") as f:
                f.write(os.urandom(40))

        def first_value(path):
            with open(path, "r+b") as f:
                f.write(struct.pack("<I", 63))

        def directory(path):
            os.unlink(path)
            os.mkdir(path, 0o700)

        def no_permission(path):
            os.chmod(path, 0)

        cases = [("truncated to 100 bytes", truncate, None, "lengths"),
                 ("40 random bytes", random_bytes, None, "shorter"),
                 ("a first value of 63", first_value, None, "first value"),
                 ("a directory in its place", directory, None, "directory"),
                 ("mode 000, as a user who is not root", no_permission, NOBODY, "Permission denied")]
        for label, damage, user, reason in cases:
            with self.subTest(label):
                env = {}
                store = self.scratch("store-%d" % cases.index((label, damage, user, reason)))
                if user is not None:
                    root, env = self.nobody_area() if not hasattr(self, "_nobody") else self._nobody
                    self._nobody = (root, env)
                    store = os.path.join(root, os.path.basename(store))
                block = os.path.join(store, BLOCK)
                # Long enough texts that 100 bytes cut through them.
                self.host("set", "server=kept.example.org", "user=someone", "port=2121", "--password-env", "PW",
                          store=store, env=dict(env, PW="a long password for the block"), user=user, expect=0)
                preset = store + ".preset"
                self.host("preset", "save", preset, store=store, env=env, user=user, expect=0)
                saved = snapshot(preset)
                damage(block)
                before = snapshot(block)

                shown = self.host("show", "--json", store=store, env=env, user=user, expect=0)
                self.assertEqual(len(shown.lines()), 1, shown)
                self.assertIn(block, shown.lines()[0])
                self.assertIn(reason, shown.lines()[0])
                self.assertEqual(snapshot(block), before, "show left the block as it was")

                # The settings were not read: a preset of what the command holds instead
                # would replace the good preset with settings nobody saved.
                refused = self.host("preset", "save", preset, store=store, env=env, user=user, expect=1)
                self.assertEqual(len(refused.lines()), 2, refused)
                self.assertIn(block, refused.lines()[0])
                self.assertIn("nothing was written", refused.lines()[1])
                self.assertEqual(snapshot(preset), saved, "the preset file was replaced")
                self.assertEqual(snapshot(block), before, "preset save left the block as it was")

                changed = self.host("set", "port=2222", store=store, env=env, user=user, expect=0)
                kept = glob.glob(block + ".damaged-*")
                self.assertEqual(len(kept), 1, changed)
                self.assertEqual(len(changed.lines()), 2, changed)
                self.assertIn(kept[0], changed.lines()[1])
                old = snapshot(kept[0])
                self.assertEqual((old[0], old[-1]), (before[0], before[-1]), "the old block, unchanged")
                if stat.S_ISREG(old[0]):
                    self.assertEqual(old[1], 0o600)
                with open(block, "rb") as f:
                    self.assertEqual(block_values(f.read())[0], 2222)

    def test_special_files_end_at_once_with_a_message(self):
        block = os.path.join(self.store, BLOCK)
        preset = self.scratch("special.preset")

        def fifo(path):
            os.mkfifo(path, 0o600)

        def zero_link(path):
            os.symlink("/dev/zero", path)

        def sparse(path):
            with open(path, "wb") as f:
                f.truncate(1 << 30)
            os.chmod(path, 0o600)

        cases = [
            ("a FIFO at the block", block, fifo, ["show"], 0, "FIFO"),
            ("a link to /dev/zero at the block", block, zero_link, ["show"], 0, "symbolic link"),
            ("a 1 GiB sparse block", block, sparse, ["show"], 0, "larger than"),
            ("a FIFO at the preset", preset, fifo, ["preset", "load", preset], 2, "FIFO"),
            ("a link to /dev/zero at the preset", preset, zero_link, ["preset", "load", preset], 2, "device"),
            ("a 1 GiB sparse preset", preset, sparse, ["preset", "load", preset], 2, "larger than"),
        ]
        os.makedirs(self.store, mode=0o700)
        for label, path, make, command, status, reason in cases:
            with self.subTest(label):
                make(path)
                process = self.start_host(*command)
                # A hang fails here; the bound is for a loaded machine, not a measure.
                result = self.finish_host(process, expect=status, timeout=60)
                self.assertEqual(len(result.lines()), 1, result)
                self.assertIn(path, result.lines()[0])
                self.assertIn(reason, result.lines()[0])
                os.unlink(path)
        # Nothing was read whole: the largest child stayed far below the 1 GiB it was offered.
        self.assertLess(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, 400 * 1024)

    def test_a_store_someone_else_could_have_written_is_not_used(self):
        root, env = self.nobody_area()
        other = 12345
        # Another user's settings block, pointing at their server.
        planted_store = self.scratch("planted")
        self.host("set", "server=evil.example", store=planted_store, expect=0)
        with open(os.path.join(planted_store, BLOCK), "rb") as f:
            evil = f.read()

        def plant(directory_owner, directory_mode, block_owner, block_mode):
            store = tempfile.mkdtemp(dir=root)
            with open(os.path.join(store, BLOCK), "wb") as f:
                f.write(evil)
            os.chown(os.path.join(store, BLOCK), block_owner, block_owner)
            os.chmod(os.path.join(store, BLOCK), block_mode)
            os.chown(store, directory_owner, directory_owner)
            os.chmod(store, directory_mode)
            return store

        cases = [
            ("a store directory of another user, mode 0777", (other, 0o777, other, 0o644), "another user"),
            ("a store directory of another user, mode 0755", (other, 0o755, other, 0o644), "another user"),
            ("a store directory writable by others", (NOBODY, 0o777, NOBODY, 0o600), "writable by group or others"),
            ("a store directory writable by the group", (NOBODY, 0o770, NOBODY, 0o600), "writable by group"),
            ("a block of another user", (NOBODY, 0o700, other, 0o644), "another user"),
            ("a block writable by others", (NOBODY, 0o700, NOBODY, 0o666), "writable by group or others"),
        ]
        # A file the user may read: upload checks its files before it looks at the store.
        sample = os.path.join(env["HOME"], "a.bin")
        with open(sample, "wb") as f:
            f.write(b"x")
        os.chown(sample, NOBODY, NOBODY)
        for label, layout, problem in cases:
            store = plant(*layout)
            for command in (["show", "--json"], ["set", "port=2121"], ["upload", sample]):
                with self.subTest(label, command=command[0]):
                    before, around = tree(store), sorted(os.listdir(root))
                    result = self.host(*command, store=store, env=env, user=NOBODY, expect=1)
                    self.assertEqual(result.out, "")
                    self.assertEqual(len(result.lines()), 1, result)
                    self.assertIn(problem, result.lines()[0])
                    self.assertIn(store, result.lines()[0])
                    self.assertEqual(tree(store), before, "nothing was written")
                    self.assertEqual(sorted(os.listdir(root)), around, "not even a lock file")

    def test_the_configuration_directory(self):
        root, env = self.nobody_area()
        import pwd
        try:
            account_home = pwd.getpwuid(NOBODY).pw_dir
        except KeyError:
            self.skipTest("uid %d has no account" % NOBODY)
        cases = [
            ("XDG_CONFIG_HOME absolute", {"XDG_CONFIG_HOME": "/x/config", "HOME": "/x/home"}, "/x/config"),
            ("XDG_CONFIG_HOME relative", {"XDG_CONFIG_HOME": "config", "HOME": "/x/home"}, "/x/home/.config"),
            ("HOME empty", {"XDG_CONFIG_HOME": None, "HOME": ""}, account_home + "/.config"),
            ("HOME unset", {"XDG_CONFIG_HOME": None, "HOME": None}, account_home + "/.config"),
            ("HOME relative", {"XDG_CONFIG_HOME": "", "HOME": "home"}, account_home + "/.config"),
        ]
        for label, variables, expected in cases:
            with self.subTest(label):
                command = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", HOST,
                           "--verbose", "show"]
                environment = dict(self.env, **env, FTP_POSTENCODE_PASSPHRASE="0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")
                environment.update(variables)
                environment = {k: v for k, v in environment.items() if v is not None}
                done = subprocess.run(command, capture_output=True, env=environment, timeout=120, cwd=root)
                self.results.append((done.stdout, done.stderr))
                self.assertIn(("store %s/postencode-host/store\n" % expected).encode(), done.stderr)
        # A user with no account and no HOME has no configuration directory: said, not guessed.
        environment = {k: v for k, v in self.env.items() if k not in ("HOME", "XDG_CONFIG_HOME")}
        done = subprocess.run(["setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", HOST, "show"],
                              capture_output=True, env=environment, timeout=120, cwd="/")
        self.results.append((done.stdout, done.stderr))
        self.assertEqual(done.returncode, 1, done)
        self.assertIn(b"configuration directory", done.stderr)

    def test_the_program_is_not_dumpable_while_it_holds_settings(self):
        root, env = self.nobody_area()
        process = self.start_host("set", "--password-stdin", store=os.path.join(root, "store"), env=env,
                                  user=NOBODY, stdin=True)
        proc = "/proc/%d" % process.pid
        deadline = time.monotonic() + 60
        protected = False
        while time.monotonic() < deadline and process.poll() is None and not protected:
            try:
                with open(proc + "/cmdline", "rb") as f:
                    started = f.read().split(b"\0")[0] == HOST.encode()
                # The files of a process that may not be dumped belong to root.
                protected = started and os.stat(proc + "/status").st_uid == 0
                with open(proc + "/limits") as f:
                    limits = f.read()
            except FileNotFoundError:
                break
            if not protected:
                time.sleep(0.02)
        self.assertTrue(protected, "the program stayed dumpable")
        core = [line.split()[4:6] for line in limits.splitlines() if line.startswith("Max core file size")]
        self.assertEqual(core, [["0", "0"]])
        self.finish_host(process, stdin=(self.password + "\n").encode(), expect=0)


class RaceTest(HostCase):
    def test_racing_sets_of_different_keys_both_land(self):
        self.host("set", "server=first.example", "port=21", expect=0)
        block = os.path.join(self.store, BLOCK)
        deadline = time.monotonic() + 200  # rounds are the bound; this only keeps a slow machine within its timeout
        rounds = 0
        for round in range(100):
            if time.monotonic() > deadline:
                break
            server, port = "s%d.example" % round, 1000 + round
            first = self.start_host("set", "server=" + server)
            second = self.start_host("set", "port=%d" % port)
            self.finish_host(first, expect=0)
            self.finish_host(second, expect=0)
            with open(block, "rb") as f:
                got = block_values(f.read())
            self.assertEqual((got[0], got[2]), (port, server), "round %d" % round)
            rounds += 1
        self.assertGreater(rounds, 0)


class ShowTest(HostCase):
    def test_json_is_the_fixed_image_of_the_sheet(self):
        # The sheet as the host has always seen it, byte for byte; only the hidden copies'
        # stored texts differ from run to run, and stand as a placeholder in the image.
        self.host("set", "server=srv", "port=990", "dir=in", "user=u", "retries=5", "recycle=on",
                  "--password-env", "SHOW_PASSWORD", env={"SHOW_PASSWORD": "pw"}, expect=0)
        shown = self.host("show", "--json", expect=0).out
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures",
                               "show-sheet.json"), encoding="utf-8") as f:
            image = f.read()
        self.assertEqual(re.sub(r'"value": "VwBJ[^"]*"', '"value": "<stored text>"', shown), image)

    def test_json_describes_the_sheet_with_the_password_masked(self):
        fresh = self.show()
        self.assertEqual([p["id"] for p in fresh["properties"]], VAULT_ORDER)
        self.assertEqual(fresh["properties"][9]["value"], "")

        self.start_server()
        self.configure(port=990, retries=5)
        preset = self.scratch("p.json")
        self.host("preset", "save", preset, expect=0)
        with open(preset) as f:
            stored_password = json.load(f)["properties"]["5526"]
        for verbose in ([], ["--verbose"]):
            with self.subTest(verbose=bool(verbose)):
                result = self.host(*verbose, "show", "--json", expect=0)
                view = json.loads(result.out)  # the module's own lines never reach stdout
                self.assertEqual(view["name"], "FTP")
                self.assertEqual(view["command_id"], 0x46747020)
                self.assertIsInstance(view["state"], int)
                self.assertIsInstance(view["description"], str)
                by_id = {p["id"]: p for p in view["properties"]}
                self.assertEqual([p["id"] for p in view["properties"]], VAULT_ORDER)

                for group in (34, 5518):
                    self.assertEqual(by_id[group]["kind"], "group")
                    self.assertNotIn("value", by_id[group])
                self.assertEqual(by_id[5518]["parent"], 34)
                self.assertEqual(by_id[5506]["kind"], "button")
                self.assertFalse({"value", "default", "min", "max"} & set(by_id[5506]))

                password = by_id[5504]
                self.assertEqual((password["kind"], password["value"], password["default"], password["attribute"]),
                                 ("text", "********", "", 24))
                self.assertEqual((by_id[5501]["value"], by_id[5501]["default"], by_id[5501]["min"],
                                  by_id[5501]["max"]), (990, 21, 0, 65535))
                self.assertNotIn("attribute", by_id[5501])
                self.assertEqual((by_id[5505]["value"], by_id[5505]["max"], by_id[5505]["attribute"]), (5, 20, 16))
                self.assertIs(by_id[5507]["value"], False)
                self.assertIs(by_id[5507]["default"], False)
                for copy in (5522, 5524, 5525, 5526):
                    self.assertEqual(by_id[copy]["mark"], 4)
                    self.assertNotIn("attribute", by_id[copy])
                    self.assertNotEqual(by_id[copy]["value"], "")
                # The password's stored text is masked too: all copies share one key stream,
                # so it and the server name's copy beside the clear server name would give
                # the password away.
                self.assertEqual(by_id[5526]["value"], "********")
                self.assertNotIn(stored_password, result.out)
                self.assertEqual(by_id[5500]["value"], "127.0.0.1")
                if verbose:
                    self.assertNotEqual(result.err, "", "--verbose shows the module's lines on stderr")

        text = self.host("show", expect=0)
        self.assertEqual(text.out.count('value "********"'), 2)
        self.assertNotIn(stored_password, text.out)
        self.assertIn('value "127.0.0.1"', text.out)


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
        for wrong in ([], ["fly"], ["upload"], ["preset"], ["preset", "save"], ["show", "--xml"]):
            with self.subTest(wrong=" ".join(wrong)):
                self.host(*wrong, expect=2)
        # An empty store name (an unset variable in a script) is refused, not taken for the
        # user's own store.
        refused = subprocess.run([HOST, "--store", "", "set", "port=2000"], env=self.env, capture_output=True,
                                 text=True, timeout=120)
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertIn("--store", refused.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.env["XDG_CONFIG_HOME"], "postencode-host")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
