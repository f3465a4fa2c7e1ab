#!/usr/bin/python3
"""The manual page and the shell completion against the program they describe: the page
renders without warnings and names every command and option the program's help lists;
bash's completion function, called as bash calls it, offers the commands, the options and
the keys of `set`; zsh, interactive in a pseudo-terminal, completes them on a Tab.

The page in French and German renders as cleanly, found by man -L as an install has it, with
its headings in the language and every command, option and key there too.

Environment: POSTENCODE_HOST (the program), MANUAL_PAGE (the page as installed),
MANUAL_PATH (a manual path that holds the translated pages, LANG/man1/), BASH_COMPLETION,
ZSH_COMPLETION (the completion files).
"""

import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import time
import unittest

HOST = os.environ.get("POSTENCODE_HOST", "")
MANUAL = os.environ.get("MANUAL_PAGE", "")
MANUAL_PATH = os.environ.get("MANUAL_PATH", "")
BASH_COMPLETION = os.environ.get("BASH_COMPLETION", "")
ZSH_COMPLETION = os.environ.get("ZSH_COMPLETION", "")
HELP_PATHS = [[], ["show"], ["set"], ["test"], ["upload"], ["preset"], ["preset", "save"], ["preset", "load"], ["watch"]]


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


def shortest_unique_prefixes(words):
    """{word: the shortest start of it that no other of the words shares}."""
    found = {}
    for word in words:
        for length in range(1, len(word) + 1):
            if not any(other != word and other.startswith(word[:length]) for other in words):
                found[word] = word[:length]
                break
    return found


class InteractiveZsh:
    """zsh -f -i in a pseudo-terminal with the completion on its fpath. Ctrl-X, bound to a
    widget of the test's own, writes the edited line to a file and clears it, so that what
    a Tab made of the line is read back without parsing the terminal's output."""

    def __init__(self, zsh, completion_dir, program_dir, work):
        self.line_file = os.path.join(work, "line")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            environment = {"PATH": program_dir + ":/usr/bin:/bin", "HOME": work, "ZDOTDIR": work, "TERM": "dumb"}
            os.execve(zsh, ["zsh", "-f", "-i"], environment)
        self.type("PS1='> '; fpath=(%s $fpath); autoload -Uz compinit; compinit -u -D; "
                  "capture() { print -r -- \"$BUFFER\" >| %s; BUFFER=; zle accept-line }; "
                  "zle -N capture; bindkey '^X' capture\n" % (completion_dir, self.line_file))

    def type(self, text):
        os.write(self.fd, text.encode())
        self.drain()

    def drain(self):
        while select.select([self.fd], [], [], 0.05)[0]:
            try:
                if not os.read(self.fd, 65536):
                    return
            except OSError:
                return

    def complete(self, typed):
        """The line after typing `typed` and a Tab."""
        if os.path.exists(self.line_file):
            os.unlink(self.line_file)
        self.type(typed + "\t\x18")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            self.drain()
            if os.path.exists(self.line_file) and os.path.getsize(self.line_file):
                with open(self.line_file) as f:
                    return f.read().rstrip("\n")
            time.sleep(0.05)
        return None

    def close(self):
        try:
            self.type("exit\n")
        finally:
            for _ in range(200):
                if os.waitpid(self.pid, os.WNOHANG)[0]:
                    break
                time.sleep(0.05)
            else:
                os.kill(self.pid, 9)
                os.waitpid(self.pid, 0)
            os.close(self.fd)


def headings(page):
    """The headings of the entries of OPTIONS and COMMANDS, each with its spaces made
    single: a heading is indented by 7 and its text by 14, on the heading's line when the
    heading is short enough, else on the next."""
    found, section = [], None
    lines = page.splitlines() + [""]
    for line, after in zip(lines, lines[1:]):
        if re.match(r"^[A-Z][A-Z ]+$", line):
            section = line
        elif section not in ("OPTIONS", "COMMANDS") or not re.match(r"^ {7}\S", line):
            continue
        elif re.match(r"^ {7}\S{1,5}  +$", line[:14]) and line[14:15].strip():
            found.append(line[:14].strip())
        elif re.match(r"^ {14}\S", after):
            found.append(" ".join(line.split()))
    return found


class ManualTest(unittest.TestCase):
    def render(self, width=200):
        environment = dict(os.environ, MANWIDTH=str(width), LC_ALL="C", MAN_KEEP_FORMATTING="")
        return subprocess.run(["man", "--warnings", "-l", MANUAL], capture_output=True, text=True, env=environment,
                              timeout=60)

    def test_renders_cleanly_at_80_columns(self):
        # On a terminal of 80 columns: no warning, no line wider, and every heading whole on
        # its line, as on a wide one (a long heading that wraps runs into its text).
        done = self.render(80)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        wide = [line for line in done.stdout.splitlines() if len(line) > 80]
        self.assertEqual(wide, [])
        self.assertEqual(headings(done.stdout), headings(self.render().stdout))
        self.assertIn("set [KEY=VALUE...] [PASSWORD-OPTION]", headings(done.stdout))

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


