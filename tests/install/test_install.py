#!/usr/bin/python3
"""The installed program, as a user gets it: `cmake --install` of the build tree into a
scratch prefix, and the Debian packages that cpack makes (the runtime package, the -dev
package and the debug symbols), unpacked into a scratch root and checked by lintian.
Each runs with a clean environment (env -i, no LD_LIBRARY_PATH), from a prefix it was not
installed into, and uploads to a real FTP server on 127.0.0.1.

Environment: BUILD_DIR (the build tree), CMAKE_COMMAND, CPACK_COMMAND, PROJECT_VERSION,
INSTALL_LIBDIR (the library directory under the prefix), README (the one that explains
the warnings lintian leaves), FTP_SERVER_SCRIPT.
"""

import gzip
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from hostcase import FtpServer  # noqa: E402  (one test server fixture for both suites)

BUILD = os.environ.get("BUILD_DIR", "")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
VERSION = os.environ.get("PROJECT_VERSION", "")
LIBDIR = os.environ.get("INSTALL_LIBDIR", "lib")
README = os.environ.get("README", "")
MAJOR = VERSION.split(".")[0]
CLEAN_PATH = "/usr/bin:/bin"
LIBRARIES = ("pyxbase", "tuqfoundation", "tuqproperties")
MAINTAINER = "Package Test <package-test@example.org>"


def development_files():
    """What the -dev package holds beside the headers: the unversioned links and its copyright."""
    return {"%s/lib%s.so" % (LIBDIR, library) for library in LIBRARIES} | {
        "share/doc/ftp-postencode-dev/copyright"}


def expected_files():
    """Every file and link an install puts under its prefix, headers aside."""
    files = {"bin/postencode-host",
             "share/doc/ftp-postencode/README.md",
             "share/doc/ftp-postencode/copyright",
             "share/man/man1/postencode-host.1.gz",
             "share/bash-completion/completions/postencode-host",
             "share/zsh/vendor-completions/_postencode-host",
             "share/systemd/user/postencode-host-watch@.service",
             LIBDIR + "/postencodecmds/libftp_postencode.so"}
    # The message catalogues: the program's and the module's in French and German, and the
    # module's in Linux's English (the desktop trash); the manual page in French and German.
    for language in ("fr", "de"):
        files |= {"share/locale/%s/LC_MESSAGES/%s.mo" % (language, domain)
                  for domain in ("postencode-host", "ftp-postencode")}
        files.add("share/man/%s/man1/postencode-host.1.gz" % language)
    files.add("share/locale/en/LC_MESSAGES/ftp-postencode.mo")
    for library in LIBRARIES:
        base = "%s/lib%s.so" % (LIBDIR, library)
        files |= {base + "." + MAJOR, base + "." + VERSION}
    return files | development_files()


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
        # The catalogues are found from where the program landed.
        french = self.run_clean(program, "--store", store, "show", extra={"LANG": "fr_FR.UTF-8"})
        self.assertTrue(french.stdout.startswith("FTP: Envoie un fichier"), french.stdout)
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


    def check_third_party_module(self, prefix):
        """A module of someone else's compiles against the installed headers and links
        against the host libraries by their unversioned names, which lead to the versioned
        ones."""
        source = os.path.join(self.work, "other_module.cpp")
        with open(source, "w") as f:
            f.write('#include <postencodecmds/FTP/boundary/IVPostEncodeCmd.h>\n'
                    '#include <postencodecmds/FTP/boundary/VCustomData.h>\n'
                    '#include <postencodecmds/FTP/host/TUQPropertyClasses.h>\n'
                    '#include <postencodecmds/FTP/host/StringUtils.h>\n'
                    'int main() {\n'
                    '    Marigold::UTF16String text = Marigold::StringUtils::VAsciiToUTF16("mp4");\n'
                    '    return Marigold::StringUtils::VWLen(text.c_str()) == 3 &&\n'
                    '        Marigold::kPostEncodeFileKindOutput == 1 ? 0 : 1;\n'
                    '}\n')
        program = os.path.join(self.work, "other_module")
        # The libraries of a sanitizer build need its runtime, which a plain program lacks:
        # the link is checked, not run.
        done = subprocess.run(["c++", "-std=c++20", "-I", os.path.join(prefix, "include"), source, "-o", program,
                               "-L", os.path.join(prefix, LIBDIR), "-ltuqfoundation", "-lpyxbase",
                               "-Wl,--unresolved-symbols=ignore-in-shared-libs"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        needed = subprocess.run(["readelf", "-d", program], capture_output=True, text=True, check=True).stdout
        for library in ("tuqfoundation", "pyxbase"):
            self.assertIn("[lib%s.so.%s]" % (library, MAJOR), needed)


class InstallTreeTest(InstalledCase):
    def test_installed_tree_works_from_any_prefix(self):
        prefix = os.path.join(self.work, "prefix")
        done = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        files = installed_files(prefix)
        headers = {f for f in files if f.startswith("include/")}
        self.assertEqual(files - headers, expected_files())
        # The watch folder's unit runs the program of the prefix it was installed to.
        with open(os.path.join(prefix, "share/systemd/user/postencode-host-watch@.service")) as f:
            self.assertIn("\nExecStart=%s/bin/postencode-host watch %%f\n" % prefix, f.read())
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

    def test_zsh_finds_the_completion_of_a_home_install_by_the_readme_line(self):
        prefix = os.path.join(self.home, ".local")
        subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], capture_output=True, check=True)
        with open(README) as f:
            line = re.search(r"^fpath=\(~/\.local/\S+ \$fpath\)$", f.read(), re.MULTILINE).group(0)
        script = "%s; autoload -Uz compinit && compinit -u -D; print -r -- ${_comps[postencode-host]}" % line
        # Without it zsh does not look there (unless a package put the completion where it does).
        system_wide = os.path.exists("/usr/share/zsh/vendor-completions/_postencode-host")
        cases = [("without the line", "compinit -u -D; print -r -- ${_comps[postencode-host]}",
                  "_postencode-host" if system_wide else ""),
                 ("with the README's line", script, "_postencode-host")]
        for label, commands, expected in cases:
            with self.subTest(label):
                found = self.run_clean("/usr/bin/zsh", "-f", "-c", "autoload -Uz compinit; " + commands)
                self.assertEqual(found.stdout.strip(), expected)

    def test_installed_headers_build_a_third_party_module(self):
        prefix = os.path.join(self.work, "prefix")
        subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], capture_output=True, check=True)
        self.check_third_party_module(prefix)


