"""What the checks of src/ share: each names the lines of a source text it
finds wrong (findings) and checks itself on snippets first (self_check);
run() then goes over every .cpp and .h below SRC_DIR, but the files whose
paths from it begin with one of exempt, and prints each finding as
"FILE:LINE: WHAT: the line".

Exit status: 0 clean, 1 findings (or a failed self-check), 2 a wrong call.
"""

import os
import sys


def run(usage, self_check, findings, what, exempt=()):
    if len(sys.argv) != 2:
        print(usage, file=sys.stderr)
        return 2
    if not self_check():
        return 1
    root = sys.argv[1]
    bad = 0
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if relative.startswith(tuple(exempt)):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            lines = text.split("\n")
            for n in findings(text):
                print("%s:%d: %s: %s" % (relative, n, what, lines[n - 1].strip()))
                bad += 1
    return 1 if bad else 0
