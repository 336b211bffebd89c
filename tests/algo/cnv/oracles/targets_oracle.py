# targets_oracle.py MODE IN FAI OUT
#   split N: IN is the merged, padded target BED (names joined with "|");
#     entries of at least 2N bases are cut into pieces of length // (length // N)
#     bases, the last one running to the end once fewer than 2N bases remain.
#   midpoint: IN is the padded BED in file order; each overlap of neighbours
#     is cut at (end + begin + 1) // 2.
# OUT lists "contig begin end name" in the order of the contigs in FAI.
import sys

mode = sys.argv[1]
if mode == "split":
    n = int(sys.argv[2])
    src, fai, dst = sys.argv[3:6]
else:
    src, fai, dst = sys.argv[2:5]
order = [line.split("\t")[0] for line in open(fai)]
by_contig = {}
for line in open(src):
    f = line.rstrip("\n").split("\t")
    by_contig.setdefault(f[0], []).append([int(f[1]), int(f[2]), f[3]])
out = []
for contig in order:
    entries = by_contig.get(contig, [])
    if mode == "split":
        for b, e, name in entries:
            length = e - b
            if length < 2 * n:
                out.append((contig, b, e, name))
                continue
            step = length // (length // n)
            k, start = 0, b
            while start < e:
                stop = e if e - start < 2 * n else start + step
                out.append((contig, start, stop, "%s_%d" % (name, k)))
                k, start = k + 1, stop
    else:
        for i in range(len(entries) - 1):
            if entries[i][1] > entries[i + 1][0]:
                mid = (entries[i][1] + entries[i + 1][0] + 1) // 2
                entries[i][1] = mid
                entries[i + 1][0] = mid
        out += [(contig, b, e, name) for b, e, name in entries]
with open(dst, "w") as f:
    for r in out:
        f.write("%s\t%d\t%d\t%s\n" % r)