def elf_files(root):
    """Every ELF file under root (links aside), by its path from root."""
    found = []
    for name in sorted(installed_files(root)):
        path = os.path.join(root, name)
        if not os.path.islink(path):
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    found.append(name)
    return found


def sections(path):
    done = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, check=True)
    return set(re.findall(r"\] (\.\S+)", done.stdout))


def build_id(path):
    done = subprocess.run(["readelf", "-n", path], capture_output=True, text=True, check=True)
    return re.search(r"Build ID: ([0-9a-f]+)", done.stdout).group(1)


class PackageTest(InstalledCase):
    def cpack(self, output, maintainer):
        return subprocess.run([CPACK, "-G", "DEB", "-B", output, "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                               "-D", "CPACK_DEBIAN_PACKAGE_MAINTAINER=" + maintainer],
                              capture_output=True, text=True, cwd=BUILD)

    def test_no_package_without_a_maintainer(self):
        for number, maintainer in enumerate(["", "ftp-postencode developers <ftp-postencode@localhost>",
                                             "Jane Doe", "<jane@example.org>", "Jane Doe <jane>"]):
            with self.subTest(maintainer=maintainer):
                output = os.path.join(self.work, "package-%d" % number)
                done = self.cpack(output, maintainer)
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertIn("-DFTP_PACKAGE_MAINTAINER=", done.stdout + done.stderr)
                made = [name for _, _, names in os.walk(output) for name in names if name.endswith((".deb", ".ddeb"))]
                self.assertEqual(made, [])

    def test_debian_packages(self):
        output = os.path.join(self.work, "package")
        done = self.cpack(output, MAINTAINER)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        runtime, development, symbols = (os.path.join(output, "%s_%s_amd64.%s" % (name, VERSION, kind)) for name, kind in
                                         (("ftp-postencode", "deb"), ("ftp-postencode-dev", "deb"),
                                          ("ftp-postencode-dbgsym", "ddeb")))
        self.assertEqual(sorted(name for name in os.listdir(output) if name.endswith((".deb", ".ddeb"))),
                         sorted(os.path.basename(p) for p in (runtime, development, symbols)))

        def field(package, name):
            return subprocess.run(["dpkg-deb", "-f", package, name], capture_output=True, text=True,
                                  check=True).stdout.strip()

        for package, name in ((runtime, "ftp-postencode"), (development, "ftp-postencode-dev"),
                              (symbols, "ftp-postencode-dbgsym")):
            self.assertEqual((field(package, "Package"), field(package, "Version"), field(package, "Maintainer")),
                             (name, VERSION, MAINTAINER))
        # A summary of each package's own, and a description within 80 columns.
        descriptions = {package: field(package, "Description").splitlines() for package in (runtime, development)}
        self.assertEqual(descriptions[runtime][0], "upload a media encoder's output files to an FTP server")
        self.assertEqual(descriptions[development][0], "headers for hosts and modules that work with ftp-postencode")
        for lines in descriptions.values():
            self.assertGreater(len(lines), 2)
            self.assertLessEqual(max(len(line) for line in lines), 80, lines)
        depends = [d.split()[0] for d in field(runtime, "Depends").split(", ")]
        for needed in ("libc6", "libcurl4", "libnettle8", "libglib2.0-0", "libstdc++6"):
            self.assertIn(needed, depends)
        self.assertEqual(field(development, "Depends"), "ftp-postencode (= %s)" % VERSION)
        self.assertEqual(field(symbols, "Depends"), "ftp-postencode (= %s)" % VERSION)

        # The library cache comes from dpkg's trigger; no maintainer script calls ldconfig.
        control = os.path.join(self.work, "control")
        subprocess.run(["dpkg-deb", "-e", runtime, control], check=True)
        with open(os.path.join(control, "triggers")) as f:
            self.assertEqual(f.read(), "activate-noawait ldconfig\n")
        self.assertFalse({"postinst", "postrm", "preinst", "prerm"} & set(os.listdir(control)))

        roots = {}
        for package in (runtime, development, symbols):
            roots[package] = os.path.join(self.work, "root-" + os.path.basename(package))
            subprocess.run(["dpkg-deb", "-x", package, roots[package]], check=True)
        files = installed_files(os.path.join(roots[runtime], "usr"))
        with open(os.path.join(roots[runtime], "usr/share/systemd/user/postencode-host-watch@.service")) as f:
            self.assertIn("\nExecStart=/usr/bin/postencode-host watch %f\n", f.read())
        dev_files = installed_files(os.path.join(roots[development], "usr"))
        print("\n%s installs:\n%s" % (os.path.basename(runtime), "\n".join("  /usr/" + f for f in sorted(files))))
        print("%s installs:\n%s" % (os.path.basename(development),
                                     "\n".join("  /usr/" + f for f in sorted(dev_files))))
        print("Depends: " + field(runtime, "Depends"))
        changelogs = {"share/doc/ftp-postencode/changelog.gz", "share/doc/ftp-postencode-dev/changelog.gz"}
        self.assertEqual(files, (expected_files() - development_files()) | {"share/doc/ftp-postencode/changelog.gz"})
        headers = {f for f in dev_files if f.startswith("include/")}
        self.assertTrue(headers)
        self.assertEqual(dev_files - headers, development_files() | {"share/doc/ftp-postencode-dev/changelog.gz"})
        for package, root in roots.items():
            self.assertEqual({f.split("/")[0] for f in installed_files(root)}, {"usr"}, package)

        # Each changelog is Debian's format, of this version, by the maintainer.
        for name in changelogs:
            path = os.path.join(roots[development if "-dev" in name else runtime], "usr", name)
            parsed = [subprocess.run(["dpkg-parsechangelog", "-l", path, "-S", key], capture_output=True, text=True,
                                     check=True).stdout.strip() for key in ("Source", "Version", "Maintainer")]
            self.assertEqual(parsed, ["ftp-postencode", VERSION, MAINTAINER], name)

        # The manual page is the build's, compressed.
        with gzip.open(os.path.join(roots[runtime], "usr/share/man/man1/postencode-host.1.gz")) as packed, \
                open(os.path.join(BUILD, "docs", "postencode-host.1"), "rb") as built:
            self.assertEqual(packed.read(), built.read())

        # Stripped binaries; the debug symbols of each, by its build id, in the .ddeb.
        binaries = elf_files(os.path.join(roots[runtime], "usr"))
        self.assertEqual(len(binaries), 5, binaries)
        for name in binaries:
            path = os.path.join(roots[runtime], "usr", name)
            self.assertFalse({".debug_info", ".symtab"} & sections(path), name)
            identifier = build_id(path)
            debug = os.path.join(roots[symbols], "usr/lib/debug/.build-id", identifier[:2], identifier[2:] + ".debug")
            self.assertTrue(os.path.isfile(debug), "no debug symbols for %s" % name)
            self.assertIn(".debug_info", sections(debug), name)

        # lintian: no error, and each warning it still gives is explained in the README.
        checked = subprocess.run(["lintian", "--tag-display-limit", "0", runtime, development, symbols],
                                 capture_output=True, text=True, timeout=240)
        print("lintian:\n" + checked.stdout + checked.stderr)
        tags = re.findall(r"^([EW]): [^:]+: (\S+)", checked.stdout, re.MULTILINE)
        self.assertEqual([tag for kind, tag in tags if kind == "E"], [])
        with open(README) as f:
            readme = f.read()
        for kind, tag in tags:
            self.assertTrue(re.search(r"^- `%s[ `]" % re.escape(tag), readme, re.MULTILINE),
                            "lintian warns %s and the README does not say why" % tag)

        # Unpacked side by side, the program runs, and a module of someone else's builds
        # against the -dev package's headers.
        both = os.path.join(self.work, "root")
        for package in (runtime, development):
            subprocess.run(["dpkg-deb", "-x", package, both], check=True)
        self.check_runs(os.path.join(both, "usr"))
        self.check_third_party_module(os.path.join(both, "usr"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
