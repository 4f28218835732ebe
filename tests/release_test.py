#!/usr/bin/env python3
"""The release as a maintainer makes it: scripts/make-release.sh over an
existing build writes the images named with version and architecture, the
host tool, SHA256SUMS and SIGNING.txt, and refuses a folder that is not
empty; and the version of the CMake project is the one that ./run.sh --help,
the tool, README.md and the top of CHANGELOG.md name.

Usage: release_test.py SOURCE_DIR BUILD_DIR WORK_DIR (BUILD_DIR built already).
"""

import os
import re
import shutil
import subprocess
import sys


def main():
    source, build, work = (os.path.realpath(p) for p in sys.argv[1:4])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    with open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8") as f:
        version = re.search(r"^project\(quvext VERSION (\S+)", f.read(), re.M).group(1)
    passed = failed = 0

    def check(condition, what, detail=""):
        nonlocal passed, failed
        if condition:
            passed += 1
            print(f"ok   {what}")
        else:
            failed += 1
            print(f"FAIL {what}" + (f": {detail}" if detail else ""))
        return condition

    def run(command, cwd=source, env=None):
        return subprocess.run(command, capture_output=True, text=True, cwd=cwd, env=env)

    out = os.path.join(work, "release")
    script = os.path.join(source, "scripts", "make-release.sh")
    env = dict(os.environ, QUVEXT_BUILD_DIR=build)
    made = run([script, out], env=env)
    if not check(made.returncode == 0, "make-release.sh succeeds", made.stdout + made.stderr):
        print(f"{passed} passed, {failed} failed")
        return 1
    tool = f"quvext-{version}-linux-{os.uname().machine}"
    images = {f"quvext-{version}-x64.efi": "quvext.efi",
              f"quvext-{version}-aa64.efi": "quvext-aa64.efi",
              f"quvext-{version}-ia32.efi": "quvext-ia32.efi"}
    want = sorted(list(images) + [tool, "SHA256SUMS", "SIGNING.txt"])
    check(sorted(os.listdir(out)) == want, "the release files", str(sorted(os.listdir(out))))
    sums = run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=out)
    check(sums.returncode == 0 and sums.stdout.count(": OK") == 5,
          "SHA256SUMS covers every other file and holds", sums.stdout + sums.stderr)
    for name, built in images.items():
        with open(os.path.join(out, name), "rb") as a, open(os.path.join(build, "efi", built),
                                                             "rb") as b:
            check(a.read() == b.read(), f"{name} is the built {built}")
    shown = run([os.path.join(out, tool), "--version"])
    check(shown.stdout == f"quvext {version}\n", f"{tool} --version", shown.stdout)
    with open(os.path.join(out, "SIGNING.txt"), encoding="utf-8") as f:
        signing = f.read()
    check(signing.startswith(f"quvext {version}, built from commit ")
          and f"--output quvext-signed.efi quvext-{version}-x64.efi" in signing
          and "build/efi/quvext.efi" not in signing,
          "SIGNING.txt names the release and signs its x64 image", signing[:400])

    again = run([script, out], env=env)
    check(again.returncode == 1 and "is not empty" in again.stderr
          and sorted(os.listdir(out)) == want, "a folder that is not empty is refused",
          again.stderr)

    helped = run([os.path.join(source, "run.sh"), "--help"])
    check(helped.returncode == 0 and f"driver {version} " in helped.stdout, "./run.sh --help",
          helped.stdout[:300])
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        check(f"quvext {version}" in f.read(), f"README.md names quvext {version}")
    with open(os.path.join(source, "CHANGELOG.md"), encoding="utf-8") as f:
        headings = re.findall(r"^## (.*)$", f.read(), re.M)
    released = [h for h in headings if re.match(r"\d", h)]
    check(released and released[0].startswith(version), "CHANGELOG.md's newest release",
          str(headings[:3]))
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
