#!/usr/bin/env python3
"""Sums up a ctest run per group: test_summary.py BUILD_DIR CTEST_OUTPUT.

Groups are the tests' CTest LABELS (a test may count in several); tests
without a label count under "other". A test counts as failed unless ctest
says it passed or was skipped. ctest's own closing line ("N% tests
passed, ...") is repeated last.
"""

import re
import subprocess
import sys

RESULT = re.compile(r"Test\s+#\d+: (\S+) \.*\s*(?:\*+)?([A-Za-z][A-Za-z ]*?)\s+[\d.]+ sec")


def tests_with_label(build, label):
    out = subprocess.run(["ctest", "--test-dir", build, "-N", "-L", f"^{re.escape(label)}$"],
                         capture_output=True, text=True).stdout
    return set(re.findall(r"^\s*Test\s+#\d+: (\S+)\s*$", out, re.M))


def main():
    build, log = sys.argv[1], sys.argv[2]
    text = open(log, encoding="utf-8", errors="replace").read()
    results = {name: outcome for name, outcome in RESULT.findall(text)}
    out = subprocess.run(["ctest", "--test-dir", build, "--print-labels"], capture_output=True,
                         text=True).stdout
    labels = [line.strip() for line in out.splitlines()
              if line.startswith("  ") and line.strip()]
    groups = {label: tests_with_label(build, label) for label in labels}
    labelled = set().union(*groups.values()) if groups else set()
    groups["other"] = set(results) - labelled

    print("\nSummary by group:")
    for label, names in groups.items():
        ran = sorted(n for n in names if n in results)
        if not ran:
            continue
        passed = [n for n in ran if results[n] == "Passed"]
        skipped = [n for n in ran if results[n] in ("Skipped", "Disabled")]
        failed = [n for n in ran if n not in passed and n not in skipped]
        line = f"  {label:<14} {len(passed):5d} passed"
        if skipped:
            line += f", {len(skipped)} skipped"
        if failed:
            shown = ", ".join(failed[:5]) + (", ..." if len(failed) > 5 else "")
            line += f", {len(failed)} failed: {shown}"
        print(line)
    closing = [l for l in text.splitlines() if re.match(r"\d+% tests passed", l)]
    if closing:
        print(closing[-1])


if __name__ == "__main__":
    main()
