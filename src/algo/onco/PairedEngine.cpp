/*
 * Runs up to two component engines in step over one shard. beginShard and process forward each
 * call, then derive the span from the components' own spans. finish pairs their results, which
 * mergePaired later splits between the two algorithms.
 */
#include "algo/onco/PairedEngine.h"

#include <algorithm>
#include <cstdint>

PairedEngine::PairedEngine(AlgoContext* ctx, Algo* owner, std::unique_ptr<Algo::Engine> first,
                           std::unique_ptr<Algo::Engine> second, bool rangesOnly)
    : Algo::Engine(ctx, owner), first_(std::move(first)), second_(std::move(second)), rangesOnly_(rangesOnly) {}

PairedEngine::~PairedEngine() = default;

void PairedEngine::beginShard() {
  if (rangesOnly_) {
    spanBegin_ = ctx_->shard.begin;
    spanEnd_ = ctx_->shard.end;
    return;
  }
  // Starting values the first component replaces: spans 900 to 5000 and 1000 to 5200 give 900 to
  // 5200.
  spanBegin_ = UINT32_MAX;
  spanEnd_ = 0;
  for (Algo::Engine* e : {first_.get(), second_.get()}) {
    if (!e) continue;
    e->beginShard();
    spanBegin_ = std::min(spanBegin_, e->spanBegin());
    spanEnd_ = std::max(spanEnd_, e->spanEnd());
  }
}

void PairedEngine::process(uint32_t begin, uint32_t end) {
  if (rangesOnly_) {
    spanBegin_ = begin;
    return;
  }
  // After a step ending at 2000, a component still at 1800 holds the begin at 1800.
  spanBegin_ = end;
  for (Algo::Engine* e : {first_.get(), second_.get()}) {
    if (!e) continue;
    e->process(begin, end);
    spanBegin_ = std::min(spanBegin_, e->spanBegin());
  }
}

std::unique_ptr<Algo::Result> PairedEngine::finish() {
  std::unique_ptr<PairedResult> r(new PairedResult);
  if (rangesOnly_) return r;
  if (first_) r->first = first_->finish();
  if (second_) r->second = second_->finish();
  return r;
}

void mergePaired(const Shard& shard, std::unique_ptr<Algo::Result> result, Algo* first, Algo* second) {
  auto* pair = dynamic_cast<PairedResult*>(result.get());
  if (!pair) return;
  if (first && pair->first) first->merge(shard, std::move(pair->first));
  if (second && pair->second) second->merge(shard, std::move(pair->second));
}
