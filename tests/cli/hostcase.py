"""What the end-to-end tests of postencode-host share (the test_*.py scripts beside this
module): HostCase, the test case that runs the built program as a separate process, and
the FTP servers it runs against (FtpServer: tests/fixtures/ftp_server.py on pyftpdlib;
Vsftpd: Debian's vsftpd over TLS). Each test has a store, a configuration, a temporary
directory and a trash of its own under a scratch directory.

After every test the clear password is looked for, in UTF-8 and in UTF-16LE, in every
captured standard output and standard error and in every file under the scratch
directory (stores, presets, key file, temporary files, the server's log and root).

Environment: POSTENCODE_HOST (the program), FTP_SERVER_SCRIPT (the server),
FTP_CERTIFICATE_SCRIPT (the test CA), and optionally ASAN_OPTIONS, which is passed on to
the program.
"""

import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import tempfile
import sys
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
# The seconds in a result or summary line: measured, so never compared; a result line's
# seconds and the file's rate.
SECONDS = r"\d+\.\d s"
TIMING = SECONDS + r"  \d+(\.\d)? [KMG]?i?B/s"
VAULT_ORDER = [34, 5518, 5500, 5522, 5501, 5502, 5524, 5503, 5525, 5504, 5526, 5505, 5507, 5506]
NOBODY = 65534
BLOCK = "46747020.block"
PRESET_KEYS = {"5501", "5505", "5507", "5522", "5524", "5525", "5526"}
SEALED_MEMBERS = {"format", "salt", "keycheck", "nonce", "sealed"}
PASSPHRASE = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"
OTHER_PASSPHRASE = "11111111-2222-3333-4444-555555555555"
OLD_FORMAT_NOTICE = ("postencode-host: preset load: %s is an unprotected preset of an older format, which anyone "
                     "who holds it can read and change; it was loaded, and preset save writes the protected form")


def rc4(key, data):
    box = list(range(256))
    j = 0
    for i in range(256):
        j = (j + box[i] + key[i % len(key)]) % 256
        box[i], box[j] = box[j], box[i]
    out, i, j = bytearray(), 0, 0
    for byte in data:
        i = (i + 1) % 256
        j = (j + box[i]) % 256
        box[i], box[j] = box[j], box[i]
        out.append(byte ^ box[(box[i] + box[j]) % 256])
    return bytes(out)


def key_bytes(passphrase):
    """The 36 bytes the module's cipher key is hashed from: 18 characters as UTF-16LE."""
    return passphrase[:18].encode("utf-16-le")


def stored_text(clear, passphrase):
    """The module's stored form of a text, made here as a holder of the passphrase would."""
    import base64
    import hashlib
    if not clear:
        return base64.b64encode(b"\0").decode()
    cipher = rc4(hashlib.md5(key_bytes(passphrase)).digest(), clear.encode("utf-16-le"))
    return base64.b64encode("WIN1.0".encode("utf-16-le") + cipher + b"\0").decode()


def old_key_check(passphrase):
    import hashlib
    return hashlib.md5(b"ftp-postencode key check 1" + key_bytes(passphrase)).hexdigest()


def old_format_preset(passphrase, server, directory, user, password, port, retries=0, recycle=False, check=True):
    """A preset as presets were written before they were sealed: the stored copies in the clear."""
    document = {"format": 1, "properties": {
        "5501": port, "5505": retries, "5507": recycle, "5522": stored_text(server, passphrase),
        "5524": stored_text(directory, passphrase), "5525": stored_text(user, passphrase),
        "5526": stored_text(password, passphrase)}}
    if check:
        document["keycheck"] = old_key_check(passphrase)
    return document


class Result:
    def __init__(self, args, code, out, err):
        self.args, self.code, self.out, self.err = args, code, out, err

    def lines(self):
        return [line for line in self.err.splitlines() if line]

    def __repr__(self):
        return "postencode-host %s -> %d\nstdout: %r\nstderr: %r" % (" ".join(self.args), self.code, self.out, self.err)


class FtpServer:
    """One pyftpdlib server for one test, ended by its process id."""

    def __init__(self, work, user, password, tls=None, certificate=None, port=0):
        """port: the port of 127.0.0.1 to listen on, for a server started again where one
        that ended listened (0: one the system picks)."""
        self.root = os.path.join(work, "ftp-root")
        self.log = os.path.join(work, "ftp.log")
        self.control = os.path.join(work, "ftp-control.json")
        os.makedirs(os.path.join(self.root, "incoming"), exist_ok=True)
        self.switch()
        self.process = subprocess.Popen(
            [PYTHON, SERVER_SCRIPT, "--root", self.root, "--user", user, "--password", password,
             "--log", self.log, "--control", self.control, "--auth-delay", "0", "--port", str(port)]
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
        # The program speaks the user's language: the tests hear English unless they ask.
        for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_NUMERIC"):
            self.env.pop(name, None)
        self.env["LANG"] = "C.UTF-8"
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
        # One line of what it changed, never the password.
        self.assertRegex(result.out, r"^set: (changed|nothing changed)[^\n]*\n$", result)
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


class Vsftpd:
    """Debian's vsftpd for one test, as scripts/test-servers.sh unpacked it: anonymous
    uploads into up/ (folders too), every command logged; with a certificate, TLS required
    for the login and every data connection, data connections required to resume the
    control connection's TLS session (require_ssl_reuse); max_per_ip limits the connections
    from one address (0: no limit). It runs as root (the anonymous login
    chroots) and ends by its process id. The anonymous user is the base system's daemon
    account, whose home exists (vsftpd changes into it before its chroot): no account of
    the server's own is made."""

    def __init__(self, work, certificate=None, implicit=False, max_per_ip=0):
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
                    "connect_from_port_20=NO", "dirmessage_enable=NO", "anon_mkdir_write_enable=YES",
                    "max_per_ip=%d" % max_per_ip]
                    + (["ssl_enable=YES", "allow_anon_ssl=YES", "force_anon_logins_ssl=YES",
                        "force_anon_data_ssl=YES", "require_ssl_reuse=YES", "ssl_ciphers=HIGH",
                        "implicit_ssl=%s" % ("YES" if implicit else "NO"),
                        "rsa_cert_file=" + certificate, "rsa_private_key_file=" + certificate]
                       if certificate else ["ssl_enable=NO"])
                    + ["xferlog_enable=YES", "xferlog_std_format=NO", "log_ftp_protocol=YES",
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
