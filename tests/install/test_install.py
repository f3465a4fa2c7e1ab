#!/usr/bin/python3
"""The installed program, as a user gets it: `cmake --install` of the build tree into a
scratch prefix, and the Debian package that cpack makes, unpacked into a scratch root.
Each runs with a clean environment (env -i, no LD_LIBRARY_PATH), from a prefix it was not
installed into, and uploads to a real FTP server on 127.0.0.1.

Environment: BUILD_DIR (the build tree), CMAKE_COMMAND, CPACK_COMMAND, PROJECT_VERSION,
INSTALL_LIBDIR (the library directory under the prefix), FTP_SERVER_SCRIPT.
"""

import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from test_cli import FtpServer  # noqa: E402  (one test server fixture for both suites)

BUILD = os.environ.get("BUILD_DIR", "")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
VERSION = os.environ.get("PROJECT_VERSION", "")
LIBDIR = os.environ.get("INSTALL_LIBDIR", "lib")
MAJOR = VERSION.split(".")[0]
CLEAN_PATH = "/usr/bin:/bin"


def expected_files():
    """Every file and link an install puts under its prefix, headers aside."""
    files = {"bin/postencode-host",
             "share/doc/ftp-postencode/README.md",
             "share/man/man1/postencode-host.1",
             "share/bash-completion/completions/postencode-host",
             "share/zsh/vendor-completions/_postencode-host",
             LIBDIR + "/postencodecmds/libftp_postencode.so"}
    for library in ("pyxbase", "tuqfoundation", "tuqproperties"):
        base = "%s/lib%s.so" % (LIBDIR, library)
        files |= {base, base + "." + MAJOR, base + "." + VERSION}
    return files


def installed_files(prefix):
    found = set()
    for top, _, names in os.walk(prefix):
        for name in names:
            found.add(os.path.relpath(os.path.join(top, name), prefix))
    return found


def dynamic_section(path):
    done = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True)
    entries = {}
    for line in done.stdout.splitlines():
        if "(RUNPATH)" in line or "(RPATH)" in line or "(SONAME)" in line:
            kind = line.split("(")[1].split(")")[0]
            entries.setdefault(kind, []).append(line.split("[", 1)[1].rstrip("]"))
    return entries


