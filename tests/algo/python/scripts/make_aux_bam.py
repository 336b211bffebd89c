#!/usr/bin/env python3
"""Writes a small BAM whose read carries an auxiliary field of every type
letter of the format: the numeric types, both texts, and arrays of every
element type, each type given as such (samtools would choose the smallest
integer type for a value). The record is packed here byte for byte and
compressed as BGZF blocks.

    make_aux_bam.py OUT.bam      (then: samtools index OUT.bam)
"""
import struct
import sys
import zlib


def bgzf_block(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    comp = c.compress(data) + c.flush()
    header = struct.pack("<BBBBIBBHBBHH", 31, 139, 8, 4, 0, 0, 255, 6, 66, 67, 2, len(comp) + 25)
    return header + comp + struct.pack("<II", zlib.crc32(data) & 0xFFFFFFFF, len(data))


def reg2bin(beg, end):
    end -= 1
    if beg >> 14 == end >> 14:
        return ((1 << 15) - 1) // 7 + (beg >> 14)
    if beg >> 17 == end >> 17:
        return ((1 << 12) - 1) // 7 + (beg >> 17)
    if beg >> 20 == end >> 20:
        return ((1 << 9) - 1) // 7 + (beg >> 20)
    if beg >> 23 == end >> 23:
        return ((1 << 6) - 1) // 7 + (beg >> 23)
    if beg >> 26 == end >> 26:
        return ((1 << 3) - 1) // 7 + (beg >> 26)
    return 0


def field(tag, kind, payload):
    return tag.encode() + kind.encode() + payload


def record(name, pos, aux):
    seq = "ACGTACGTAC"
    codes = {"A": 1, "C": 2, "G": 4, "T": 8}
    packed = bytes((codes[seq[i]] << 4) | codes[seq[i + 1]] for i in range(0, len(seq), 2))
    qname = name.encode() + b"\0"
    cigar = struct.pack("<I", len(seq) << 4)  # 10M
    body = struct.pack("<iiBBHHHiiii", 0, pos, len(qname), 60, reg2bin(pos, pos + len(seq)), 1, 0, len(seq), -1, -1,
                       0)
    body += qname + cigar + packed + bytes([30] * len(seq)) + field("RG", "Z", b"rg1\0") + aux
    return struct.pack("<i", len(body)) + body


def array(tag, sub, fmt, values):
    return field(tag, "B", sub.encode() + struct.pack("<I", len(values)) + struct.pack("<" + fmt * len(values), *values))


every = b"".join([
    field("XA", "A", b"x"),
    field("Xc", "c", struct.pack("<b", -5)),
    field("XC", "C", struct.pack("<B", 200)),
    field("Xs", "s", struct.pack("<h", -300)),
    field("XS", "S", struct.pack("<H", 60000)),
    field("Xi", "i", struct.pack("<i", -70000)),
    field("XI", "I", struct.pack("<I", 3000000000)),
    field("Xf", "f", struct.pack("<f", 1.5)),
    field("XZ", "Z", b"hello\0"),
    field("XH", "H", b"1AE3\0"),
    array("Bc", "c", "b", [-1, 2, 3]),
    array("BC", "C", "B", [1, 255]),
    array("Bs", "s", "h", [-300]),
    array("BS", "S", "H", [60000]),
    array("Bi", "i", "i", [-70000]),
    array("BI", "I", "I", [3000000000]),
    array("Bf", "f", "f", [0.5, 0.25]),
])
text = b"@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:NC_016823.1\tLN:5153\n@RG\tID:rg1\tSM:s1\n"
name = b"NC_016823.1\0"
data = b"BAM\1" + struct.pack("<i", len(text)) + text + struct.pack("<ii", 1, len(name)) + name + \
    struct.pack("<i", 5153)
data += record("every", 100, every)
with open(sys.argv[1], "wb") as out:
    out.write(bgzf_block(data) + bgzf_block(b""))
