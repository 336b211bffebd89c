/*
 * Counts how the records of evaluation VCF tracks match those of comparison tracks and writes the
 * counts as a tabular report. The constructor turns options into track lists and readers, and init
 * then builds the stratifiers and evaluators and sizes the cell table, so it must run before an
 * engine is created. Each engine pairs records by start position and updates its own cells, which
 * merge folds into the totals that finish prints. Counting, merging and printing share one layout:
 * a cell's index is the stratum combination times the number of evaluators, plus the evaluator's
 * index.
 */
#include "algo/varcal/VariantEvaluator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/varcal/VariantEvalColumns.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/VCFCache.h"

namespace {

TemplateAlgoBuilder<VariantEvaluator> registerVariantEvaluator("VariantEvaluator", "_hidden");

// The tracks the options name, in command-line order: --name names the next
// comparison or evaluation file.
struct Tracks {
  // Keyed by track name, so a repeated name replaces the earlier path, and iteration runs in name
  // order. That order, not the command line's, fixes the track indexes.
  std::map<std::string, std::string> eval, comp;
  std::set<std::string> knownNames;
  // Every file with whether its contigs must all be the reference's (dbSNP
  // and known files may hold others).
  std::vector<std::pair<std::string, bool>> inputs;
  std::string pending;
  // Kept apart from the string so that an empty name still counts as given.
  bool named = false;

  void setName(const char* value) {
    pending = value;
    named = true;
  }
  void addDbsnp(const char* path) {
    inputs.emplace_back(path, false);
    comp["dbsnp"] = path;
  }
  void addKnown(const char* path) {
    inputs.emplace_back(path, false);
    knownNames.insert(path);
  }
  void addComp(const char* path) {
    inputs.emplace_back(path, true);
    comp[named ? pending : "comp"] = path;
  }
  void addEval(const char* path) {
    inputs.emplace_back(path, true);
    eval[named ? pending : "eval"] = path;
  }
};


const char kUsage[] =
    "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] --eval eval.vcf report.txt\n\n";

// Must equal the number of evaluators that init creates. It sizes the cell table, while count()
// strides by evaluators_.size(), so a larger list would index past the end of the cells.
constexpr int kEvaluators = 8;

}  // namespace

class VariantEvaluator::Result final : public Algo::Result {
 public:
  uint64_t processed = 0;
  Cells cells;
};

// One worker's reader copies and cell table. Per step it pairs the records
// starting in the step and counts every pair.
class VariantEvaluator::Engine final : public Algo::Engine {
 public:
  // Copies the readers because setContig and setWindow change a reader's state, which workers
  // cannot share. The scratch is sized from the stratifiers, so they must exist by now.
  Engine(AlgoContext* ctx, VariantEvaluator* algo) : Algo::Engine(ctx, algo), algo_(algo) {
    for (const auto& r : algo->evalReaders_) evalReaders_.emplace_back(new VCFCache(*r));
    for (const auto& r : algo->compReaders_) compReaders_.emplace_back(new VCFCache(*r));
    bits_.resize(algo->stratifiers_.size());
    setBits_.resize(algo->stratifiers_.size());
  }

  void beginShard() override {
    Algo::Engine::beginShard();
    for (auto& r : evalReaders_) r->setContig(ctx_->shard.contig);
    for (auto& r : compReaders_) r->setContig(ctx_->shard.contig);
    processed_ = 0;
    // Clearing before resizing makes every cell empty; resize alone would keep counts from an
    // earlier shard.
    cells_.clear();
    cells_.resize(algo_->cellCount_);
  }

  void process(uint32_t begin, uint32_t end) override {
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* evalCounter = getProfileCounter("eval");
    {
      ProfileTimer timer(fetchCounter);
      sites_.clear();
      // Evaluation tracks must be fetched first: the stable sort keeps this order within a
      // position, and evaluatePosition relies on it to split the two groups.
      fetch(evalReaders_, begin, end, false);
      fetch(compReaders_, begin, end, true);
      // Stable: at one start the evaluation records (tracks in index
      // order, records in file order) stay ahead of the comparison ones.
      std::stable_sort(sites_.begin(), sites_.end(),
                       [](const SitePair& a, const SitePair& b) { return start(a) < start(b); });
    }
    {
      ProfileTimer timer(evalCounter);
      for (size_t at = 0; at < sites_.size();) {
        size_t next = at;
        const uint32_t pos = start(sites_[at]);
        while (next < sites_.size() && start(sites_[next]) == pos) ++next;
        evaluatePosition(at, next);
        at = next;
      }
    }
    // Counts positions, not records: a step from 1000 to 1500 adds 500 even when no track has a
    // record there.
    processed_ += end - begin;
  }

