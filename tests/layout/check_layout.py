#!/usr/bin/env python3
"""Checks the source tree's layout rules; prints each broken rule and exits 1.

- The feature folders of src/ (a toolkit's subfolder counts as its feature)
  include one another without a circle; so do the parts of src/speech/.
- Only src/app/ composes: no other folder includes from it.
- The decoding code (src/speech/recognizer/) is included only from itself:
  the app cannot reach a speech engine.
- No folder of src/ holds more than a quarter of the source lines in files
  of its own level.
- With the built app given, its dynamic dependencies name no speech engine.

Usage: check_layout.py SRC_DIR [APP_BINARY]
"""

import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".h", ".cpp", ".c", ".in", ".js")
ENGINES = re.compile(r"pocketsphinx|sphinxbase|sherpa|onnxruntime")


def sources(src):
    for folder, _, files in os.walk(src):
        for name in files:
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, src), path


def includes(src):
    """(file relative to src, included path) for every quoted include."""
    for rel, path in sources(src):
        with open(path, encoding="utf-8") as f:
            for target in INCLUDE.findall(f.read()):
                yield rel, target


def cycle(edges):
    """One circle in the graph as a list of nodes, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def speech_part(path):
    parts = path.split("/")
    if parts[0] != "speech":
        return None
    return parts[1] if len(parts) > 2 else "speech"


def check(src, app):
    problems = []
    pairs = [(rel, target) for rel, target in includes(src) if "/" in target]

    features = {}
    speech = {}
    for rel, target in pairs:
        source_feature, target_feature = rel.split("/")[0], target.split("/")[0]
        if not os.path.isdir(os.path.join(src, target_feature)):
            continue
        if source_feature != target_feature:
            features.setdefault(source_feature, set()).add(target_feature)
            if target_feature == "app":
                problems.append(f"{rel} includes {target}: only app/ composes, nothing includes it")
        source_part, target_part = speech_part(rel), speech_part(target)
        if source_part and target_part and source_part != target_part:
            speech.setdefault(source_part, set()).add(target_part)
        if target.startswith("speech/recognizer/") and not rel.startswith("speech/recognizer/"):
            problems.append(f"{rel} includes {target}: the decoding code runs only in the recogniser program")

    for name, graph in (("feature folders", features), ("parts of speech/", speech)):
        found = cycle(graph)
        if found:
            problems.append(f"a circle between {name}: {' -> '.join(found)}")

    lines_at = {}
    for rel, path in sources(src):
        with open(path, encoding="utf-8") as f:
            count = sum(1 for _ in f)
        folder = os.path.dirname(rel)
        lines_at[folder] = lines_at.get(folder, 0) + count
    total = sum(lines_at.values())
    for folder, count in sorted(lines_at.items()):
        if count * 4 > total:
            problems.append(f"src/{folder}/ holds {count} of {total} lines at its own level (over a quarter)")

    if app:
        linked = subprocess.run(["ldd", app], capture_output=True, text=True, check=True).stdout
        for line in linked.splitlines():
            if ENGINES.search(line):
                problems.append(f"{app} loads a speech engine: {line.strip()}")

    return problems


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else None)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("layout: every rule holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
