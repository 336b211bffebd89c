#include "algo/onco/TNhaplotyperNovo.h"

TNhaplotyperNovo::TNhaplotyperNovo(AlgoContext* ctx, const std::string& name, const OndriskParam& param,
                                   const NovoFileParam& files)
    : Algo(ctx, name), param_(param), files_(files) {
  addModes(runModeBit(kModeShardedTraversal));
}

TNhaplotyperNovo::~TNhaplotyperNovo() = default;

void TNhaplotyperNovo::merge(const Shard&, std::unique_ptr<Algo::Result>) {}

std::unique_ptr<Algo::Engine> TNhaplotyperNovo::createEngine(AlgoContext*, int) { return nullptr; }
