#!/usr/bin/env python3
"""Which top folders include each other's headers.

  tools/layers.py [--allow FROM:TO ...] COMPILE_COMMANDS.json...

Each quoted #include is resolved as the compiler resolves it: beside the
including file first, then along the -I list of the translation unit that
reaches it (from the build trees' compile_commands.json, so a header name
found in two folders is taken from the one the compiler takes). A file that
no given tree compiles is resolved along every tree's -I lists together.

Product code must run one way: it fails (exit 1) when two top folders
include each other through files outside tests/ and fuzz/ (the harnesses,
which sit above everything they test and may use any folder's fixtures;
their edges are listed for information). --allow FROM:TO excuses the edges
of product code under the folder FROM into the top folder TO.
"""
import collections
import json
import os
import re
import shlex
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOPS = ['support', 'lld', 'halservice', 'inprochal', 'configui', 'buttonplugin', 'platform', 'standins', 'sim',
        'tools']
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = ('.h', '.hpp', '.c', '.cc', '.cpp')


def top_of(path):
    rel = os.path.relpath(path, ROOT)
    first = rel.split(os.sep, 1)[0]
    return first if first in TOPS else None


def is_harness(path):
    parts = os.path.relpath(path, ROOT).split(os.sep)
    return 'tests' in parts or 'fuzz' in parts


def include_dirs(entry):
    args = entry.get('arguments') or shlex.split(entry['command'])
    dirs, i = [], 0
    while i < len(args):
        a = args[i]
        for flag in ('-I', '-isystem', '-iquote'):
            if a == flag and i + 1 < len(args):
                dirs.append(args[i + 1])
                i += 1
            elif a.startswith(flag) and len(a) > len(flag):
                dirs.append(a[len(flag):])
        i += 1
    base = entry.get('directory', ROOT)
    return [os.path.normpath(os.path.join(base, d)) for d in dirs]


def resolve(name, here, dirs):
    for d in [os.path.dirname(here)] + dirs:
        p = os.path.normpath(os.path.join(d, name))
        if os.path.isfile(p):
            return p
    return None


def includes(path, cache={}):
    if path not in cache:
        try:
            cache[path] = INCLUDE.findall(open(path, errors='ignore').read())
        except OSError:
            cache[path] = []
    return cache[path]


def main(argv):
    allow, dbs = [], []
    it = iter(argv)
    for a in it:
        if a == '--allow':
            frm, to = next(it).split(':')
            allow.append((os.path.normpath(frm), to))
        else:
            dbs.append(a)
    units, all_dirs = {}, []
    for db in dbs:
        for entry in json.load(open(db)):
            src = os.path.normpath(os.path.join(entry.get('directory', ROOT), entry['file']))
            dirs = [d for d in include_dirs(entry) if d.startswith(ROOT + os.sep)]
            units.setdefault(src, dirs)
            all_dirs += [d for d in dirs if d not in all_dirs]

    edges = collections.defaultdict(set)  # (from top, to top) -> {(file, header)}
    seen = set()

    def walk(path, dirs):
        key = (path, tuple(dirs))
        if key in seen:
            return
        seen.add(key)
        for name in includes(path):
            target = resolve(name, path, dirs)
            if not target:
                continue  # a system or generated header
            a, b = top_of(path), top_of(target)
            if a and b and a != b:
                edges[(a, b)].add((os.path.relpath(path, ROOT), os.path.relpath(target, ROOT)))
            walk(target, dirs)

    for src, dirs in units.items():
        walk(src, dirs)
    for top in TOPS:
        for r, _, files in os.walk(os.path.join(ROOT, top)):
            for f in files:
                p = os.path.join(r, f)
                if f.endswith(SOURCES) and p not in units and not any(s[0] == p for s in seen):
                    walk(p, all_dirs)

    def product(a, b):
        return {(f, h) for f, h in edges.get((a, b), ()) if not is_harness(os.path.join(ROOT, f)) and
                not any((f + os.sep).startswith(frm + os.sep) and b == to for frm, to in allow)}

    failed = False
    for (a, b) in sorted(edges):
        if a > b or (b, a) not in edges:
            continue
        ab, ba = product(a, b), product(b, a)
        kind = 'product' if ab and ba else 'harness'
        failed |= kind == 'product'
        print(f'{kind}: {a} <-> {b}')
        for f, h in sorted(ab or edges[(a, b)])[:3]:
            print(f'  {f} -> {h}')
        for f, h in sorted(ba or edges[(b, a)])[:3]:
            print(f'  {f} -> {h}')
    print('top folders include each other in product code' if failed else 'product code runs one way')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
