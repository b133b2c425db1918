#!/usr/bin/env python3
"""Fails when an include in src/ points up the layer order or closes a cycle between folders.

Layers, lowest first (an include may point down or stay within its layer, never up):
  util -> config -> app and the shell interface (shell/shell.hpp) -> the shell's backends
  and the areas -> desktop -> main.cpp and tools/.
Folders of one layer may include each other only while no cycle forms between them.

Usage: check-layers.py [SRC_DIR]   (default: src/ next to this script's folder)
"""
import os
import re
import sys

RANKS = {
    "util": 0,
    "config": 1,
    "app": 2,
    "shell interface": 2,
    "shell": 3,
    "mail": 3, "accounts": 3, "gmail": 3, "outlook": 3, "imap": 3,
    "mailbox": 3, "ai": 3, "unsubscribe": 3, "send": 3,
    "briefings/records": 3, "briefings/bodies": 3, "briefings/checkpoints": 3, "briefings/schedules": 3,
    "contacts": 3, "analytics": 3, "updates": 3, "feedback": 3,
    "desktop": 4,
    "main": 5, "tools": 5,
}

# Includes that close a cycle today and are waiting to be turned into hooks or moved. Each
# entry is (from folder, to folder); a new cycle anywhere else fails the check.
KNOWN_CYCLE_EDGES = {
    # Connect, reconnect and removal call the providers (identity, login check, revoke),
    # while the providers read the account record and register their watchers.
    ("accounts", "gmail"),
    ("accounts", "outlook"),
    ("accounts", "imap"),
}

# Areas whose subfolders are the layer units (src/briefings/records, …).
NESTED_AREAS = {"briefings"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def unit_of(rel):
    """The layer unit of a path relative to src/ (for files and include targets alike)."""
    rel = rel.replace(os.sep, "/")
    if rel == "shell/shell.hpp":
        return "shell interface"
    if "/" not in rel:
        return "main"
    parts = rel.split("/")
    # The briefing area's folders are units of their own, checked against each other too.
    if parts[0] in NESTED_AREAS and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src")
    src = os.path.normpath(src)
    edges = {}  # (from, to) -> first "file: include" seen
    problems = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            frm = unit_of(rel)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                # Only project includes rooted at src/ count (a file's own neighbours
                # included by bare name stay in its folder).
                if "/" not in target or not os.path.exists(os.path.join(src, target)):
                    continue
                to = unit_of(target)
                if to == frm:
                    continue
                for u in (frm, to):
                    if u not in RANKS:
                        problems.append(f"{rel}: folder `{u}` has no layer; add it to RANKS in {__file__}")
                if frm in RANKS and to in RANKS and RANKS[to] > RANKS[frm]:
                    problems.append(f"{rel}: includes \"{target}\", a layer above `{frm}`")
                edges.setdefault((frm, to), f"{rel}: \"{target}\"")

    graph = {}
    for (a, b) in edges:
        if (a, b) in KNOWN_CYCLE_EDGES:
            continue
        graph.setdefault(a, set()).add(b)

    # Depth-first search for a cycle; report each one once with the include that closes it.
    seen, stack, on_stack = set(), [], set()
    reported = set()

    def visit(u):
        seen.add(u)
        stack.append(u)
        on_stack.add(u)
        for v in sorted(graph.get(u, ())):
            if v in on_stack:
                cycle = stack[stack.index(v):] + [v]
                key = frozenset(cycle)
                if key not in reported:
                    reported.add(key)
                    detail = "; ".join(edges[(cycle[i], cycle[i + 1])] for i in range(len(cycle) - 1))
                    problems.append("include cycle " + " -> ".join(cycle) + " (" + detail + ")")
            elif v not in seen:
                visit(v)
        stack.pop()
        on_stack.discard(u)

    for u in sorted(graph):
        if u not in seen:
            visit(u)

    for (a, b) in sorted(KNOWN_CYCLE_EDGES):
        if (a, b) not in edges:
            problems.append(f"known cycle edge {a} -> {b} is gone: remove it from KNOWN_CYCLE_EDGES")

    if problems:
        for p in sorted(set(problems)):
            print("check-layers: " + p, file=sys.stderr)
        return 1
    print(f"check-layers: {len(edges)} folder links, no cycle, none upward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