  std::unique_ptr<Algo::Result> finish() override {
    std::unique_ptr<Result> r(new Result());
    r->processed = processed_;
    r->cells.swap(cells_);
    processed_ = 0;
    return r;
  }

 private:
  // A fetched pair has only one side filled, so the position comes from whichever is present. One
  // of the two records must be non-null.
  static uint32_t start(const SitePair& p) { return p.eval.record ? p.eval.record->start : p.comp.record->start; }

  void fetch(std::vector<std::unique_ptr<VCFCache>>& readers, uint32_t begin, uint32_t end, bool comp) {
    for (size_t k = 0; k < readers.size(); ++k) {
      readers[k]->setWindow(begin, end);
      events_.clear();
      readers[k]->getEvents(begin, end, events_);
      for (const VCFCache::Event* e : events_) {
        // Keeps a record only in the step that holds its start, so one that reaches into the next
        // step is not counted twice.
        if (e->start < begin || e->start >= end) continue;
        sites_.emplace_back();
        (comp ? sites_.back().comp : sites_.back().eval) = classifyTrackVariant(e, int32_t(k));
      }
    }
  }

  // The pairs [from, to) all start at one position: the evaluation pairs
  // first, then the comparison pairs.
  void evaluatePosition(size_t from, size_t to) {
    // The boundary has to be found before the loops below, because matching fills in the
    // comparison side of evaluation pairs and would blur the split.
    size_t evalEnd = from;
    while (evalEnd < to && !sites_[evalEnd].comp.record) ++evalEnd;
    const int32_t evalTracks = int32_t(algo_->evalNames_.size());
    const int32_t compTracks = int32_t(algo_->compNames_.size());
    // Each evaluation track is matched against each comparison track on its own, so one record is
    // counted once per opposing track. Without comparison tracks the inner loop never runs and
    // nothing is counted.
    for (int32_t i = 0; i < evalTracks; ++i) {
      for (int32_t j = 0; j < compTracks; ++j) {
        for (size_t c = evalEnd; c < to; ++c) {
          if (sites_[c].comp.track != j) continue;
          // Drops the match left by the previous track combination. The track index is set even
          // without a record, so an unmatched pair still tells which track it was compared with.
          sites_[c].eval = TrackVariant();
          sites_[c].eval.track = i;
        }
        for (size_t e = from; e < evalEnd; ++e) {
          SitePair& p = sites_[e];
          if (p.eval.track != i) continue;
          p.comp = TrackVariant();
          p.comp.track = j;
          // Best match so far: 0 for none, 1 for compatible, 2 for identical alleles. If the
          // evaluation record is A to G and the comparison track holds A to T and then A to G,
          // both of one type, the first is taken at level 1 and the second replaces it at level 2.
          int best = 0;
          for (size_t c = evalEnd; c < to; ++c) {
            SitePair& q = sites_[c];
            if (q.comp.track != j) continue;
            int level;
            // Type 0 on either side is compatible with every type, but stays at level 1 even when
            // the alleles are equal.
            if (p.eval.type == 0 || q.comp.type == 0) {
              level = 1;
            } else if (p.eval.type != q.comp.type) {
              continue;
            } else {
              level = p.eval.alt == q.comp.alt && p.eval.ref == q.comp.ref ? 2 : 1;
            }
            // The first compatible record is kept until the first exact one arrives; later exact
            // ones do not replace it.
            if (!p.comp.record || (level == 2 && best < 2)) p.comp = q.comp;
            // Marks the comparison record as matched even when the evaluation record keeps another
            // partner, so it is not counted again as unmatched below.
            q.eval = p.eval;
            best = std::max(best, level);
          }
        }
        // Counting waits until matching is complete, since a later record can still improve a
        // match. Evaluation records count whether matched or not, comparison records only when
        // nothing claimed them.
        for (size_t e = from; e < evalEnd; ++e)
          if (sites_[e].eval.track == i) count(sites_[e]);
        for (size_t c = evalEnd; c < to; ++c)
          if (sites_[c].comp.track == j && !sites_[c].eval.record) count(sites_[c]);
      }
    }
  }

