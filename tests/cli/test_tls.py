#!/usr/bin/python3
"""postencode-host over TLS: ftpes:// and ftps:// against the FTP test server with a test
CA made for the test, and against vsftpd, which requires every data connection to resume
the control connection's TLS session.
"""

import json
import os
import subprocess
import unittest

from hostcase import (CERTIFICATE_SCRIPT, CONNECT_FAILURE, PASSPHRASE, VERIFIED, HostCase, Vsftpd,
                      old_format_preset)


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
        self.env["FTP_POSTENCODE_PASSPHRASE"] = PASSPHRASE
        server = self.start_server()
        self.configure()
        malformed = ("the server name must be a host alone, optionally after ftp://, ftpes:// or ftps:// (no path, "
                     "user or port; the port is a setting of its own)")
        unknown = "the server name names a scheme that is not supported (ftp://, ftpes:// and ftps:// are)"
        cases = [
            ("ftpes://127.0.0.1/incoming", malformed, 12005),
            ("ftp://127.0.0.1/path", malformed, 12005),
            ("ftpes://uploader@127.0.0.1", malformed, 12005),
            ("ftpes://127.0.0.1:%d" % server.port, malformed, 12005),
            ("sftp://127.0.0.1", unknown, 12006),
        ]
        for name, cause, code in cases:
            with self.subTest(name):
                # set refuses it in the words that test would use, and keeps what was set.
                before = self.store_bytes()
                refused = self.host("set", "server=" + name, expect=2)
                self.assertEqual(refused.lines(), ["postencode-host: set: server: " + cause])
                self.assertEqual(self.store_bytes(), before)
                # Set another way (a preset's copy, which set never reads), the module refuses it
                # before anything is sent.
                preset = self.scratch("server.preset")
                with open(preset, "w") as f:
                    json.dump(old_format_preset(PASSPHRASE, name, "incoming", self.user, self.password,
                                                server.port), f)
                self.host("preset", "load", preset, expect=0)
                result = self.host("test", env=self.trusted, expect=1)
                self.assertEqual(result.lines(), [CONNECT_FAILURE, "postencode-host: %s (errorcode:%d)" % (cause, code)])
                self.configure()
        self.assertEqual(server.connections(), 0)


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


if __name__ == "__main__":
    unittest.main(verbosity=2)
