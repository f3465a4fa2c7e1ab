#!/usr/bin/python3
"""The message catalogues under po/: their templates, made from the sources, and the check
that every catalogue translates each text of its template and keeps none that is gone.

  scripts/catalogues.py pot DIR    writes DIR/postencode-host.pot (the host's lines, found by
                                   xgettext in reference-host/cli/), DIR/ftp-postencode.pot
                                   (the module's texts, from its one table of keys,
                                   MediaIO/postencodecmds/FTP/command/VTextKeys.h) and
                                   DIR/man.pot (the paragraphs of the manual page,
                                   docs/postencode-host.1.in, as po4a splits them)
  scripts/catalogues.py update     brings every po/DOMAIN/LANG.po up to date with the
                                   sources: new texts come in untranslated (or marked fuzzy
                                   beside a translation of a text like them), texts that are
                                   gone leave
  scripts/catalogues.py check      fails, naming each entry, when a catalogue lacks a text
                                   of the sources, leaves one untranslated or fuzzy, keeps
                                   one the sources no longer have, or drops or adds a
                                   {name} of the text in its translation

Every catalogue but en.po translates every text. en.po holds only the texts whose wording
this platform (Linux) says otherwise than the module's English; its other entries stay empty.
"""

import os
import re
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PO = os.path.join(TOP, "po")
UPDATE = "scripts/catalogues.py update"

# The host's lines are marked where they are written (reference-host/cli/Translate.h).
HOST_KEYWORDS = ["--keyword=VTr", "--keyword=VTrN:1,2", "--keyword=VTrC:1c,2", "--keyword=VMark"]
# Each module text is FTP_KEY("NAME", "English"): the name is the entry's context.
MODULE_KEYWORDS = ["--keyword=FTP_KEY:1c,2"]
MODULE_TABLE = "MediaIO/postencodecmds/FTP/command/VTextKeys.h"
# The manual page's paragraphs, headings and examples, each an entry, as po4a reads roff.
MANUAL_PAGE = "docs/postencode-host.1.in"


def host_sources():
    sources = []
    for folder, _, files in os.walk(os.path.join(TOP, "reference-host", "cli")):
        sources += [os.path.relpath(os.path.join(folder, f), TOP) for f in files if f.endswith((".cpp", ".h"))]
    return sorted(sources)


def domains():
    """Each domain: its template's name, the xgettext keywords and the files it reads."""
    return {
        "postencode-host": (HOST_KEYWORDS, host_sources()),
        "ftp-postencode": (MODULE_KEYWORDS, [MODULE_TABLE]),
        "man": (None, [MANUAL_PAGE]),
    }


