#!/usr/bin/python3
"""Keeps master/'s folders layered: a subfolder includes only its own files and those of the
subfolders below it; the processor's files at the top of master/ include anything; a
program's folder (decode/) includes anything and nothing includes it. Fails naming every
file and include that goes up, and every circle between folders.

  layout_check.py [SOURCE_ROOT]     checks SOURCE_ROOT/master (default: this repository)
  layout_check.py --self-test       checks the checker on small trees of its own
"""

import os
import re
import sys
import tempfile

# Bottom first. Each folder may include the folders before it.
ORDER = [
    "link",  # the shared block and the audio helper
    "reference",  # a song becomes measured stems: decoding, measuring, the import job
    "library",  # entries on disk, their ids and files, the factory references
    "match",  # the Learn step and its records, match math, corrections, settings, the match session
    "monitor",  # what the user hears: preview, audition, comparison, output gain
    "learn",  # Learn as the master runs it, and its log
    "import",  # the import service
    "page",  # the page's functions and the values it shows
]
TOP = ""  # master/ itself: the processor and what faces the plug-in framework
PROGRAMS = {"decode"}  # programs of their own, built from master's files

# Upward includes that wait for a piece of code to move to a lower folder: (including file,
# included file) by name. An entry whose file no longer includes that header fails, so the
# list only shrinks.
AWAITING_MOVE = [
]

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)


def master_files(master):
    """Every source file under master/, as paths relative to master/ with '/' separators."""
    found = []
    for folder, dirs, files in os.walk(master):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                found.append(os.path.relpath(os.path.join(folder, name), master).replace(os.sep, "/"))
    return found


def folder_of(relpath):
    parts = relpath.split("/")
    return parts[0] if len(parts) > 1 else TOP


def resolve(include, includer, files):
    """The master file an include names, or None when it names something else."""
    here = os.path.dirname(includer)
    candidates = [os.path.normpath(os.path.join(here, include)).replace(os.sep, "/")]
    if include.startswith("master/"):
        candidates.insert(0, include[len("master/"):])
    for candidate in candidates:
        if candidate in files:
            return candidate
    return None


def level(folder):
    if folder == TOP:
        return len(ORDER)
    if folder in PROGRAMS:
        return len(ORDER) + 1
    return ORDER.index(folder)


def folder_name(folder):
    return "master/" if folder == TOP else "master/" + folder + "/"


def check(master, awaiting=AWAITING_MOVE):
    """Returns the list of problems found in the tree at `master`."""
    files = master_files(master)
    fileset = set(files)
    problems = []
    for folder in sorted({folder_of(f) for f in files}):
        if folder != TOP and folder not in ORDER and folder not in PROGRAMS:
            problems.append("%s has no place in the order of master's folders" % folder_name(folder))
    known = {folder_of(f) for f in files if folder_of(f) == TOP or folder_of(f) in ORDER or folder_of(f) in PROGRAMS}

    edges = {}  # (from folder, to folder) -> first include seen
    awaiting_seen = set()
    for f in files:
        with open(os.path.join(master, f), encoding="utf-8", errors="replace") as source:
            text = source.read()
        for include in INCLUDE.findall(text):
            target = resolve(include, f, fileset)
            if target is None:
                continue
            src, dst = folder_of(f), folder_of(target)
            pair = (os.path.basename(f), os.path.basename(target))
            if pair in awaiting:
                awaiting_seen.add(pair)
                continue
            if src == dst or src not in known or dst not in known:
                continue
            edges.setdefault((src, dst), "master/%s includes \"%s\"" % (f, include))
            if dst in PROGRAMS:
                problems.append("master/%s includes \"%s\": nothing includes a program's files" % (f, include))
            elif level(src) < level(dst):
                problems.append("master/%s includes \"%s\": %s lies below %s" %
                                (f, include, folder_name(src), folder_name(dst)))

    for pair in awaiting:
        if pair not in awaiting_seen:
            problems.append("%s no longer includes %s: take the pair off the awaiting list" % pair)

    for circle in circles(edges):
        steps = [edges[(circle[i], circle[(i + 1) % len(circle)])] for i in range(len(circle))]
        problems.append("folders include each other in a circle: " + "; ".join(steps))
    return problems


