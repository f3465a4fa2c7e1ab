#!/usr/bin/python3
"""The manual page and the shell completion against the program they describe: the page
renders without warnings and names every command and option the program's help lists;
bash's completion function, called as bash calls it, offers the commands, the options and
the keys of `set`; the zsh completion parses.

Environment: POSTENCODE_HOST (the program), MANUAL_PAGE (the page as installed),
BASH_COMPLETION, ZSH_COMPLETION (the completion files).
"""

import os
import re
import shutil
import subprocess
import unittest

HOST = os.environ.get("POSTENCODE_HOST", "")
MANUAL = os.environ.get("MANUAL_PAGE", "")
BASH_COMPLETION = os.environ.get("BASH_COMPLETION", "")
ZSH_COMPLETION = os.environ.get("ZSH_COMPLETION", "")
HELP_PATHS = [[], ["show"], ["set"], ["test"], ["upload"], ["preset"], ["preset", "save"], ["preset", "load"]]


def help_sections(*path):
    """{section heading: [first word of each entry]} of `postencode-host PATH... --help`."""
    text = subprocess.run([HOST] + list(path) + ["--help"], capture_output=True, text=True, check=True).stdout
    sections, heading = {}, None
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Za-z ]*:$", line):
            heading = line[:-1]
            sections[heading] = []
        elif heading and re.match(r"^  \S", line):
            sections[heading].append(line.split()[0])
        elif not line.startswith(" "):
            heading = None
    return sections


def help_options(*path):
    return [name for entry in help_sections(*path).get("Options", []) for name in entry.split(",")]


class ManualTest(unittest.TestCase):
    def render(self):
        environment = dict(os.environ, MANWIDTH="200", LC_ALL="C", MAN_KEEP_FORMATTING="")
        return subprocess.run(["man", "--warnings", "-l", MANUAL], capture_output=True, text=True, env=environment,
                              timeout=60)

    def test_renders_without_warnings(self):
        done = self.render()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "", "man --warnings found problems")
        name = subprocess.run(["lexgrog", MANUAL], capture_output=True, text=True)
        self.assertEqual(name.returncode, 0, name.stdout + name.stderr)
        self.assertIn('"postencode-host - ', name.stdout)

    def test_names_every_command_option_key_and_status(self):
        page = self.render().stdout
        sections = [line for line in page.splitlines() if re.match(r"^[A-Z][A-Z ]+$", line)]
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "EXIT STATUS", "ENVIRONMENT",
                        "FILES", "DIAGNOSTICS"):
            self.assertIn(section, sections)
        for path in HELP_PATHS:
            sections_of = help_sections(*path)
            for command in sections_of.get("Subcommands", []):
                self.assertRegex(page, r"\b%s\b" % " ".join(path + [command]), "command missing")
            for option in help_options(*path):
                if option not in ("-h",):
                    self.assertIn(option, page, "option of %r missing" % " ".join(path))
        for key in help_sections("set")["Keys"]:
            self.assertIn(key.split("=")[0] + "=", page)
        for word in ("FTP_POSTENCODE_PASSPHRASE", "XDG_CONFIG_HOME", "passphrase", "store", "0xC0160001"):
            self.assertIn(word, page)
        exit_status = page.split("EXIT STATUS", 1)[1].split("ENVIRONMENT", 1)[0]
        for status in ("0", "1", "2", "3"):
            self.assertRegex(exit_status, r"(?m)^\s+%s\s" % status)


class CompletionTest(unittest.TestCase):
    def complete(self, *typed):
        """Candidates for the last word, calling the function as bash's completion does: the
        words split where bash splits them (at spaces and at "="), COMP_LINE and COMP_POINT."""
        words = [HOST] + list(typed)
        line = HOST
        for word in typed:
            line += word if word == "=" or line.endswith("=") else " " + word
        script = ('source "$1"; shift; COMP_LINE=$1; COMP_POINT=${#1}; shift; COMP_WORDS=("$@"); '
                  'COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _postencode_host; printf "%s\\n" "${COMPREPLY[@]}"')
        done = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "complete", BASH_COMPLETION, line]
                              + words, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.stderr, "")
        return sorted(filter(None, done.stdout.splitlines()))

    def test_bash_offers_commands_options_and_keys(self):
        keys = sorted(key.split("=")[0] + "=" for key in help_sections("set")["Keys"])
        self.assertIn("server=", keys)
        cases = [
            ("commands", [""], sorted(help_sections()["Subcommands"])),
            ("a command by its start", ["up"], ["upload"]),
            ("global options", ["--"], sorted(o for o in help_options() if o.startswith("--"))),
            ("preset actions", ["--store", "/tmp/s", "preset", ""], ["load", "save"]),
            ("set keys", ["set", ""], keys),
            ("a key by its start", ["set", "port=1", "ser"], ["server="]),
            ("set options", ["set", "--password-"], ["--password-env", "--password-stdin"]),
            ("trash values after the key", ["set", "recycle", "="], ["=off", "=on"]),
            ("a trash value by its start", ["set", "recycle", "=", "of"], ["off"]),
            ("no keys for a value", ["set", "server", "="], []),
            ("show options", ["show", "--j"], ["--json"]),
        ]
        for label, typed, expected in cases:
            with self.subTest(label):
                self.assertEqual(self.complete(*typed), expected, typed)

    def test_bash_offers_files_and_variables_where_an_option_takes_them(self):
        folder = os.path.join(os.environ.get("TMPDIR", "/tmp"), "completion-%d" % os.getpid())
        os.makedirs(os.path.join(folder, "store-dir"))
        self.addCleanup(shutil.rmtree, folder, True)
        open(os.path.join(folder, "episode.mp4"), "w").close()
        base = folder + "/"
        self.assertEqual(self.complete("upload", base + "ep"), [base + "episode.mp4"])
        self.assertEqual(self.complete("--store", base + "s"), [base + "store-dir"])
        self.assertEqual(self.complete("set", "--password-env", "PAT"), ["PATH"])

    def test_zsh_completion_parses(self):
        zsh = shutil.which("zsh")
        self.assertIsNotNone(zsh, "zsh is missing (scripts/setup.sh installs it)")
        done = subprocess.run([zsh, "-n", ZSH_COMPLETION], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(ZSH_COMPLETION) as f:
            self.assertEqual(f.readline().strip(), "#compdef postencode-host")


if __name__ == "__main__":
    unittest.main(verbosity=2)
