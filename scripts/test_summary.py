#!/usr/bin/python3
"""Reads the JUnit file of one ctest run and prints, for scripts/test.sh:
  line 1: "<passed> <failed> <skipped>"
  then "skipped <test>: <reason>" and "failed <test>" lines, each failed line followed by
  up to six "why <line>" lines (the test's own first failure lines: a CI log shows only the
  summary, so the summary says what went wrong), and keeps the output of each failed test in <failed-folder>/<suite>.<test>.txt.

  test_summary.py SUITE JUNIT FAILED_FOLDER
  test_summary.py --passed JUNIT     only "passed <test>" lines, one for each test that passed
"""

import os
import re
import sys
import xml.etree.ElementTree as ElementTree


def skip_reason(output):
    """GoogleTest prints "<file>:<line>: Skipped" and the reason on the next line; what the
    test printed afterwards (the cipher's diagnostic lines, say) is not part of it."""
    lines = output.splitlines()
    for number, line in enumerate(lines):
        if line.endswith(": Skipped"):
            for following in lines[number + 1:]:
                if following.startswith("[  SKIPPED ]"):
                    break
                if following.strip():
                    return following.strip()
            return "no reason given"
    match = re.search(r"skipped '([^']*)'", output)  # Python's unittest
    return match.group(1) if match else "no reason given"


def failure_lines(output, most=6):
    """The lines a failure printed first: GoogleTest's "<file>:<line>: Failure" with what
    follows it, a C++ exception, or else the output's last lines."""
    lines = [line.rstrip() for line in output.splitlines() if line.strip()]
    for number, line in enumerate(lines):
        if line.endswith(": Failure") or "C++ exception" in line or line.startswith("Traceback") \
                or line.startswith("FAIL:") or line.startswith("ERROR:"):
            return lines[number:number + most]
    return lines[-most:]


def main():
    if sys.argv[1] == "--passed":
        for case in ElementTree.parse(sys.argv[2]).getroot().iter("testcase"):
            if case.get("status") == "run":
                print("passed %s" % case.get("name"))
        return
    suite, junit, failed_folder = sys.argv[1:4]
    passed, failed, skipped, notes = 0, 0, 0, []
    for case in ElementTree.parse(junit).getroot().iter("testcase"):
        name = case.get("name")
        output = case.findtext("system-out") or ""
        status = case.get("status")
        if status == "run":
            passed += 1
        elif status == "disabled":
            skipped += 1
            notes.append("skipped %s: disabled in its CMakeLists" % name)
        elif status == "notrun" and case.find("skipped") is not None and \
                case.find("skipped").get("message", "").startswith("SKIP_"):
            # The test said it skipped (GoogleTest's skip line, or the skip exit status);
            # a test that could not start at all is a failure below.
            skipped += 1
            notes.append("skipped %s: %s" % (name, skip_reason(output)))
        else:
            failed += 1
            notes.append("failed %s" % name)
            notes.extend("why " + line[:300] for line in failure_lines(output))
            os.makedirs(failed_folder, exist_ok=True)
            safe = re.sub(r"[^A-Za-z0-9_.-]", "_", name)
            with open(os.path.join(failed_folder, "%s.%s.txt" % (suite, safe)), "w") as f:
                f.write(output)
    print(passed, failed, skipped)
    for note in notes:
        print(note)


if __name__ == "__main__":
    main()
