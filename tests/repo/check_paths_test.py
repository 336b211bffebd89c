#!/usr/bin/env python3
"""check_paths.py on a small git repository: each machine folder and each
path leaving the repository is reported with its file and line; system
folders, paths inside the repository, hostile names of tests, untracked and
binary files pass; a folder that is no git checkout is refused with 77.
The headers of BAM and CRAM files (samtools makes them here) and the text of
gzip-compressed files are read: a UR naming a file of this machine, an @PG
command line's program of one machine and a file:// reference are reported
with their header line, URLs, system paths and relative paths pass, an
unreadable header is reported, the fix printed for a CRAM mends it, and a run
without samtools is refused with 2.

Usage: check_paths_test.py   (exit 0 when every case behaves)
"""

import gzip
import os
import shutil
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

# SAM text of the alignment files, made BAM or CRAM by samtools in the test.
SQ = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:30"
READ = "r1\t0\tc\t1\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\n"
ALIGNED = {
    "data/run.bam": (f"{SQ}\tUR:http://example.org/ref.fa\n"
                     f"@PG\tID:d\tPN:d\tCL:{WORK}/me/build/driver -i sim/r.bam -o /dev/stdout --note +/- x\n{READ}"),
    "data/clean.bam": f"{SQ}\tM5:0123456789abcdef0123456789abcdef\n@PG\tID:bwa\tPN:bwa\tCL:bwa mem ref.fa r.fq\n{READ}",
}
# Written with -T naming the test's own reference by its absolute path, as
# a user would: samtools puts that path in UR.
CRAM = "data/ref.cram"
GZIPPED = {
    "data/calls.vcf.gz": f"##fileformat=VCFv4.2\n##reference=file://{HOME}/u/ref.fa\n##source=t /usr/bin/t\n",
    "data/bad.bam": b"BAM\1\xff\xff\xff\x7f",
}

EXPECTED = [
    f"README.md:1: path above the repository's top: {UP}other/notes.md",
    f"bench/run.sh:2: absolute folder of one machine: {WORK}/large",
    f"bench/run.sh:3: path into a folder outside the repository: {UP}shared/tools/score-vcf.py",
    f"bench/run.sh:5: path above the repository's top: {UP}{UP}elsewhere",
    f"src/Config.h:1: absolute folder of one machine: {HOME}/someone/.config",
    f"data/run.bam: header line 3: absolute path of one machine: {WORK}/me/build/driver",
    f"data/calls.vcf.gz: line 2 unzipped: absolute path of one machine: {HOME}/u/ref.fa",
    "data/bad.bam: header unreadable, so unchecked",
]
# Filled in with the test's folder.
CRAM_FINDING = "data/ref.cram: header line 2: reference location of one machine in an @SQ UR field: {}/ref.fa"
CRAM_FIX = ("check_paths: to mend a header: samtools view --no-PG -H data/ref.cram | sed 's/\\tUR:[^\\t]*//' > h.sam "
            "&& samtools reheader --no-PG -i h.sam data/ref.cram && samtools index data/ref.cram && rm h.sam")


def write(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())


def check(root, env=None):
    r = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True, env=env)
    # samtools' own words for an unreadable header vary with its version.
    out = [line.split(": samtools view -H:")[0] for line in r.stdout.splitlines()]
    return r.returncode, out, r.stderr


def make_data(root):
    """The alignment and gzip-compressed files, in root's data folder."""
    os.makedirs(os.path.join(root, "data"), exist_ok=True)
    for rel, sam in ALIGNED.items():
        subprocess.run(["samtools", "view", "--no-PG", "-b", "-o", os.path.join(root, rel), "-"], input=sam.encode(),
                       check=True)
    ref = os.path.join(root, "ref.fa")
    with open(ref, "w") as f:
        f.write(">c\n" + "ACGT" * 7 + "AC\n")
    subprocess.run(["samtools", "view", "--no-PG", "-C", "-T", ref, "-o", os.path.join(root, CRAM), "-"],
                   input=ALIGNED["data/clean.bam"].encode(), check=True)
    for rel, text in GZIPPED.items():
        with open(os.path.join(root, rel), "wb") as f:
            f.write(gzip.compress(text if isinstance(text, bytes) else text.encode()))


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        # samtools finds no reference but the one it is given, and caches none.
        os.environ["REF_PATH"] = os.environ["REF_CACHE"] = os.path.join(tmp, "none")
        d = os.path.realpath(os.path.join(tmp, "repo"))
        os.makedirs(d)
        code, out, err = check(d)
        if code != 77:
            failures.append(f"no checkout: status {code} (wanted 77): {out} {err}")

        write(d, TRACKED)
        make_data(d)
        subprocess.run(["git", "-C", d, "init", "-q"], check=True)
        subprocess.run(["git", "-C", d, "add", "."], check=True)
        write(d, UNTRACKED)
        code, out, err = check(d)
        expected = EXPECTED + [CRAM_FINDING.format(d)]
        if code != 1 or sorted(out) != sorted(expected):
            failures.append("tree with findings: status %d (wanted 1), output:\n%s\nwanted:\n%s"
                            % (code, "\n".join(out), "\n".join(expected)))
        if "check_paths:" not in err or CRAM_FIX not in err.splitlines():
            failures.append(f"tree with findings: no summary, or not the CRAM's fix, on standard error: {err!r}")

        # The fix printed for the CRAM, run from the top, leaves its header
        # without the path and its records as they were.
        records = subprocess.run(["samtools", "view", "-T", os.path.join(d, "ref.fa"), os.path.join(d, CRAM)],
                                 capture_output=True, text=True).stdout
        fixed = subprocess.run(CRAM_FIX.split("to mend a header: ", 1)[1], shell=True, cwd=d, capture_output=True,
                               text=True)
        code, out, err = check(d)
        if fixed.returncode != 0 or any(line.startswith(CRAM) for line in out):
            failures.append(f"CRAM after its fix: status {fixed.returncode} {fixed.stderr}, findings: {out}")
        after = subprocess.run(["samtools", "view", "-T", os.path.join(d, "ref.fa"), os.path.join(d, CRAM)],
                               capture_output=True, text=True).stdout
        if not records or after != records:
            failures.append(f"CRAM after its fix: records changed:\n{records}\n{after}")

        # Without samtools no header can be read: refused, not passed.
        bare = os.path.join(tmp, "bin")
        os.makedirs(bare)
        os.symlink(shutil.which("git"), os.path.join(bare, "git"))
        code, out, err = check(d, dict(os.environ, PATH=bare))
        if code != 2 or "samtools" not in err:
            failures.append(f"no samtools: status {code} (wanted 2): {out} {err}")

        for rel in ("README.md", "bench/run.sh", "src/Config.h", "data/run.bam", "data/calls.vcf.gz", "data/bad.bam"):
            subprocess.run(["git", "-C", d, "rm", "-q", "--cached", rel], check=True)
        code, out, err = check(d)
        if code != 0 or out:
            failures.append(f"clean tree: status {code} (wanted 0), output: {out} {err}")

    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