class TranslatedManualTest(unittest.TestCase):
    # Each language, its page's title line and the headings it must have.
    LANGUAGES = [
        ("fr", "Commandes de l'utilisateur", ["NOM", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDES",
                                              "SORTIE JSON", "LIVRAISON", "CODE DE RETOUR", "ENVIRONNEMENT",
                                              "FICHIERS", "DIAGNOSTICS", "EXEMPLES", "VOIR AUSSI"]),
        ("de", "Benutzerbefehle", ["NAME", "ÜBERSICHT", "BESCHREIBUNG", "OPTIONEN", "BEFEHLE", "JSON-AUSGABE",
                                   "ZUSTELLUNG", "EXIT-STATUS", "UMGEBUNGSVARIABLEN", "DATEIEN", "DIAGNOSE",
                                   "BEISPIELE", "SIEHE AUCH"]),
    ]

    def render(self, language, width):
        environment = dict(os.environ, MANPATH=MANUAL_PATH, MANWIDTH=str(width), LC_ALL="C.UTF-8",
                           MAN_KEEP_FORMATTING="")
        return subprocess.run(["man", "--warnings", "-L", language, "postencode-host"], capture_output=True,
                              text=True, env=environment, timeout=60)

    def test_each_language_renders_cleanly_with_every_command_option_and_key(self):
        for language, title, wanted in self.LANGUAGES:
            with self.subTest(language):
                done = self.render(language, 80)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                lines = done.stdout.splitlines()
                self.assertIn(title, lines[0])
                self.assertEqual([line for line in lines if len(line) > 80], [])
                found = [line for line in lines if re.match(r"^[A-ZÄÖÜ][A-ZÄÖÜ -]+$", line)]
                self.assertEqual(found, wanted)
                page = self.render(language, 200).stdout
                for path in HELP_PATHS:
                    for command in help_sections(*path).get("Subcommands", []):
                        self.assertRegex(page, r"\b%s\b" % " ".join(path + [command]), "command missing")
                    for option in help_options(*path):
                        if option not in ("-h",):
                            self.assertIn(option, page, "option of %r missing" % " ".join(path))
                for key in help_sections("set")["Keys"]:
                    self.assertIn(key.split("=")[0] + "=", page)
                name = subprocess.run(["lexgrog", os.path.join(MANUAL_PATH, language, "man1", "postencode-host.1.gz")],
                                      capture_output=True, text=True)
                self.assertEqual(name.returncode, 0, name.stdout + name.stderr)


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
            ("a delivery setting's values after the key", ["set", "publish", "="], ["=direct", "=rename"]),
            ("a delivery value by its start", ["set", "existing", "=", "sk"], ["skip-same"]),
            ("no words for a number", ["set", "retry-wait", "="], []),
            ("show options", ["show", "--j"], ["--json"]),
            ("upload options", ["upload", "--p"], ["--port", "--progress-interval"]),
            ("no files for a remote folder", ["upload", "--dir", ""], []),
            ("no files for an interval", ["upload", "--progress-interval", ""], []),
            ("watch options", ["watch", "--"], sorted(o for o in help_options("watch") if o.startswith("--"))),
            ("a watch option by its start", ["watch", "/tmp/out", "--re"], ["--recursive"]),
            ("no files for a glob", ["watch", "--ignore", ""], []),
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
        self.assertEqual(self.complete("watch", base), [base + "store-dir"])
        self.assertEqual(self.complete("set", "--password-env", "PAT"), ["PATH"])

    def test_zsh_completes_in_a_terminal(self):
        zsh = shutil.which("zsh")
        self.assertIsNotNone(zsh, "zsh is missing (scripts/setup.sh installs it)")
        work = tempfile.mkdtemp(prefix="completion-zsh-")
        self.addCleanup(shutil.rmtree, work, True)
        shell = InteractiveZsh(zsh, os.path.dirname(ZSH_COMPLETION), os.path.dirname(HOST), work)
        self.addCleanup(shell.close)
        # The program by its name, as a user types it: zsh finds it on PATH.
        cases = [("%s" % prefix, "%s " % command)
                 for command, prefix in shortest_unique_prefixes(help_sections()["Subcommands"]).items()]
        keys = [key.split("=")[0] + "=" for key in help_sections("set")["Keys"]]
        cases += [("set %s" % prefix, "set %s" % key) for key, prefix in shortest_unique_prefixes(keys).items()]
        cases += [("set recycle=of", "set recycle=off "), ("set publish=ren", "set publish=rename "),
                  ("set verify=di", "set verify=digest "), ("set --password-s", "set --password-stdin "),
                  ("preset l", "preset load "), ("show --j", "show --json "), ("--verb", "--verbose "),
                  ("watch --rec", "watch --recursive "), ("watch --on", "watch --once ")]
        for typed, expected in cases:
            with self.subTest(typed):
                self.assertEqual(shell.complete("postencode-host " + typed), "postencode-host " + expected)

    def test_zsh_completion_parses(self):
        zsh = shutil.which("zsh")
        self.assertIsNotNone(zsh, "zsh is missing (scripts/setup.sh installs it)")
        done = subprocess.run([zsh, "-n", ZSH_COMPLETION], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(ZSH_COMPLETION) as f:
            self.assertEqual(f.readline().strip(), "#compdef postencode-host")


if __name__ == "__main__":
    unittest.main(verbosity=2)