def make_page_template(path):
    """The manual page's template: po4a's, without its header and with the page's name alone
    in each location, so that moving a paragraph changes no catalogue."""
    with tempfile.TemporaryDirectory() as directory:
        made = os.path.join(directory, "man.pot")
        subprocess.run(["po4a-updatepo", "--format", "man", "--master", MANUAL_PAGE, "--master-charset", "UTF-8",
                        "--po", made, "--wrap-po", "no"], cwd=TOP, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(made, encoding="utf-8") as file:
            blocks = re.split(r"\n\s*\n", file.read().strip("\n"))
    entries = [re.sub(r"(?m)^(#: \S+):\d+$", r"\1", block) for block in blocks if not block.startswith("# SOME")]
    with open(path, "w", encoding="utf-8") as file:
        file.write("\n\n".join(entries) + "\n")


def make_templates(directory):
    os.makedirs(directory, exist_ok=True)
    for domain, (keywords, sources) in domains().items():
        if keywords is None:
            make_page_template(os.path.join(directory, domain + ".pot"))
            continue
        # No header: the catalogues keep their own, so that an update changes only entries.
        # Locations name the file alone, so that moving a line changes no catalogue.
        subprocess.run(["xgettext", "--language=C++", "--from-code=UTF-8", "--keyword=", *keywords,
                        "--add-comments=TRANSLATORS:", "--omit-header", "--no-wrap", "--sort-output",
                        "--add-location=file", "--force-po", "-o", os.path.join(directory, domain + ".pot"),
                        *sources], cwd=TOP, check=True)


def catalogues():
    """(domain, language, path) of every catalogue under po/."""
    found = []
    for domain in sorted(domains()):
        folder = os.path.join(PO, domain)
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if name.endswith(".po"):
                found.append((domain, name[:-3], os.path.join(folder, name)))
    return found


def unquote(text):
    return re.sub(r'\\(.)', lambda m: {"n": "\n", "t": "\t", '"': '"', "\\": "\\"}.get(m.group(1), m.group(1)), text)


def parse_po(path):
    """The entries of a .po or .pot file, as msgmerge and xgettext write them (an entry a
    block, blocks apart by an empty line): dicts with context, msgid, plural, strings
    (msgstr or msgstr[N] by N), flags, references and obsolete."""
    with open(path, encoding="utf-8") as file:
        blocks = re.split(r"\n\s*\n", file.read())
    entries = []
    for block in blocks:
        entry = {"context": None, "msgid": None, "plural": None, "strings": {}, "flags": set(),
                 "references": [], "obsolete": False}
        field = None
        for raw in block.splitlines():
            line = raw
            if line.startswith("#~"):
                entry["obsolete"] = True
                line = line[2:].lstrip()
            if line.startswith("#,"):
                entry["flags"] |= {f.strip() for f in line[2:].split(",")}
            elif line.startswith("#:"):
                entry["references"] += line[2:].split()
            elif line.startswith("#") or not line.strip():
                pass
            elif line.startswith('"') and line.endswith('"') and field is not None:
                value = unquote(line[1:-1])
                if isinstance(field, int):
                    entry["strings"][field] += value
                else:
                    entry[field] += value
            else:
                match = re.match(r'(msgctxt|msgid_plural|msgid|msgstr)(?:\[(\d+)\])?\s+"(.*)"$', line)
                if not match:
                    raise SystemExit("%s: cannot read the line %r" % (path, raw))
                keyword, index, value = match.group(1), match.group(2), unquote(match.group(3))
                field = {"msgctxt": "context", "msgid": "msgid", "msgid_plural": "plural"}.get(keyword)
                if field is None:
                    field = int(index or 0)
                    entry["strings"][field] = value
                else:
                    entry[field] = value
        if entry["msgid"] is not None:
            entries.append(entry)
    return entries


def names(text):
    return sorted(re.findall(r"\{[a-z_]+\}", text))


def shown(entry):
    text = 'msgid "%s"' % entry["msgid"].replace("\n", "\\n")
    if entry["context"] is not None:
        text = 'msgctxt "%s" ' % entry["context"] + text
    return text


def check(directory):
    problems = []
    for domain, language, path in catalogues():
        template = {(e["context"], e["msgid"]): e for e in parse_po(os.path.join(directory, domain + ".pot"))}
        entries = parse_po(path)
        header = next((e for e in entries if e["msgid"] == "" and e["context"] is None), None)
        forms = 2
        if header is not None:
            match = re.search(r"nplurals=(\d+)", header["strings"].get(0, ""))
            forms = int(match.group(1)) if match else 2
        relative = os.path.relpath(path, TOP)
        complete = language != "en"
        held = {}
        for entry in entries:
            key = (entry["context"], entry["msgid"])
            if key == (None, ""):
                continue
            if entry["obsolete"] or key not in template:
                problems.append("%s: keeps %s, which the sources no longer have" % (relative, shown(entry)))
                continue
            held[key] = entry
        for key, wanted in template.items():
            where = " (%s)" % ", ".join(wanted["references"]) if wanted["references"] else ""
            entry = held.get(key)
            if entry is None:
                problems.append("%s: lacks %s%s" % (relative, shown(wanted), where))
                continue
            strings = [entry["strings"].get(i, "") for i in range(forms if wanted["plural"] is not None else 1)]
            if "fuzzy" in entry["flags"]:
                problems.append("%s: %s is marked fuzzy: check its translation and remove the mark%s"
                                % (relative, shown(wanted), where))
            elif not any(strings):
                if complete:
                    problems.append("%s: does not translate %s%s" % (relative, shown(wanted), where))
            elif not all(strings):
                problems.append("%s: %s lacks a plural form%s" % (relative, shown(wanted), where))
            else:
                for text in strings:
                    if names(text) != names(wanted["msgid"] if wanted["plural"] is None else wanted["plural"]) \
                            and names(text) != names(wanted["msgid"]):
                        problems.append("%s: the translation of %s has the values %s, the text %s%s"
                                        % (relative, shown(wanted), " ".join(names(text)) or "none",
                                           " ".join(names(wanted["msgid"])) or "none", where))
    return problems


def update():
    with tempfile.TemporaryDirectory() as directory:
        make_templates(directory)
        for domain, _, path in catalogues():
            template = os.path.join(directory, domain + ".pot")
            # The manual page's entries keep the page's order, which a translator reads it in.
            order = [] if domain == "man" else ["--sort-output"]
            subprocess.run(["msgmerge", "--quiet", "--update", "--backup=off", "--no-wrap", *order, path, template],
                           check=True)
            # What the sources no longer have leaves the catalogue.
            subprocess.run(["msgattrib", "--no-obsolete", "--no-wrap", *order, "-o", path, path], check=True)
            print("updated %s" % os.path.relpath(path, TOP))


def main(arguments):
    if arguments[:1] == ["pot"] and len(arguments) == 2:
        make_templates(arguments[1])
        return 0
    if arguments == ["update"]:
        update()
        return 0
    if arguments == ["check"]:
        with tempfile.TemporaryDirectory() as directory:
            make_templates(directory)
            problems = check(directory)
        if not problems:
            print("catalogues: every catalogue translates every text of the sources")
            return 0
        for problem in problems:
            print(problem)
        print("catalogues: %d entries to mend. Run %s, which brings every catalogue under po/ up to date "
              "with the sources, then translate each entry it leaves empty or marks fuzzy in the "
              "French (fr.po) and German (de.po) catalogues (en.po: only where Linux says it otherwise)"
              % (len(problems), UPDATE))
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
