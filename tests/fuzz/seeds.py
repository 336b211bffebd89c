#!/usr/bin/env python3
"""Seed corpus of the fuzz targets, made from the shipped data/ files.

Usage: seeds.py DATA OUT
Writes OUT/<target>/<name> for every target of tests/fuzz (bam_record, bgzf,
vcf_text, vcf_window, fasta, intervals, index, cram_index). Needs samtools and
bgzip.
"""

import gzip
import os
import struct
import subprocess
import sys


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sh(argv, stdin=None):
    return subprocess.run(argv, input=stdin, stdout=subprocess.PIPE, check=True).stdout


def linear_idx(path, text, tree):
    """An ".idx" of the plain VCF text at path: linear (8000-base bins) or one
    interval per contig."""
    records = {}  # contig -> [(start, end, line start, line end)]
    order = []
    at = 0
    for line in text.split(b"\n")[:-1]:
        nxt = at + len(line) + 1
        if not line.startswith(b"#"):
            f = line.split(b"\t")
            start = int(f[1]) - 1
            if f[0] not in records:
                records[f[0]] = []
                order.append(f[0])
            records[f[0]].append((start, start + len(f[3]), at, nxt))
        at = nxt
    st = os.stat(path)
    out = b"TIDX" + struct.pack("<ii", 2 if tree else 1, 3) + path.encode() + b"\0"
    out += struct.pack("<qq", st.st_size, int(st.st_mtime) * 1000) + b"\0" + struct.pack("<i", 0)
    out += struct.pack("<i", 0)  # properties
    out += struct.pack("<i", len(order))
    for c in order:
        recs = records[c]
        out += c + b"\0"
        if tree:
            out += struct.pack("<i", 1)
            out += struct.pack("<iiqi", recs[0][0] + 1, max(r[1] for r in recs), recs[0][2], recs[-1][3] - recs[0][2])
            continue
        last_bin = recs[-1][0] // 8000
        positions = []
        for k in range(last_bin + 1):
            positions.append(next((r[2] for r in recs if r[0] >= k * 8000), recs[-1][3]))
        positions.append(recs[-1][3])
        longest = max(r[1] - r[0] for r in recs)
        out += struct.pack("<iiiii", 8000, last_bin + 1, longest, 0, len(recs))
        out += b"".join(struct.pack("<q", p) for p in positions)
    return out


