#!/usr/bin/env python3
"""Builds the three driver images twice, from two copies of the sources in two
build folders, at two times, with another time zone and locale, and checks
that they come out byte for byte the same, that neither holds a path of the
build, and that each names its release ("quvext 1.0.0").

Usage: reproducible_images.py SOURCE_DIR WORK_DIR. WORK_DIR is emptied first.
"""

import os
import re
import shutil
import subprocess
import sys

IMAGES = ["quvext.efi", "quvext-aa64.efi", "quvext-ia32.efi"]
TARGETS = ["quvext_efi", "quvext_efi_aa64", "quvext_efi_ia32"]


def project_version(source):
    """The version in the CMake project line of SOURCE/CMakeLists.txt."""
    with open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r"^project\(quvext VERSION (\S+)", f.read(), re.M)
    return match.group(1)


def build_images(source, build, env):
    """Configures BUILD from SOURCE and builds only the images, one job at a
    time (ctest runs other tests beside this one). Returns their bytes."""
    for command in (["cmake", "-S", source, "-B", build, "-G", "Ninja",
                     "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DQUVEXT_SANITIZE=OFF"],
                    ["cmake", "--build", build, "-j1", "--target"] + TARGETS):
        run = subprocess.run(command, env=env, cwd=build if os.path.isdir(build) else None,
                             capture_output=True, text=True)
        if run.returncode != 0:
            sys.stdout.write(run.stdout + run.stderr)
            raise SystemExit(f"FAIL {' '.join(command)}")
    images = {}
    for name in IMAGES:
        with open(os.path.join(build, "efi", name), "rb") as f:
            images[name] = f.read()
    return images


def skipped(source, name, work):
    """Whether the top-level NAME of SOURCE stays out of the copy: git's files,
    build folders (by name or holding a CMake cache) and the folder of WORK."""
    path = os.path.join(source, name)
    return (name.startswith((".git", "build"))
            or os.path.exists(os.path.join(path, "CMakeCache.txt"))
            or work == path or work.startswith(path + os.sep))


def differences(first, second):
    """Offsets of the first few bytes that differ, and the sizes if they do."""
    if len(first) != len(second):
        return f"sizes {len(first)} and {len(second)}"
    offsets = [i for i in range(len(first)) if first[i] != second[i]]
    shown = ", ".join(f"{i:#x}" for i in offsets[:8])
    return f"{len(offsets)} bytes differ, at {shown}" + (", ..." if len(offsets) > 8 else "")


def main():
    source = os.path.realpath(sys.argv[1])
    work = os.path.realpath(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    # The second build runs from a copy of the sources at another path, in a
    # build folder of another name and depth, with another time zone and locale.
    copy = os.path.join(work, "second", "another checkout", "quvext")
    shutil.copytree(source, copy, symlinks=True, ignore=lambda folder, names: [
        n for n in names if n == "__pycache__" or (folder == source and skipped(source, n, work))])
    builds = [(source, os.path.join(work, "first"), dict(os.environ)),
              (copy, os.path.join(work, "second", "out", "images"),
               dict(os.environ, TZ="Pacific/Kiritimati", LC_ALL="C", LANG="C"))]
    for _, build, env in builds:
        env.pop("SOURCE_DATE_EPOCH", None)
        os.makedirs(build, exist_ok=True)
    results = [build_images(src, build, env) for src, build, env in builds]

    version = project_version(source).encode()
    paths = [source, copy] + [build for _, build, _ in builds]
    passed = failed = 0

    def check(condition, what, detail=""):
        nonlocal passed, failed
        if condition:
            passed += 1
            print(f"ok   {what}")
        else:
            failed += 1
            print(f"FAIL {what}" + (f": {detail}" if detail else ""))

    for name in IMAGES:
        first, second = results[0][name], results[1][name]
        check(first == second, f"{name}: the same bytes from both builds",
              differences(first, second))
        # A path may hide in the image as UTF-8 or as UTF-16 (debug records).
        found = [path for path in paths for image in (first, second)
                 if path.encode() in image or path.encode("utf-16-le") in image]
        check(not found, f"{name}: no path of the sources or the build", ", ".join(found))
        check(b".cpp" not in first and b".h\0" not in first, f"{name}: no source file names")
        check(b"quvext " + version + b"\0" in first, f"{name}: names quvext {version.decode()}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
