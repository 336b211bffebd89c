# Counts the reads of each step by their start; the algorithm adds up the
# shards' counts and writes the total to the file named by its argument.


class Algo:
    def __init__(self, ctx, out):
        self.out = out
        self.total = 0

    def engine(self, ctx):
        return Engine(ctx)

    def open(self):
        pass

    def accumulate(self, count):
        self.total += count

    def close(self):
        with open(self.out, "w") as f:
            f.write("%d\n" % self.total)


class Engine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        self.count = 0

    def step(self, begin, end):
        for read in self.ctx.fetch_reads(begin, end):
            if begin <= read.start < end:
                self.count += 1

    def stop(self):
        return self.count
