# Writes the depth of every position of every step ("contig<TAB>pos<TAB>depth",
# 1-based) and the reference bases of every contig ("contig<TAB>bases") to the
# two files named by its arguments, in genome order.


class Algo:
    def __init__(self, ctx, depth_out, ref_out):
        self.depth = open(depth_out, "w")
        self.ref_out = ref_out
        self.bases = {}
        self.order = []

    def engine(self, ctx):
        return Engine(ctx)

    def open(self):
        pass

    def accumulate(self, shard):
        contig, begin, depths, bases = shard
        for i, d in enumerate(depths):
            self.depth.write("%s\t%d\t%d\n" % (contig, begin + i + 1, d))
        if contig not in self.bases:
            self.bases[contig] = []
            self.order.append(contig)
        self.bases[contig].append(bases)

    def close(self):
        self.depth.close()
        with open(self.ref_out, "w") as f:
            for contig in self.order:
                f.write("%s\t%s\n" % (contig, "".join(self.bases[contig])))


class Engine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        self.contig, self.begin, _ = self.ctx.fragment
        self.depths = []
        self.bases = []

    def step(self, begin, end):
        reads = self.ctx.fetch_reads(begin, end)
        self.depths.extend(self.ctx.coverage(begin, end, reads))
        self.bases.append(self.ctx.fetch_ref(begin, end))

    def stop(self):
        return (self.contig, self.begin, self.depths, "".join(self.bases))
