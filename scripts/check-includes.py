#!/usr/bin/env python3
"""Checks that the product's libraries depend on each other only downwards.

Reads the libraries and executables of src/ from their CMakeLists.txt (sources and tollvane_* links) and fails when
- a library links one that is not below it in the layer order,
- a library below the windows reaches the desktop target (Qt, X11),
- a product target links a test-only target,
- a file includes a header of a library that its own library does not link (directly or through others),
- a file or a link outside the desktop target reaches Qt or X11 directly.

A header belongs to the library that compiles the source of the same name (or a `<header>_<part>` source, or the
source whose name the header extends: winsys_detail.h goes with winsys.cpp); a header with no such source belongs
to the lowest library of its folder.

Usage: check-includes.py [SOURCE_ROOT]   (the repository; default: the parent of this script's folder)
"""

import pathlib
import re
import sys

# Lower numbers sit lower; a library may link only libraries with a smaller number.
LAYERS = {
    "tollvane_platform_base": 0,
    "tollvane_platform_network": 1,
    "tollvane_platform_media": 1,
    "tollvane_platform_desktop": 1,
    "tollvane_core_base": 2,
    "tollvane_core": 3,
    "tollvane_audio": 4,
    "tollvane_contacts": 4,
    "tollvane_calling": 5,
    "tollvane_ui": 6,
    "tollvane_roles": 7,
    "secure-tollvane": 8,
}
DESKTOP = "tollvane_platform_desktop"
FIRST_DESKTOP_LAYER = LAYERS["tollvane_ui"]
# Build tools that run during the build sit beside the library of their folder and link nothing of ours.
TOOLS = {"tollvane-header-bitmap-maker"}

COMMAND = re.compile(r"\b(add_library|add_executable|target_link_libraries)\s*\(([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+/[A-Za-z0-9_]+\.h)"')
TOOLKIT_INCLUDE = re.compile(r"^\s*#\s*include\s+<(Q[A-Za-z]+|Qt[A-Za-z]*/|X11/)")
TOOLKIT_LINK = re.compile(r"^(Qt[0-9]*::|PkgConfig::X11)")


def is_testing(target):
    return target.endswith("_testing")


def read_targets(src):
    sources, links, toolkit = {}, {}, {}
    for cmake in sorted(src.rglob("CMakeLists.txt")):
        text = re.sub(r"#[^\n]*", "", cmake.read_text())
        for command, body in COMMAND.findall(text):
            words = body.split()
            if not words:
                continue
            name, rest = words[0], words[1:]
            if command == "target_link_libraries":
                links.setdefault(name, set()).update(w for w in rest if w.startswith("tollvane_"))
                toolkit.setdefault(name, set()).update(w for w in rest if TOOLKIT_LINK.match(w))
            else:
                files = [w for w in rest if w.endswith(".cpp")]
                sources[name] = [cmake.parent / f for f in files]
                links.setdefault(name, set())
    return sources, links, toolkit


def may_use_toolkit(target):
    return target == DESKTOP or is_testing(target)


def closure(target, links):
    seen, todo = set(), [target]
    while todo:
        for dep in links.get(todo.pop(), ()):
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def header_owners(src, sources):
    owner_of_source = {path.resolve(): target for target, files in sources.items() for path in files}
    owners = {}
    for header in sorted(src.glob("*/*.h")):
        folder, stem = header.parent, header.stem
        candidates = sorted(p for p in owner_of_source if p.parent == folder.resolve())
        exact = [p for p in candidates if p.stem == stem]
        parts = [p for p in candidates if p.stem.startswith(stem + "_")]
        extended = sorted((p for p in candidates if stem.startswith(p.stem + "_")), key=lambda p: -len(p.stem))
        match = (exact or parts or extended or [None])[0]
        if match is not None:
            owners[header.resolve()] = owner_of_source[match]
            continue
        in_folder = {owner_of_source[p] for p in candidates if not is_testing(owner_of_source[p])}
        if in_folder:
            owners[header.resolve()] = min(in_folder, key=lambda t: (LAYERS.get(t, 99), t))
    return owners


def check(root):
    src = root / "src"
    sources, links, toolkit = read_targets(src)
    owners = header_owners(src, sources)
    problems = []

    for target in sorted(sources):
        if target in TOOLS or is_testing(target):
            continue
        if target not in LAYERS:
            problems.append(f"{target}: not in the layer order of scripts/check-includes.py")
            continue
        for dep in sorted(links[target]):
            if is_testing(dep):
                problems.append(f"{target} links the test-only target {dep}")
            elif LAYERS.get(dep, 99) >= LAYERS[target]:
                problems.append(f"{target} links {dep}, which is not below it")
        if LAYERS[target] < FIRST_DESKTOP_LAYER and DESKTOP in closure(target, links):
            problems.append(f"{target} reaches {DESKTOP}; only the windows and above may")
        if not may_use_toolkit(target):
            for word in sorted(toolkit.get(target, ())):
                problems.append(f"{target} links {word}; only {DESKTOP} reaches Qt and X11")

    files = {path.resolve(): target for target, paths in sources.items() for path in paths}
    files.update(owners)
    for path, target in sorted(files.items()):
        if target in TOOLS:
            continue
        allowed = closure(target, links) | {target}
        where = path.relative_to(root.resolve())
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            if not may_use_toolkit(target) and TOOLKIT_INCLUDE.match(line):
                problems.append(f"{where}:{number}: includes {line.split('<', 1)[1].rstrip('>').strip()}; "
                                f"only {DESKTOP} reaches Qt and X11")
                continue
            found = INCLUDE.match(line)
            if not found:
                continue
            header = (src / found.group(1)).resolve()
            owner = owners.get(header)
            if owner is None or owner in allowed:
                continue
            problems.append(f"{where}:{number}: includes {found.group(1)} of {owner}, which {target} does not link")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} dependency(ies) point up or sideways")
        return 1
    print("every include and link points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
