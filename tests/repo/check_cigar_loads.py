#!/usr/bin/env python3
"""Fails when code of src/ loads a CIGAR word of a BAM record as an aligned
32-bit value.

A record's CIGAR follows its NUL-ended name with no padding, so the words
bam_get_cigar() points at are aligned only by chance; they are read through
bam_cigar_word (or copied whole with memcpy). Flagged:
  - a subscript of bam_get_cigar(...) itself: bam_get_cigar(b)[i];
  - a subscript of a variable given bam_get_cigar(...), up to the end of the
    function it is set in (the next line that starts with '}').
Each finding is one line "FILE:LINE: an aligned load of a record's CIGAR
word: the line". The checker first checks itself on two snippets.

Usage: check_cigar_loads.py SRC_DIR   (exit 0: clean, 1: findings)
"""

import re
import sys

sys.dont_write_bytecode = True  # the source tree stays as it is
import source_check  # noqa: E402  (the walk over src/ the checks share)

SET = re.compile(r"\b(\w+)\s*=\s*bam_get_cigar\s*\(")
DIRECT = re.compile(r"\bbam_get_cigar\s*\([^()]*\)\s*\[")


def findings(text):
    """The 1-based numbers of the lines of text that load a CIGAR word aligned."""
    lines = text.split("\n")
    found = set()
    for i, line in enumerate(lines):
        if DIRECT.search(line):
            found.add(i + 1)
        m = SET.search(line)
        if not m:
            continue
        use = re.compile(r"(?<![\w.>])" + re.escape(m.group(1)) + r"\s*\[")
        for j in range(i, len(lines)):
            if j > i and lines[j].startswith("}"):
                break
            rest = lines[j][m.end():] if j == i else lines[j]
            if use.search(rest):
                found.add(j + 1)
    return sorted(found)


def self_check():
    bad = ("int f(const bam1_t* b) {\n  const uint32_t* cigar = bam_get_cigar(b);\n"
           "  return bam_cigar_op(cigar[0]) + bam_cigar_op(bam_get_cigar(b)[1]);\n}\n")
    good = ("int f(const bam1_t* b) {\n  const uint32_t* cigar = bam_get_cigar(b);\n"
            "  return bam_cigar_op(bam_cigar_word(cigar, 0)) + r.cigar[1];\n}\n"
            "int g(const Read& r) {\n  const uint32_t* cigar = r.cigar;\n  return cigar[0];\n}\n")
    if findings(bad) != [3] or findings(good) != []:
        print("check_cigar_loads.py: the checker misses or invents a finding", file=sys.stderr)
        return False
    return True


def main():
    return source_check.run(__doc__.strip().split("\n")[-1], self_check, findings,
                            "an aligned load of a record's CIGAR word")


if __name__ == "__main__":
    sys.exit(main())
