"""The layer check of the runtime (scripts/check_layers.py) on small trees of
its own: a tree whose libraries include only downwards passes, and each way
of breaking the layers (an include upwards, from a source or a header, a
header that belongs to no library, layers linking in a circle) fails with
the file, the line and the header named. With the layers' libraries built
from small C files, a call into a layer the caller does not link fails
too, with the function named, and calls downwards pass.

usage: layer_check_test.py CHECK_SCRIPT CC AR NM
"""

import os
import subprocess
import sys
import tempfile

# Three layers: low at the bottom, mid on low, top on mid; "side" is a
# layer below low whose headers top uses without linking it.
MANIFEST = """\
layer side
folder runtime/side
layer low
folder runtime/low
source runtime/low/low.cc
allow runtime/mid/shared.h
layer mid
folder runtime/mid
source runtime/mid/mid.cc
header runtime/loose.h
link low
link kab_host
layer top
folder runtime/top
source runtime/top/top.cc
link mid
use side
"""

# What every tree has; a case adds files or replaces some.
BASE = {
    "runtime/side/side.h": "#pragma once\n",
    "runtime/low/low.h": "#pragma once\n#include <string>\n",
    "runtime/low/low.cc": '#include "runtime/low/low.h"\n',
    "runtime/mid/mid.h": '#pragma once\n#include "runtime/low/low.h"\n',
    "runtime/mid/shared.h": "#pragma once\n",
    "runtime/mid/mid.cc": '#include "runtime/mid/mid.h"\n#include "runtime/loose.h"\n',
    "runtime/loose.h": "#pragma once\n",
    "runtime/top/top.h": '#pragma once\n#include "runtime/mid/mid.h"\n',
    "runtime/top/top.cc": ('#include "runtime/top/top.h"\n'
                           '#include "runtime/low/low.h"\n'
                           '#include "runtime/side/side.h"\n'
                           '#include "host/host.h"\n'),
}

# name, files changed, manifest lines appended, the faults expected (each a
# piece of one line on stderr; none: the check passes).
CASES = [
    ("downwards only", {}, "", []),
    ("a low source includes a mid header",
     {"runtime/low/low.cc": '#include "runtime/low/low.h"\n\n#include "runtime/mid/mid.h"\n'},
     "", ["runtime/low/low.cc:3: low includes runtime/mid/mid.h of mid"]),
    ("a low header includes a top header",
     {"runtime/low/low.h": '#pragma once\n#  include "runtime/top/top.h"\n'},
     "", ["runtime/low/low.h:2: low includes runtime/top/top.h of top"]),
    ("a header beside no source is read too",
     {"runtime/low/extra.h": '#pragma once\n#include "runtime/mid/mid.h"\n'},
     "", ["runtime/low/extra.h:2: low includes runtime/mid/mid.h of mid"]),
    ("a header of its own lying in another folder",
     {"runtime/loose.h": '#pragma once\n#include "runtime/top/top.h"\n'},
     "", ["runtime/loose.h:2: mid includes runtime/top/top.h of top"]),
    ("the loose header is mid's, not low's",
     {"runtime/low/low.cc": '#include "runtime/loose.h"\n'},
     "", ["runtime/low/low.cc:1: low includes runtime/loose.h of mid"]),
    ("a header allowed by name passes, its neighbour does not",
     {"runtime/low/low.cc": ('#include "runtime/mid/shared.h"\n'
                             '#include "runtime/mid/mid.h"\n')},
     "", ["runtime/low/low.cc:2: low includes runtime/mid/mid.h of mid"]),
    ("a header that belongs to no library",
     {"runtime/mid/mid.cc": '#include "runtime/nowhere/thing.h"\n'},
     "", ["runtime/mid/mid.cc:1: mid includes runtime/nowhere/thing.h, which belongs to no"]),
    ("using side's headers does not open low to them",
     {"runtime/low/low.cc": '#include "runtime/side/side.h"\n'},
     "", ["runtime/low/low.cc:1: low includes runtime/side/side.h of side"]),
    ("layers linking in a circle", {}, "layer low\nlink top\n",
     ["the layers link each other in a circle: "]),
]

# The same tree with its libraries: name, each layer's C source, the faults
# expected. side_value is one that top uses without linking side.
LIBRARIES = {
    "side": "int side_value(void) { return 4; }\n",
    "low": "int low_value(void) { return 1; }\n",
    "mid": "int low_value(void);\nint mid_value(void) { return low_value() + 1; }\n",
    "top": ("int mid_value(void);\nint low_value(void);\nint side_value(void);\n"
            "int top_value(void) { return mid_value() + low_value() + side_value(); }\n"),
}
CALL_CASES = [
    ("calls downwards only", {}, []),
    ("a low function calls one of top's, declared by hand",
     {"low": "int top_value(void);\nint low_value(void) { return top_value(); }\n"},
     ["low calls top_value of top"]),
    ("mid calls one of side's, which only top may use",
     {"mid": "int side_value(void);\nint mid_value(void) { return side_value(); }\n"},
     ["mid calls side_value of side"]),
]


def build_libraries(root, sources, tools):
    """Builds each layer's C source into lib<name>.a; returns the listing."""
    cc, ar, _ = tools
    listing = os.path.join(root, "archives.txt")
    with open(listing, "w", encoding="utf-8") as out:
        for name, text in sources.items():
            source = os.path.join(root, name + ".c")
            with open(source, "w", encoding="utf-8") as c:
                c.write(text)
            obj = os.path.join(root, name + ".o")
            archive = os.path.join(root, "lib" + name + ".a")
            subprocess.run([cc, "-c", source, "-o", obj], check=True, timeout=120)
            subprocess.run([ar, "rcs", archive, obj], check=True, timeout=120)
            out.write(f"{name} {archive}\n")
    return listing


def run(script, files, extra, libraries=None, tools=None):
    with tempfile.TemporaryDirectory() as root:
        tree = dict(BASE)
        tree.update(files)
        for path, text in tree.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                out.write(text)
        manifest = os.path.join(root, "layers.txt")
        with open(manifest, "w", encoding="utf-8") as out:
            out.write(MANIFEST + extra)
        command = [sys.executable, script, "--root", root]
        if libraries is not None:
            command += ["--archives", build_libraries(root, libraries, tools),
                        "--nm", tools[2]]
        done = subprocess.run(command + [manifest], capture_output=True, text=True,
                              timeout=120)
        return done.returncode, done.stderr


def main():
    script = sys.argv[1]
    tools = sys.argv[2:5]
    cases = [(name, files, extra, expected, None) for name, files, extra, expected in CASES]
    for name, changed, expected in CALL_CASES:
        libraries = dict(LIBRARIES)
        libraries.update(changed)
        cases.append((name, {}, "", expected, libraries))
    failures = 0
    for name, files, extra, expected, libraries in cases:
        status, errors = run(script, files, extra, libraries, tools)
        lines = errors.splitlines()
        problems = []
        if expected and status != 1:
            problems.append(f"exit status {status}, not 1")
        if not expected and status != 0:
            problems.append(f"exit status {status}, not 0")
        for piece in expected:
            if not any(piece in line for line in lines):
                problems.append(f"no line with '{piece}'")
        if len(lines) != len(expected):
            problems.append(f"{len(lines)} lines of faults, not {len(expected)}")
        if problems:
            failures += 1
            print(f"FAIL {name}: " + "; ".join(problems))
            for line in lines:
                print(f"  | {line}")
        else:
            print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
