#!/usr/bin/env python3
"""Corrupts the mate fields of chosen pairs of a SAM stream, for mate-fixing
tests.

Usage: samtools view -h in.bam | corrupt_mates.py EVERY > bad.sam

Of every EVERY-th pair (by first appearance) and of every far pair (mates
on two contigs, or 600 or more bases apart), both reads mapped, the first read loses or gains the mate-reverse flag
0x20, the second read gains the mate-unmapped flag 0x8, and the first
read's TLEN is set to 12345 (if it was not already). Prints to standard
error "U N R N isize N": the records whose 0x8, 0x20 or TLEN were changed.
"""
import sys


def main():
    every = int(sys.argv[1])
    seen = {}
    u = r = t = 0
    for line in sys.stdin:
        if line.startswith("@"):
            sys.stdout.write(line)
            continue
        f = line.rstrip("\n").split("\t")
        flag = int(f[1])
        name = f[0]
        if flag & 0x900 or not flag & 1 or flag & 0xC:
            sys.stdout.write(line)
            continue
        if name not in seen:
            seen[name] = len(seen)
            first = True
        else:
            first = False
        far = f[6] != "=" or abs(int(f[3]) - int(f[7])) >= 600
        if first and far:
            seen[name] = 0
        if seen[name] % every == 0:
            if first:
                flag ^= 0x20
                r += 1
                if f[8] != "12345":
                    f[8] = "12345"
                    t += 1
            else:
                flag |= 0x8
                u += 1
            f[1] = str(flag)
        sys.stdout.write("\t".join(f) + "\n")
    sys.stderr.write("U %d R %d isize %d\n" % (u, r, t))


if __name__ == "__main__":
    main()
