#!/usr/bin/env python3
"""tests/readme-workflows.sh judges what a block does to the checkout, not
what else happens there while it runs: in a copy of the script in a small
git checkout of its own, a log that was there before and grows while the
blocks run (as `bash scripts/test.sh > test.log` at the root makes one) fails
no block, while a block that writes a new file into a folder of the
checkout, changes a tracked file or removes one fails.

Usage: readme_workflows_test.py SOURCE_ROOT   (exit 0 when every case behaves)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

README = """# x

<!-- workflow: quiet -->

    R=$PWD; cd "$(mktemp -d)"
    echo made > out.txt
    cat "$R/data/a.txt" >/dev/null
    sleep 1

<!-- workflow: newfile -->

    echo made > data/new.txt

<!-- workflow: tracked -->

    echo changed >> data/a.txt

<!-- workflow: removed -->

    rm data/a.txt
"""

# Workflow name -> the path the check must report, or None where it passes.
CASES = {"quiet": None, "newfile": "data/new.txt", "tracked": "data/a.txt", "removed": "data/a.txt"}


def main():
    source = sys.argv[1]
    failures = []
    for name, reported in CASES.items():
        with tempfile.TemporaryDirectory() as top:
            repo = os.path.join(top, "checkout")
            os.makedirs(os.path.join(repo, "tests"))
            os.makedirs(os.path.join(repo, "data"))
            shutil.copy(os.path.join(source, "tests", "readme-workflows.sh"), os.path.join(repo, "tests"))
            with open(os.path.join(repo, "README.md"), "w") as f:
                f.write(README)
            with open(os.path.join(repo, "data", "a.txt"), "w") as f:
                f.write("tracked\n")
            git = ["git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t"]
            subprocess.run(git[:3] + ["init", "-q"], check=True)
            subprocess.run(git + ["add", "."], check=True)
            subprocess.run(git + ["commit", "-q", "-m", "x"], check=True)
            # The user's own log at the root, written before and during the run.
            log = open(os.path.join(repo, "test.log"), "w")
            log.write("start\n")
            log.flush()
            env = dict(os.environ, TMPDIR=top)
            run = subprocess.Popen(["bash", os.path.join(repo, "tests", "readme-workflows.sh"), shutil.which("true"),
                                    os.path.join(repo, "README.md"), name],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
            while run.poll() is None:
                log.write("more\n")
                log.flush()
                time.sleep(0.05)
            out = run.stdout.read()
            log.close()
            if reported is None:
                if run.returncode != 0 or not out.startswith("ok "):
                    failures.append(f"{name}: expected to pass, got status {run.returncode}:\n{out}")
            else:
                want = "the checkout changed while it ran: " + os.path.join(repo, reported)
                if run.returncode != 1 or want not in out or "test.log" in out.split("the checkout changed")[-1]:
                    failures.append(f"{name}: expected to fail naming {reported} alone, got status "
                                    f"{run.returncode}:\n{out}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