class InstalledCase(unittest.TestCase):
    def setUp(self):
        if not BUILD or not os.path.isdir(BUILD):
            self.fail("BUILD_DIR does not name the build tree: %r" % BUILD)
        self.work = tempfile.mkdtemp(prefix="postencode-install-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home, mode=0o700)

    def run_clean(self, program, *args, extra=None, expect=0):
        """The program with nothing of this process's environment: env -i."""
        environment = ["PATH=" + CLEAN_PATH, "HOME=" + self.home] + ["%s=%s" % kv for kv in (extra or {}).items()]
        done = subprocess.run(["/usr/bin/env", "-i"] + environment + [program] + list(args),
                              capture_output=True, text=True, timeout=120)
        self.assertNotIn("Sanitizer", done.stderr)
        self.assertEqual(done.returncode, expect, "%s %s\nstdout: %s\nstderr: %s"
                         % (program, " ".join(args), done.stdout, done.stderr))
        return done

    def check_runs(self, prefix, upload=False):
        program = os.path.join(prefix, "bin", "postencode-host")
        version = self.run_clean(program, "--version")
        self.assertEqual(version.stdout.strip(), "postencode-host " + VERSION)
        store = os.path.join(self.work, "store")
        shown = self.run_clean(program, "--store", store, "show")
        self.assertTrue(shown.stdout.startswith("FTP:"), shown.stdout)
        if not upload:
            return
        password = "pw-" + secrets.token_hex(8)
        server = FtpServer(self.work, "uploader", password)
        self.addCleanup(server.stop)
        secret = {"FTP_TEST_PASSWORD": password}
        self.run_clean(program, "--store", store, "set", "server=127.0.0.1", "port=%d" % server.port,
                       "dir=incoming", "user=uploader", "retries=0", "--password-env", "FTP_TEST_PASSWORD",
                       extra=secret)
        self.run_clean(program, "--store", store, "test")
        payload = os.path.join(self.work, "episode.bin")
        with open(payload, "wb") as f:
            f.write(os.urandom(300000))
        self.run_clean(program, "--store", store, "upload", payload)
        with open(payload, "rb") as sent, open(os.path.join(server.root, "incoming", "episode.bin"), "rb") as got:
            self.assertEqual(sent.read(), got.read(), "the uploaded file differs")


class InstallTreeTest(InstalledCase):
    def test_installed_tree_works_from_any_prefix(self):
        prefix = os.path.join(self.work, "prefix")
        done = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        files = installed_files(prefix)
        headers = {f for f in files if f.startswith("include/")}
        self.assertEqual(files - headers, expected_files())
        for header in headers:
            self.assertRegex(header, r"^include/postencodecmds/FTP/(host|boundary)/((posix|windows)/)?[A-Za-z0-9]+\.h$")

        # Run paths relative to the file itself, never into the build tree; versioned names.
        for name in sorted(files):
            path = os.path.join(prefix, name)
            if os.path.islink(path) or name.startswith(("include/", "share/")):
                continue
            entries = dynamic_section(path)
            for runpath in entries.get("RUNPATH", []) + entries.get("RPATH", []):
                for part in runpath.split(":"):
                    self.assertTrue(part.startswith("$ORIGIN"), "%s has the run path %s" % (name, runpath))
            if "/lib" in "/" + name and ".so." in name:
                soname = entries.get("SONAME", [""])[0]
                self.assertTrue(soname.endswith(".so." + MAJOR), "%s has the soname %r" % (name, soname))

        # Moved elsewhere after the install, it still finds its libraries and its module.
        moved = os.path.join(self.work, "moved", "usr")
        os.makedirs(os.path.dirname(moved))
        os.rename(prefix, moved)
        self.check_runs(moved, upload=True)

    def test_installed_headers_build_a_third_party_module(self):
        prefix = os.path.join(self.work, "prefix")
        subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], capture_output=True, check=True)
        source = os.path.join(self.work, "other_module.cpp")
        with open(source, "w") as f:
            f.write('#include <postencodecmds/FTP/boundary/IVPostEncodeCmd.h>\n'
                    '#include <postencodecmds/FTP/boundary/VCustomData.h>\n'
                    '#include <postencodecmds/FTP/host/TUQPropertyClasses.h>\n'
                    '#include <postencodecmds/FTP/host/StringUtils.h>\n'
                    'int main() { return Marigold::kPostEncodeFileKindOutput == 1 ? 0 : 1; }\n')
        done = subprocess.run(["c++", "-std=c++20", "-fsyntax-only", "-I", os.path.join(prefix, "include"), source],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)


class PackageTest(InstalledCase):
    def test_debian_package(self):
        output = os.path.join(self.work, "package")
        done = subprocess.run([CPACK, "-G", "DEB", "-B", output, "--config", os.path.join(BUILD, "CPackConfig.cmake")],
                              capture_output=True, text=True, cwd=BUILD)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        packages = [name for name in os.listdir(output) if name.endswith(".deb")]
        self.assertEqual(len(packages), 1, packages)
        package = os.path.join(output, packages[0])

        def field(name):
            return subprocess.run(["dpkg-deb", "-f", package, name], capture_output=True, text=True,
                                  check=True).stdout.strip()

        self.assertEqual(field("Package"), "ftp-postencode")
        self.assertEqual(field("Version"), VERSION)
        depends = [d.split()[0] for d in field("Depends").split(", ")]
        for needed in ("libc6", "libcurl4", "libnettle8", "libglib2.0-0", "libstdc++6"):
            self.assertIn(needed, depends)

        root = os.path.join(self.work, "root")
        subprocess.run(["dpkg-deb", "-x", package, root], check=True)
        files = installed_files(os.path.join(root, "usr"))
        print("\n%s installs:\n%s" % (packages[0], "\n".join("  /usr/" + f for f in sorted(files))))
        print("Depends: " + field("Depends"))
        self.assertEqual({f for f in files if not f.startswith("include/")}, expected_files())
        self.assertEqual(installed_files(root), {"usr/" + f for f in files}, "a file outside /usr")
        self.check_runs(os.path.join(root, "usr"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
