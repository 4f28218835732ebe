#!/usr/bin/env python3
"""Checks that the driver's calls run one way: each layer folder includes the
headers of its own layer and the layers below only, and calls no function
defined in a layer above it. Exits 1 and names each offence otherwise.

usage: check_layers.py [SOURCE_ROOT]"""
import pathlib
import re
import sys

# Bottom up: a layer may use itself and the layers before it.
LAYERS = ["base", "overlay", "cache", "ext", "journal", "dir", "file", "driver"]
RANK = {name: index for index, name in enumerate(LAYERS)}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# A definition at the start of a line: a return type, the name, a parameter
# list, then the body (an EFIAPI or calling-convention attribute may stand in
# between). Prototypes end with ';' instead.
DEFINITION = re.compile(r"^[A-Za-z_][^;{}()\n]*?\b((?:Ext|gExt)\w+)\s*\([^;{]*?\)\s*\{", re.M | re.S)
GLOBAL = re.compile(r"^(?:extern\s+)?[A-Z_][\w\s\*]*?\b(gExt\w+)\s*(?:=|;|\[)", re.M)
IDENTIFIER = re.compile(r"\b((?:Ext|gExt)\w+)\b")
STATIC = re.compile(r"^static\b[^;{]*?\b(Ext\w+)\s*\(", re.M)


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    return re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    files = {}
    for layer in LAYERS:
        for path in sorted((root / layer).glob("*.[ch]*")):
            files[path] = (layer, path.read_text())

    # Where each shared function and global is defined.
    owner = {}
    for path, (layer, text) in files.items():
        if path.suffix != ".cpp":
            continue
        code = strip_comments(text)
        statics = set(STATIC.findall(code))
        for name in DEFINITION.findall(code) + GLOBAL.findall(code):
            if name not in statics:
                owner.setdefault(name, layer)

    problems = []
    for path, (layer, text) in files.items():
        rel = path.relative_to(root)
        for target in INCLUDE.findall(text):
            head = target.split("/")[0]
            if target == "quvext_driver.h":
                problems.append(f"{rel}: includes {target}, the header for code outside the driver")
            elif "/" in target and head in RANK and RANK[head] > RANK[layer]:
                problems.append(f"{rel}: includes {target}, a layer above {layer}/")
            elif "/" in target and head not in RANK:
                problems.append(f"{rel}: includes {target}, which is no layer's header")
        code = strip_comments(text)
        local = set(STATIC.findall(code))
        for name in sorted(set(IDENTIFIER.findall(code)) - local):
            home = owner.get(name)
            if home is not None and RANK[home] > RANK[layer]:
                problems.append(f"{rel}: uses {name}, defined in {home}/ above {layer}/")
        # A layer's header declares what its own folder defines.
        if path.name == f"{layer}.h":
            for name in sorted(set(re.findall(r"\b((?:Ext|gExt)\w+)\s*[\(;]", code))):
                home = owner.get(name)
                if home is not None and home != layer:
                    problems.append(f"{rel}: declares {name}, which {home}/ defines")

    for problem in problems:
        print(problem)
    print(f"layers: {len(files)} files in {len(LAYERS)} layers, "
          f"{len(owner)} shared names, {len(problems)} upward uses")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