  // Updates every evaluator in every stratum combination the pair belongs to.
  void count(const SitePair& pair) {
    const auto& stratifiers = algo_->stratifiers_;
    const size_t n = stratifiers.size();
    // A pair may belong to several values of one stratifier. If a stratifier selects no value, the
    // pair is dropped from every cell.
    for (size_t k = 0; k < n; ++k) {
      bits_[k].clear();
      stratifiers[k]->stratify(pair, bits_[k]);
      setBits_[k].clear();
      for (size_t v = 0; v < bits_[k].size(); ++v)
        if (bits_[k][v]) setBits_[k].push_back(uint32_t(v));
      if (setBits_[k].empty()) return;
    }
    // Walk the cross product of the set values, last stratifier fastest.
    digits_.assign(n, 0);
    for (;;) {
      size_t flat = 0;
      // Builds a mixed-radix index. With strata of 2 and 3 values and chosen values 1 and 2, flat
      // is 1 * 3 + 2 = 5; with 8 evaluators, evaluator 4 then uses cell 5 * 8 + 4 = 44.
      for (size_t k = 0; k < n; ++k) flat = flat * algo_->strata_[k].size() + setBits_[k][digits_[k]];
      for (size_t e = 0; e < algo_->evaluators_.size(); ++e)
        algo_->evaluators_[e]->update(cells_[flat * algo_->evaluators_.size() + e], pair);
      // Advances like an odometer: a digit that reaches its limit returns to 0 and carries to the
      // left. With 1 and 2 set values the digits go 0,0 then 0,1, and the next carry brings k to 0
      // and ends the walk. With no stratifiers the body runs once.
      size_t k = n;
      while (k > 0 && ++digits_[k - 1] == setBits_[k - 1].size()) digits_[--k] = 0;
      if (k == 0) break;
    }
  }

  VariantEvaluator* algo_;
  std::vector<std::unique_ptr<VCFCache>> evalReaders_, compReaders_;
  Cells cells_;
  uint64_t processed_ = 0;
  // Per-step scratch, kept to avoid allocating per step.
  std::vector<const VCFCache::Event*> events_;
  std::vector<SitePair> sites_;
  // bits_[k][v] is non-zero when the pair belongs to value v of stratifier k. setBits_[k] lists
  // those v, and digits_[k] is a position in that list, not a value itself.
  std::vector<std::vector<char>> bits_;
  std::vector<std::vector<uint32_t>> setBits_;
  std::vector<size_t> digits_;
};

using TrackRow = OptionRows<Tracks>;
const OptionDef VariantEvaluator::kOptions[] = {
    TrackRow::call<&Tracks::addDbsnp>("dbsnp", 1, "dbSNP file").letter('d').input(),
    TrackRow::call<&Tracks::addKnown>("known", 1, "Known variants file").letter('k').input(),
    TrackRow::call<&Tracks::addComp>("comp", 1, "Comparison file").input(),
    TrackRow::call<&Tracks::addEval>("eval", 1, "Evaluation file (required)").input(),
    TrackRow::call<&Tracks::setName>("name", 1, "Track name for the next comp or eval file"),
    endOfOptions(),
};