def main():
    data, out = sys.argv[1], sys.argv[2]
    sam = os.path.join(data, "slice.sam")
    raw_bam = sh(["samtools", "view", "-u", "--no-PG", sam])  # BGZF with level 0
    raw_bam = gzip.decompress(raw_bam)
    # The body after the header: skip magic, text and contigs.
    l_text = struct.unpack("<i", raw_bam[4:8])[0]
    p = 8 + l_text
    n_ref = struct.unpack("<i", raw_bam[p:p + 4])[0]
    p += 4
    for _ in range(n_ref):
        l_name = struct.unpack("<i", raw_bam[p:p + 4])[0]
        p += 8 + l_name
    body = raw_bam[p:]
    # The first records whole (small inputs fuzz faster).
    cut = 0
    while cut < 8000:
        cut += 4 + struct.unpack("<i", body[cut:cut + 4])[0]
    write(os.path.join(out, "bam_record", "slice-whole"), b"B" + raw_bam[:p + cut])
    write(os.path.join(out, "bam_record", "slice-records"), body[:cut])

    truth_gz = read(os.path.join(data, "truth.vcf.gz"))
    truth = gzip.decompress(truth_gz)
    write(os.path.join(out, "bgzf", "truth.vcf.gz"), truth_gz)
    write(os.path.join(out, "bgzf", "truth.vcf.gz.tbi"), read(os.path.join(data, "truth.vcf.gz.tbi")))

    blocks = (b"#FGQB\t5\t20\t30\tchr2\t100\tA3C\t10x3+11x2\t25x5\t0,30,450\n"
              b"#FGQB\t0\t-1\t-1\tchr2\t501\t\t\t\t\n")
    gvcf = (b"##fileformat=VCFv4.2\n##contig=<ID=chr1,length=5000>\n"
            b"##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
            b"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
            b"chr1\t1\t.\tA\t<NON_REF>\t.\t.\tEND=99\tGT:DP:GQ:MIN_DP:PL\t0/0:12:30:9:0,30,450\n"
            b"chr1\t100\t.\tAC\tA,<NON_REF>\t50\tPASS\tDP=9\tGT:DP:GQ:PL\t0/1:9:40:40,0,90,60,90,150\n"
            b"chr1\t102\t.\tT\t<NON_REF>\t.\t.\tEND=4000\tGT:DP:GQ:MIN_DP:PL\t0/0:10:60:8:0,60,900\n")
    write(os.path.join(out, "vcf_text", "truth.vcf"), truth)
    write(os.path.join(out, "vcf_text", "blocks"), blocks)
    write(os.path.join(out, "vcf_text", "gvcf"), gvcf)
    # The window target takes 32 bytes of moves and a mode byte from the end.
    moves = bytes((i * 73 + 11) % 256 for i in range(32))
    write(os.path.join(out, "vcf_window", "truth.vcf"), truth + moves + b"\0")
    write(os.path.join(out, "vcf_window", "truth.vcf.gz"), truth + moves + b"\1")
    write(os.path.join(out, "vcf_window", "gvcf"), gvcf + moves + b"\0")

    fasta = sh(["samtools", "faidx", os.path.join(data, "ref.fa"), "NC_016823.1:1-1500", "NC_016834.1:1-700"])
    work = os.path.join(out, ".work")
    os.makedirs(work, exist_ok=True)
    small = os.path.join(work, "small.fa")
    write(small, fasta)
    sh(["samtools", "faidx", small])
    write(os.path.join(out, "fasta", "two-contigs"), fasta + b"\0" + read(small + ".fai"))
    write(os.path.join(out, "fasta", "no-index"), fasta)

    bed = read(os.path.join(data, "intervals.bed"))
    write(os.path.join(out, "intervals", "intervals.bed"), bed)
    write(os.path.join(out, "intervals", "confident.bed"), read(os.path.join(data, "confident.bed")))
    picard = b"@HD\tVN:1.6\n@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:5000\nc1\t100\t2000\t+\tt1\nc2\t1\t5000\t-\tt2\n"
    write(os.path.join(out, "intervals", "picard"), picard)
    write(os.path.join(out, "intervals", "regions"), b"c1:100-200,c2\nc1:1,500-2,000\nNO_COOR\n")

    write(os.path.join(out, "index", "sample.bam.bai"), b"\0\x10\x27\0\0" + read(os.path.join(data, "sample.bam.bai")))
    write(os.path.join(out, "index", "truth.vcf.gz.tbi"),
          b"\1\x10\x27\0\0" + gzip.decompress(read(os.path.join(data, "truth.vcf.gz.tbi"))))
    # The .idx describe the file the target writes: the truth VCF unpacked
    # into its scratch folder; only the size and the offsets must agree.
    plain = os.path.join(work, "truth.vcf")
    write(plain, truth)
    write(os.path.join(out, "index", "truth.vcf.idx"), b"\2\x10\x27\0\0" + linear_idx(plain, truth, False))
    write(os.path.join(out, "index", "truth.vcf.tree.idx"), b"\2\x10\x27\0\0" + linear_idx(plain, truth, True))
    # The .crai of the sample CRAM, whole and with a line moved to another
    # container's offset; four steering bytes first.
    crai = gzip.decompress(read(os.path.join(data, "sample.cram.crai")))
    write(os.path.join(out, "cram_index", "sample.crai"), b"\x10\x27\x01\0" + crai)
    lines = crai.split(b"\n")
    fields = lines[2].split(b"\t")
    fields[3] = lines[3].split(b"\t")[3]
    lines[2] = b"\t".join(fields)
    write(os.path.join(out, "cram_index", "moved.crai"), b"\xa0\x86\x01\0" + b"\n".join(lines))
    # Records that do not parse, for the record checks.
    write(os.path.join(out, "vcf_text", "bad-records"),
          gvcf + b"chr1\t4001\t.\tA\tC\t6x.4\t.\t.\tGT:DP\t0/x:1a\n"
          b"chr1\t4002\t.\tA\tC\t3\t.\tFS<-0.7\tGT:PL\t0/1:0,a,3:7\n")
    for name in os.listdir(work):
        os.unlink(os.path.join(work, name))
    os.rmdir(work)


if __name__ == "__main__":
    main()
