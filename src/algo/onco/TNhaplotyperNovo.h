#ifndef DRIVER_ALGO_ONCO_TNHAPLOTYPERNOVO_H
#define DRIVER_ALGO_ONCO_TNHAPLOTYPERNOVO_H

// TNhaplotyperNovo: the small-variant half of "Ondrisk", built by the
// Ondrisk algorithm from its parsed settings (never named on the command
// line). It keeps the blocks it is given; every engine copies them.

#include <memory>
#include <string>

#include "algo/Algo.h"
#include "algo/onco/NovoParam.h"

class TNhaplotyperNovo : public Algo {
 public:
  // name is the algorithm name of messages and header lines ("Ondrisk").
  TNhaplotyperNovo(AlgoContext* ctx, const std::string& name, const OndriskParam& param, const NovoFileParam& files);
  ~TNhaplotyperNovo() override;

  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  const OndriskParam& param() const { return param_; }
  const NovoFileParam& files() const { return files_; }

 private:
  OndriskParam param_;
  NovoFileParam files_;
};

#endif  // DRIVER_ALGO_ONCO_TNHAPLOTYPERNOVO_H
