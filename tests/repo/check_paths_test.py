#!/usr/bin/env python3
"""check_paths.py on a small git repository: each machine folder and each
path leaving the repository is reported with its file and line; system
folders, paths inside the repository, hostile names of tests, untracked and
binary files pass; a folder that is no git checkout is refused with 77.

Usage: check_paths_test.py   (exit 0 when every case behaves)
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "check_paths.py")

# Written in pieces so that this file itself holds no such path.
WORK, HOME, UP = "/" + "work", "/" + "home", ".." + "/"

TRACKED = {
    "README.md": f"Build it, then see {UP}other/notes.md\n",
    "bench/run.sh": (
        "#!/bin/bash\n"
        f"data=${{2:-{WORK}/large}}\n"
        f"score={UP}shared/tools/score-vcf.py\n"
        f"ref={UP}data/ref.fa\n"
        f"up={UP}{UP}elsewhere\n"
    ),
    "data/ref.fa": ">c\nACGT\n",
    "scripts/clean.sh": (
        "tmp=/tmp/x; exec 2>/dev/null; python=/usr/bin/python3\n"
        "cat /proc/self/status /etc/hostname\n"
        'out="${dir}/home/x" ; url=https://example.org/root/y ; fmt="%s/work"\n'
        "cd \"$(dirname \"$0\")/..\"\n"
    ),
    "src/Config.h": f'// reads {HOME}/someone/.config when asked\n',
    "tests/algo/NameTest.cpp": 'check("../g1"); check("../etc");\n',
    "tests/data/blob.bin": b"\0\0" + (WORK + "/large").encode(),
}
UNTRACKED = {"notes.txt": WORK + "/large\n"}

EXPECTED = [
    f"README.md:1: path above the repository's top: {UP}other/notes.md",
    f"bench/run.sh:2: absolute folder of one machine: {WORK}/large",
    f"bench/run.sh:3: path into a folder outside the repository: {UP}shared/tools/score-vcf.py",
    f"bench/run.sh:5: path above the repository's top: {UP}{UP}elsewhere",
    f"src/Config.h:1: absolute folder of one machine: {HOME}/someone/.config",
]


def write(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())


def check(root):
    r = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
    return r.returncode, r.stdout.splitlines(), r.stderr


def main():
    failures = []
    with tempfile.TemporaryDirectory() as d:
        code, out, err = check(d)
        if code != 77:
            failures.append(f"no checkout: status {code} (wanted 77): {out} {err}")

        write(d, TRACKED)
        subprocess.run(["git", "-C", d, "init", "-q"], check=True)
        subprocess.run(["git", "-C", d, "add", "."], check=True)
        write(d, UNTRACKED)
        code, out, err = check(d)
        if code != 1 or sorted(out) != sorted(EXPECTED):
            failures.append("tree with findings: status %d (wanted 1), output:\n%s\nwanted:\n%s"
                            % (code, "\n".join(out), "\n".join(EXPECTED)))
        if "check_paths:" not in err:
            failures.append(f"tree with findings: no summary on standard error: {err!r}")

        for rel in ("README.md", "bench/run.sh", "src/Config.h"):
            subprocess.run(["git", "-C", d, "rm", "-q", "--cached", rel], check=True)
        code, out, err = check(d)
        if code != 0 or out:
            failures.append(f"clean tree: status {code} (wanted 0), output: {out} {err}")

    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
