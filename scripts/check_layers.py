#!/usr/bin/env python3
"""Checks that each library of the runtime includes only headers of its own
layer or of the layers below it, the ones it links.

The build runs it on the manifest CMake writes (runtime/layers.cmake). A
manifest is a list of lines "WORD VALUE"; "layer NAME" starts a library, and
the lines after it say what it is:
  source PATH   a source file of the library (relative to the source root)
  folder PATH   a folder whose headers belong to the library
  header PATH   a single header of the library (wins over a folder)
  link NAME     a library it links (names of no layer are ignored)
  use NAME      a layer below whose headers it includes without linking it
  allow PATH    a single header of another layer it may include anyway
Every file of a library (its sources, the headers in its folders and its
single headers) is read for '#include "runtime/..."' lines. Each header
named must belong to the library itself, to a layer it links or uses
(directly or below those), or be allowed; a header that belongs to no layer
fails too, and so do layers that link each other in a circle.

With --archives FILE (lines "NAME PATH", each layer's static library as
built) the calls are checked too, for a call needs no include (a function
declared by hand, or in a lower header and defined higher up): a symbol a
library needs must not be defined by a layer that it does not link.

usage: check_layers.py [--root DIR] [--archives FILE [--nm NM]] MANIFEST
Exit status 0 when the layers hold; 1 with one line per fault on stderr.
"""

import argparse
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"(runtime/[^"]+)"')


class Layer:
    def __init__(self, name):
        self.name = name
        self.sources = []
        self.folders = []
        self.headers = []
        self.links = []
        self.uses = []
        self.allow = set()


def read_manifest(path):
    layers = {}
    current = None
    with open(path, encoding="utf-8") as manifest:
        for number, line in enumerate(manifest, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            word, _, value = line.partition(" ")
            value = value.strip()
            if word == "layer":
                current = layers.setdefault(value, Layer(value))
                continue
            if current is None or not value:
                raise SystemExit(f"{path}:{number}: '{line}' outside a layer")
            if word == "source":
                current.sources.append(value)
            elif word == "folder":
                current.folders.append(value.rstrip("/"))
            elif word == "header":
                current.headers.append(value)
            elif word == "link":
                current.links.append(value)
            elif word == "use":
                current.uses.append(value)
            elif word == "allow":
                current.allow.add(value)
            else:
                raise SystemExit(f"{path}:{number}: unknown word '{word}'")
    return layers


def owner_of(header, layers):
    """The layer a header belongs to: the one naming it, else the one with
    the longest folder it lies in; None for none."""
    for layer in layers.values():
        if header in layer.headers:
            return layer.name
    best, best_length = None, -1
    for layer in layers.values():
        for folder in layer.folders:
            if header.startswith(folder + "/") and len(folder) > best_length:
                best, best_length = layer.name, len(folder)
    return best


def below(name, layers, memo, trail):
    """Every layer that name links or uses, directly or further down; a
    circle among the layers is reported in trail."""
    if name in memo:
        return memo[name]
    if name in trail:
        circle = trail[trail.index(name):] + [name]
        raise ValueError(" -> ".join(circle))
    trail.append(name)
    layer = layers[name]
    found = set()
    for other in layer.links + layer.uses:
        if other in layers and other != name:
            found.add(other)
            found |= below(other, layers, memo, trail)
    trail.pop()
    memo[name] = found
    return found


def files_of(layer, layers, root):
    """The sources of layer and the headers that belong to it."""
    files = list(layer.sources) + list(layer.headers)
    for folder in layer.folders:
        base = os.path.join(root, folder)
        for directory, _, names in os.walk(base):
            for name in sorted(names):
                if not name.endswith(".h"):
                    continue
                path = os.path.relpath(os.path.join(directory, name), root)
                if owner_of(path, layers) == layer.name:
                    files.append(path)
    seen = set()
    return [f for f in files if not (f in seen or seen.add(f))]


def check(layers, root):
    faults = []
    memo = {}
    for name in layers:
        try:
            below(name, layers, memo, [])
        except ValueError as circle:
            faults.append(f"the layers link each other in a circle: {circle}")
            return faults
    for name, layer in layers.items():
        allowed = {name} | memo[name]
        for path in files_of(layer, layers, root):
            try:
                with open(os.path.join(root, path), encoding="utf-8",
                          errors="replace") as source:
                    lines = source.readlines()
            except OSError as error:
                faults.append(f"{path}: not readable ({error.strerror})")
                continue
            for number, line in enumerate(lines, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                header = match.group(1)
                if header in layer.allow:
                    continue
                owner = owner_of(header, layers)
                if owner is None:
                    faults.append(f"{path}:{number}: {name} includes {header}, "
                                  "which belongs to no library")
                elif owner not in allowed:
                    faults.append(f"{path}:{number}: {name} includes {header} of "
                                  f"{owner}, which it does not link")
    return faults


# Symbols a library defines for others: code, data, read-only data, zeroed
# data (weak ones, such as inline functions, are everyone's).
STRONG = set("TDRBG")


def symbols(nm, archive):
    """The symbols the archive defines strongly and those it needs."""
    done = subprocess.run([nm, "-g", "-P", archive], capture_output=True, text=True,
                          check=True)
    defined, needed = set(), set()
    for line in done.stdout.splitlines():
        fields = line.split()
        if len(fields) < 2 or fields[0].endswith(":") or line.endswith(":"):
            continue # a member's name
        name, kind = fields[0], fields[1]
        if kind == "U":
            needed.add(name)
        elif kind in STRONG:
            defined.add(name)
    return defined, needed - defined


def demangled(name):
    try:
        done = subprocess.run(["c++filt", name], capture_output=True, text=True)
        return done.stdout.strip() or name
    except OSError:
        return name


def check_calls(layers, archives_file, nm):
    faults = []
    memo = {}
    for name in layers:
        below(name, layers, memo, [])
    archives = {}
    with open(archives_file, encoding="utf-8") as listing:
        for line in listing:
            name, _, path = line.strip().partition(" ")
            if name in layers and path:
                archives[name] = path
    tables = {name: symbols(nm, path) for name, path in archives.items()}
    owner = {}
    for name, (defined, _) in tables.items():
        for symbol in defined:
            owner.setdefault(symbol, name)
    for name, (_, needed) in sorted(tables.items()):
        reach = memo[name] | set(layers[name].uses)
        for symbol in sorted(needed):
            other = owner.get(symbol)
            if other is not None and other != name and other not in reach:
                faults.append(f"{name} calls {demangled(symbol)} of {other}, "
                              "which it does not link")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=".", help="the source root")
    parser.add_argument("--archives", help="the layers' libraries, NAME PATH a line")
    parser.add_argument("--nm", default="nm", help="the nm program")
    parser.add_argument("manifest")
    arguments = parser.parse_args()
    layers = read_manifest(arguments.manifest)
    faults = check(layers, arguments.root)
    if not faults and arguments.archives:
        faults = check_calls(layers, arguments.archives, arguments.nm)
    for fault in faults:
        print(f"layer check: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