def circles(edges):
    """One circle through each group of folders that reach each other (Tarjan's components)."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, []).append(b)
        graph.setdefault(b, [])
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(path_within(graph, set(component), min(component)))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def path_within(graph, component, start):
    """A circle from `start` back to it, staying inside `component` (breadth first)."""
    previous = {start: None}
    queue = [start]
    while queue:
        v = queue.pop(0)
        for w in sorted(graph[v]):
            if w not in component:
                continue
            if w == start:
                circle = [v]
                while previous[circle[-1]] is not None:
                    circle.append(previous[circle[-1]])
                return list(reversed(circle))
            if w not in previous:
                previous[w] = v
                queue.append(w)
    return [start]


def self_test():
    """Small trees with one fault each, and the message each must give."""
    cases = [
        ("layered", {"link/A.h": "", "match/B.h": '#include "master/link/A.h"',
                     "P.cpp": '#include "master/match/B.h"', "decode/main.cpp": '#include "master/P.h"'}, []),
        ("same folder, either way", {"match/A.h": '#include "B.h"', "match/B.h": '#include "A.h"'}, []),
        ("up a folder", {"link/A.cpp": '#include "master/match/B.h"', "match/B.h": ""},
         ['master/link/A.cpp includes "master/match/B.h": master/link/ lies below master/match/']),
        ("up to the top", {"page/A.cpp": '#include <master/P.h>', "P.h": ""},
         ['master/page/A.cpp includes "master/P.h": master/page/ lies below master/']),
        ("relative path up", {"link/A.cpp": '#include "../match/B.h"', "match/B.h": ""},
         ['master/link/A.cpp includes "../match/B.h": master/link/ lies below master/match/']),
        ("into a program", {"P.cpp": '#include "master/decode/x.h"', "decode/x.h": ""},
         ['master/P.cpp includes "master/decode/x.h": nothing includes a program\'s files']),
        ("circle", {"link/A.h": '#include "master/match/B.h"', "match/B.h": '#include "master/link/A.h"'},
         ['master/link/A.h includes "master/match/B.h": master/link/ lies below master/match/',
          'folders include each other in a circle: master/link/A.h includes "master/match/B.h"; '
          'master/match/B.h includes "master/link/A.h"']),
        ("unknown folder", {"misc/A.h": ""}, ["master/misc/ has no place in the order of master's folders"]),
        ("awaiting move is let through", {"link/A.cpp": '#include "master/B.h"', "B.h": ""}, []),
        ("awaiting move gone stale", {"link/A.cpp": "", "B.h": ""},
         ["A.cpp no longer includes B.h: take the pair off the awaiting list"]),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        for number, (name, tree, expected) in enumerate(cases):
            master = os.path.join(root, str(number), "master")
            for path, text in tree.items():
                os.makedirs(os.path.dirname(os.path.join(master, path)), exist_ok=True)
                with open(os.path.join(master, path), "w", encoding="utf-8") as f:
                    f.write(text + "\n")
            got = check(master, awaiting=[("A.cpp", "B.h")] if name.startswith("awaiting") else [])
            if got != expected:
                failures += 1
                print("self-test %s: expected %r, got %r" % (name, expected, got))
    # A circle needs an upward edge, so the order check names it too; the circle is named once.
    edges = {("a", "b"): "x", ("b", "c"): "y", ("c", "a"): "z", ("c", "d"): "w"}
    if circles(edges) != [["a", "b", "c"]]:
        failures += 1
        print("self-test circle: got %r" % circles(edges))
    print("layout self-test: %d of %d cases failed" % (failures, len(cases) + 1))
    return 1 if failures else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    master = os.path.join(root, "master")
    if not os.path.isdir(master):
        print("layout check: no folder %s" % master)
        return 1
    problems = check(master)
    for p in problems:
        print(p)
    print("layout check: %d problem(s) in %s" % (len(problems), os.path.normpath(master)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