VariantEvaluator::VariantEvaluator(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  OptionTable table(kOptions);
  // Help mode leaves the object without tracks, readers or output, which is why init and finish
  // return early too.
  if (helpMode()) {
    printUsage(kUsage, table);
    return;
  }
  Tracks tracks;
  const std::vector<std::string> outputs = table.parse(name(), argc, argv, &tracks);
  std::map<std::string, std::string>& evalTracks = tracks.eval;
  std::map<std::string, std::string>& compTracks = tracks.comp;
  std::set<std::string>& knownNames = tracks.knownNames;
  for (const auto& input : tracks.inputs) {
    // Calls and comparison tracks must fit the reference whole; dbSNP and
    // known files are known sites, which must at least name its contigs.
    if (!input.second)
      checkKnownSites(input.first.c_str());
    else
      requireVcfContigs(ctx->reference, input.first, true, contigsLead(name(), input.first), VcfUse::kCalls);
  }
  if (outputs.empty()) throw std::invalid_argument(name() + ": missing output file");
  if (outputs.size() > 1) throw std::invalid_argument(name() + ": extra argument after output");
  if (!ctx->reference) throw std::invalid_argument(formatError("%s: Missing reference", name().c_str()));
  output_ = outputs[0];
  if (evalTracks.empty()) throw std::invalid_argument(name() + ": no evaluation track");

  for (const auto& t : compTracks) {
    // The size before the push is the index this track is about to get, so known_ holds track
    // indexes rather than names.
    if (knownNames.count(t.first)) known_.insert(int32_t(compNames_.size()));
    compNames_.push_back(t.first);
    compPaths_.push_back(t.second);
  }
  // A known name that is no comparison track would silently file every site
  // as novel.
  for (const std::string& k : knownNames) {
    if (compTracks.count(k)) continue;
    std::string names;
    for (const std::string& n : compNames_) names += (names.empty() ? "" : ", ") + n;
    throw std::invalid_argument(name() + ": known track " + k + " is not the name of a comparison track (" +
                                (names.empty() ? std::string("there is none") : "comparison tracks: " + names) +
                                ")");
  }
  for (const auto& t : evalTracks) {
    evalNames_.push_back(t.first);
    evalPaths_.push_back(t.second);
  }
  // Readers follow the order of the names, so a reader's position serves as the track index that
  // fetch passes on.
  for (const std::string& p : evalPaths_) evalReaders_.emplace_back(new VCFCache(p.c_str()));
  for (const std::string& p : compPaths_) compReaders_.emplace_back(new VCFCache(p.c_str()));

  OutputFiles::run().declare(name(), output_);
}

VariantEvaluator::~VariantEvaluator() = default;

void VariantEvaluator::init() {
  if (helpMode()) return;
  stratifiers_ = makeVariantStratifiers(compNames_, evalNames_, known_);
  // The evaluators hold a pointer to processed_, which merge keeps raising, so its value is final
  // only after the last merge.
  evaluators_ = makeVariantEvaluators(&processed_);
  // One cell per evaluator and stratum combination: 8 evaluators with strata of 2 and 3 values
  // give 48.
  cellCount_ = kEvaluators;
  strata_.clear();
  for (const auto& s : stratifiers_) {
    strata_.push_back(s->values());
    cellCount_ *= uint32_t(s->values().size());
  }
  totals_.clear();
  totals_.resize(cellCount_);
}

std::unique_ptr<Algo::Engine> VariantEvaluator::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

// Takes no lock while changing the totals, so calls must not overlap. A null result or one of
// another type is ignored.
void VariantEvaluator::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  if (!result) return;
  Result* r = dynamic_cast<Result*>(result.get());
  if (!r) return;
  processed_ += r->processed;
  for (size_t i = 0; i < totals_.size() && i < r->cells.size(); ++i) {
    if (!r->cells[i]) continue;
    if (!totals_[i]) {
      // The first non-empty cell is taken over whole; later ones are added to it. The remainder of
      // the index recovers the evaluator, as 44 % 8 gives 4.
      totals_[i] = std::move(r->cells[i]);
    } else {
      evaluators_[i % evaluators_.size()]->merge(totals_[i], r->cells[i]);
      r->cells[i].reset();
    }
  }
}

