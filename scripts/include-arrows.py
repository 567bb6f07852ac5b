#!/usr/bin/env python3
"""Counts the #include arrows between source folders that run upward.

Each folder under src/ (a room; src/delivery/models is its own room) is a node, ranked by the
floor order below, lowest first. An arrow is a pair of rooms with at least one include line from
the first into the second; it runs upward when the included room ranks higher. Prints every
upward arrow with its include lines and the totals.

Usage: scripts/include-arrows.py [src-dir] [room order, comma-separated, lowest first]
"""
import os
import re
import sys
from collections import defaultdict

FLOORS = [
    # ground
    "util", "json", "types", "core",
    # subsystems, each above what it builds on
    "delivery", "delivery/engines", "database", "worker", "media", "delivery/models",
    "delivery/integrations", "delivery/updates", "commands",
    # assembly
    "app",
    # shell
    "shell",
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def room_of(rel_path, rooms):
    """The deepest known room that holds rel_path (a path below src/)."""
    parts = rel_path.split("/")[:-1]
    while parts:
        candidate = "/".join(parts)
        if candidate in rooms:
            return candidate
        parts.pop()
    return None


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else "src"
    order = sys.argv[2].split(",") if len(sys.argv) > 2 else FLOORS
    rank = {room: i for i, room in enumerate(order)}
    lines = defaultdict(list)
    unknown = set()
    for dirpath, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            here = room_of(rel, rank)
            if here is None:
                if "/" in rel:
                    unknown.add(rel.split("/")[0])
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    there = room_of(m.group(1), rank)
                    if there is None or there == here:
                        continue
                    lines[(here, there)].append(f"{rel}:{number} -> {m.group(1)}")
    upward = sorted((k for k in lines if rank[k[1]] > rank[k[0]]), key=lambda k: (rank[k[0]], rank[k[1]]))
    for here, there in upward:
        print(f"{here} -> {there} ({len(lines[(here, there)])} lines)")
        for entry in lines[(here, there)]:
            print(f"    {entry}")
    if unknown:
        print("rooms not in the order (left out):", ", ".join(sorted(unknown)))
    print(f"{len(lines)} arrows, {len(upward)} upward, {sum(len(lines[k]) for k in upward)} upward include lines")


if __name__ == "__main__":
    main()
