#!/usr/bin/env python3
"""Votes of the forests of a random-forest model body, through python's
OpenCV, on features computed here from the VCF text.

  tnmodel_oracle.py BODY_JSON VCF
      One line per record: the share of the trees of the record's type that
      vote for class 1. Types: SNP when REF and the whole ALT column are one
      character each, else INDEL. A feature is QUAL or an INFO key (values
      summed); a missing value is OpenCV's missing value (the largest float).
"""
import json
import sys

import cv2
import numpy as np

MISSING = float(np.finfo(np.float32).max)


def main(body_path, vcf_path):
    body = json.load(open(body_path))
    forests = {}
    for t in ("SNP", "INDEL"):
        m = body["Models"][t]
        kind = m.get("ModelType", "RF")
        fs = cv2.FileStorage(m[kind], cv2.FILE_STORAGE_READ | cv2.FILE_STORAGE_MEMORY)
        rt = cv2.ml.RTrees_create()
        rt.read(fs.getNode("my_model"))
        features = m.get("Features", body.get("Features", "")).split(",")
        forests[t] = (rt, features)
    for line in open(vcf_path):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        ref, alt, qual, info = f[3], f[4], f[5], f[7]
        items = {}
        if info != ".":
            for item in info.split(";"):
                key, eq, value = item.partition("=")
                if eq:
                    items.setdefault(key, []).extend(value.split(","))
        kind = "SNP" if len(ref) == 1 and len(alt) == 1 and alt != "." else "INDEL"
        rt, features = forests[kind]
        row = []
        for name in features:
            if name == "QUAL":
                row.append(MISSING if qual == "." else float(qual))
            elif name in items:
                row.append(sum(float(v) for v in items[name]))
            else:
                row.append(MISSING)
        votes = rt.getVotes(np.array([row], dtype=np.float32), 0)
        labels = list(votes[0])
        counts = votes[1]
        total = sum(int(c) for c in counts)
        p = int(counts[labels.index(1)]) / total if 1 in labels and total else 0.0
        print(repr(p))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