// The report: "#:GATKReport.v1.1:N" with N the number of tables, then per
// evaluator a table of tab-separated lines:
//   #:GATKTable:COLUMNS:ROWS:%s:%s:%s:%s:%s:FORMAT:FORMAT:...:;
//   #:GATKTable:NAME:DESCRIPTION
//   NAME  CompRod  EvalRod  JexlExpression  Novelty  COLUMN ...
//   NAME  comp     eval     none            all      VALUE  ...   (rows)
//   (empty line)
// Rows follow the stratum combinations in flat-index order; a combination
// whose cell is empty has no row.
void VariantEvaluator::writeReport(FILE* out, const std::vector<const Stratifier*>& stratifiers,
                                   const std::vector<const Evaluator*>& evaluators, const Cells& cells) {
  const size_t ne = evaluators.size();
  size_t combinations = 1;
  for (const Stratifier* s : stratifiers) combinations *= s->values().size();
  fprintf(out, "#:GATKReport.v1.1:%zu\n", ne);
  std::vector<size_t> digits(stratifiers.size());
  for (size_t e = 0; e < ne; ++e) {
    const Evaluator* ev = evaluators[e];
    const auto& columns = ev->columns();
    // The header carries the row count, so rows are counted before any is printed. Both passes
    // must skip the same empty cells.
    int rows = 0;
    for (size_t flat = 0; flat < combinations; ++flat)
      if (cells[flat * ne + e]) rows += ev->rows();
    fprintf(out, "#:GATKTable:%d:%d:", int(1 + stratifiers.size() + columns.size()), rows);
    // The loop runs once more than there are stratifiers, for the leading table name column. fputs
    // writes the percent sign as it is, where fprintf would read a conversion.
    for (size_t k = 0; k <= stratifiers.size(); ++k) fputs("%s:", out);
    for (const VariantEvalColumn& c : columns) fprintf(out, "%s:", c.format);
    fputs(";\n", out);
    fprintf(out, "#:GATKTable:%s:%s\n", ev->name(), ev->description());
    fputs(ev->name(), out);
    for (const Stratifier* s : stratifiers) fprintf(out, "\t%s", s->name());
    for (const VariantEvalColumn& c : columns) fprintf(out, "\t%s", c.name);
    fputc('\n', out);
    for (size_t flat = 0; flat < combinations; ++flat) {
      const Evaluation* counters = cells[flat * ne + e].get();
      if (!counters) continue;
      size_t rest = flat;
      // Reverses the index built in count(), last stratifier first: with 2 and 3 values, 5 gives 5
      // % 3 = 2, then 1 % 2 = 1, so the digits are 1 and 2.
      for (size_t k = stratifiers.size(); k-- > 0;) {
        digits[k] = rest % stratifiers[k]->values().size();
        rest /= stratifiers[k]->values().size();
      }
      for (int r = 0; r < ev->rows(); ++r) {
        fputs(ev->name(), out);
        for (size_t k = 0; k < stratifiers.size(); ++k) fprintf(out, "\t%s", stratifiers[k]->values()[digits[k]].c_str());
        ev->print(out, *counters, r);
        fputc('\n', out);
      }
    }
    fputc('\n', out);
  }
}

void VariantEvaluator::finish() {
  if (helpMode()) return;
  if (compNames_.empty())
    fprintf(stderr, "%s: warning: no comparison track was given, so nothing was counted: the report has no rows\n",
            name().c_str());
  FILE* out = OutputFiles::run().fopenToWrite(output_, "w");
  if (!out) {
    refuseFileLimit(output_, errno);
    perror(output_.c_str());
    throw std::invalid_argument(name() + ": failed to open output file");
  }
  std::vector<const Stratifier*> stratifiers;
  for (const auto& s : stratifiers_) stratifiers.push_back(s.get());
  std::vector<const Evaluator*> evaluators;
  for (const auto& e : evaluators_) evaluators.push_back(e.get());
  // Cleared so that a non-zero errno afterwards stems from the writing and not from an earlier
  // call.
  errno = 0;
  writeReport(out, stratifiers, evaluators, totals_);
  // A write error (a full disk) sticks to the stream; fclose reports the
  // final flush. Either fails the run, which then discards the partial file.
  const bool writeFailed = ferror(out) != 0;
  // Saved before fclose can overwrite it. EIO stands in when the stream failed but errno was not
  // set.
  const int writeErrno = errno ? errno : EIO;
  errno = 0;
  const int closed = fclose(out);
  if (writeFailed || closed != 0) {
    const int err = writeFailed ? writeErrno : (errno ? errno : EIO);
    throwFileFailure(output_, err,
                     formatError("%s: Failed to close file %s: %s\n", name().c_str(), output_.c_str(), strerror(err)));
  }
  // Engines created after this point would copy no readers, so all processing must be over.
  evalReaders_.clear();
  compReaders_.clear();
}
