/*
 * Joint genotyping of one contig range at a time: for each position the engine picks at most one
 * covering record per input, merges their ALT alleles into one list, has the samples' likelihoods
 * recast onto that list, calls the site and hands it to annotate(). beginShard() has to come
 * before process(), whose first call in a shard replays earlier sites to learn which deletions
 * reach into it. mergedAlts_ and bndHaps_ run in parallel, and an allele tag is a one-based index
 * into them, 0 for <NON_REF> or -1 for spanning or unusable. A length of 0 marks an allele as
 * dropped while keeping its place, so indices stay valid. deletionSpans_ carries called deletions
 * from site to site and decides where a '*' allele may stand, which is why positions are handled
 * in ascending order.
 */
#include "algo/vcall/GVCFtyperEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "algo/annotator/Annotator.h"
#include "base/Profile.h"
#include "readdata/reference/FAHandle.h"

namespace {

constexpr uint32_t kRefMargin = 10;
constexpr int kStarCode = 4;  // "<*:DEL>"

// A mated breakend ALT ("G]chr2:100]" and the like).
bool isMatedBreakend(const char* s, size_t n) { return std::memchr(s, '[', n) || std::memchr(s, ']', n); }

// A single breakend: "X." or ".X".
bool isSingleBreakend(const Allele& a) {
  // The length test keeps a lone "." out. Symbolic alleles are ruled out before the bases are
  // read, because bases[0] of such an allele holds a code, not text.
  return a.length >= 2 && !a.isSymbolic() && (a.bases[0] == '.' || a.bases[a.length - 1] == '.');
}

// Value i of the record's INFO BNDHAP, or "".
std::string bndhapValue(const VCFCache::Event& record, size_t i) {
  for (const char* item = record.info(); *item;) {
    const size_t n = std::strcspn(item, ";");
    // A bare "BNDHAP=" has n == 7 and is passed over like any other key.
    if (n > 7 && std::strncmp(item, "BNDHAP=", 7) == 0) {
      const char* v = item + 7;
      const char* end = item + n;
      // Empty values count as items: for "BNDHAP=A,,C" index 1 gives "", index 2 gives "C" and
      // index 3 runs out and gives "". The test v <= end lets a value after a trailing comma be
      // read as empty.
      for (size_t k = 0; v <= end; ++k) {
        const char* comma = static_cast<const char*>(std::memchr(v, ',', size_t(end - v)));
        const char* stop = comma ? comma : end;
        if (k == i) return std::string(v, size_t(stop - v));
        if (!comma) break;
        v = comma + 1;
      }
      return std::string();
    }
    if (item[n] != ';') break;
    item += n + 1;
  }
  return std::string();
}

}  // namespace

GVCFtyper::Engine::Engine(AlgoContext* ctx, GVCFtyper* algo)
    : VariantCallAlgo::Engine(ctx, algo), typer_(*algo) {
  // Each engine works on its own copies, since it moves their windows along its own shards.
  for (const std::unique_ptr<VCFCache>& c : algo->inputCaches()) inputs_.emplace_back(new VCFCache(*c));
  alleleMaps_.resize(inputs_.size());
  // Likelihoods and attributes have one slot per output sample, whereas alleleMaps_ has one per
  // input.
  likelihoods_.resize(outputSamples_.size());
  attrs_.resize(outputSamples_.size());
}

GVCFtyper::Engine::~Engine() = default;

void GVCFtyper::Engine::beginShard() {
  VariantCallAlgo::Engine::beginShard();
  for (std::unique_ptr<VCFCache>& c : inputs_) c->setContig(shardContig());
  // Held deletions survive from one shard to the next on the same contig, so a neighbouring shard
  // need not work them out again. Names are compared by content, and a new contig starts with no
  // spans and nothing processed.
  if (!sitesContig_ || std::strcmp(sitesContig_, shardContig()) != 0) {
    sitesContig_ = shardContig();
    deletionSpans_.clear();
    sitesTo_ = 0;
  }
  seeded_ = false;
}

void GVCFtyper::Engine::process(uint32_t begin, uint32_t end) {
  // No reads are kept for this engine.
  spanBegin_ = end;
  // Seeding waits for the first range of the shard because only then is its start known. Later
  // ranges of the shard follow on and find the spans already held.
  if (!seeded_) {
    seeded_ = true;
    seedDeletions(begin, end);
  }
  processRange(begin, end, true);
  sitesTo_ = end;
}

void GVCFtyper::Engine::seedDeletions(uint32_t begin, uint32_t end) {
  // Where this engine's last shard of the contig ended at or before begin,
  // the deletions of its sites and of those before it that reach past
  // begin are still held; only the sites after it are looked at.
  if (sitesTo_ > begin) {
    // This engine has already gone past begin, and genotype() discards spans as it advances, so
    // the held ones can't be relied on here. Everything before begin is looked at afresh.
    deletionSpans_.clear();
    sitesTo_ = 0;
  } else {
    // Spans are half-open, so one that ends exactly at begin no longer covers it.
    deletionSpans_.erase(std::remove_if(deletionSpans_.begin(), deletionSpans_.end(),
                                        [begin](const std::pair<uint32_t, uint32_t>& s) { return s.second <= begin; }),
                         deletionSpans_.end());
  }
  // The last range ended right where this one starts, so the spans held are complete.
  if (sitesTo_ == begin) return;
  // A deletion called at a site p covers no more than the REF of the record
  // that carries it, [p, p + REF length), and it depends on the records at
  // p alone. The sites that matter are the starts of the records that reach
  // over begin, which the inputs' windows at begin hold (the index finds a
  // record by its whole span): far fewer than the positions before begin,
  // and found however long the deletion. The windows start kLookBack bases
  // before begin (or where the last shard ended, if nearer), so that most
  // such sites are read with the shard's own records; one further back is
  // read on its own, aside from the windows, which go on from where they
  // are to the next shard.
  const uint32_t from = std::max(sitesTo_, begin > kLookBack ? begin - kLookBack : 0);
  seedSites_.clear();
  for (std::unique_ptr<VCFCache>& input : inputs_) {
    scratch_.clear();
    // The window runs to end although only the base at begin is queried, so that the shard's own
    // records come with the same read.
    input->setWindow(from, end);
    input->getEvents(begin, begin + 1, scratch_);
    for (const VCFCache::Event* e : scratch_)
      if (e->start >= sitesTo_ && e->start < begin && e->start + e->refLength() > begin)
        seedSites_.push_back(e->start);
  }
  std::sort(seedSites_.begin(), seedSites_.end());
  // Several inputs often have a record at the same start. Processing it twice would enter its
  // deletion twice.
  seedSites_.erase(std::unique(seedSites_.begin(), seedSites_.end()), seedSites_.end());
  // With write false the sites are genotyped only for the deletions they leave in deletionSpans_.
  for (uint32_t p : seedSites_) processRange(p, p + 1, false, p < from);
}

Annotator::RawData* GVCFtyper::Engine::rawData(const std::string& key) {
  auto it = raw_.find(key);
  if (it != raw_.end()) return it->second.get();
  // Keys with a registered annotator get its way of combining values, and others are combined by
  // median. The result is stored even when null, so the lookup happens once per key and callers
  // must test the pointer.
  const AnnotatorBuilder* builder = findAnnotatorBuilder(infoAnnotatorRegistry(), key, &typer_);
  std::unique_ptr<Annotator::RawData> data = builder ? builder->createRawData(key) : newMedianRawData(key);
  Annotator::RawData* out = data.get();
  raw_[key] = std::move(data);
  return out;
}

// Feeds one input's INFO values into the accumulators of the site. A record that starts at p
// offers its keys except END, DB and BNDHAP; one that merely covers p offers only DP, as its other
// values describe another position.
void GVCFtyper::Engine::mergeInfo(const GvcfEvent& event, uint32_t p, size_t input, int64_t depth) {
  const bool starts = event.record->start == p;
  bool depthGiven = false;
  const char* info = event.record->info();
  for (const char* item = info; *item;) {
    const size_t n = std::strcspn(item, ";");
    const char* eq = static_cast<const char*>(std::memchr(item, '=', n));
    // Flags and keys with an empty value have nothing to accumulate.
    if (eq && eq + 1 < item + n) {
      const std::string key(item, size_t(eq - item));
      const bool offered = starts ? key != "END" && key != "DB" && key != "BNDHAP" : key == "DP";
      if (offered) {
        if (Annotator::RawData* data = rawData(key))
          data->accumulate(alleleMaps_[input], eq + 1, size_t(item + n - eq - 1));
        if (key == "DP") depthGiven = true;
      }
    }
    if (item[n] != ';') break;
    item += n + 1;
  }
  // Without a DP in INFO, the sum of the input's sample depths stands in, so the input still
  // counts towards the site's depth.
  if (!depthGiven) {
    if (Annotator::RawData* data = rawData("DP")) {
      const std::string text = std::to_string(depth);
      data->accumulate(alleleMaps_[input], text.data(), text.size());
    }
  }
}

// Calls the site and updates deletionSpans_. A positive result is treated as the number of ALT
// alleles still standing; results below 1 are passed on before any span is touched.
int GVCFtyper::Engine::genotype(uint32_t p, const Allele& ref, double& qual, bool snp) {
  int r = calcSiteQual(mergedAlts_, likelihoods_, qual, emitMode_, snp, callConf_, emitConf_);
  if (r < 1) return r;
  bool inside = false;
  for (size_t i = 0; i < deletionSpans_.size();) {
    const std::pair<uint32_t, uint32_t>& s = deletionSpans_[i];
    // Positions only move forward, so a span that ended by p can't cover a later site. The scan
    // stops at the first covering span, and expired ones behind it go in a later call.
    if (s.second <= p) {
      deletionSpans_.erase(deletionSpans_.begin() + std::ptrdiff_t(i));
      continue;
    }
    // The start is excluded: a deletion carried by a record at s.first leaves that position to the
    // record itself and covers only the bases after it.
    if (s.first < p && p < s.second) {
      inside = true;
      break;
    }
    ++i;
  }
  for (Allele& a : mergedAlts_) {
    if (a.length == 0) continue;
    if (a == kStarAllele) {
      // A '*' needs a called deletion over p. If the deletion it came from was not called, the
      // allele is dropped and no longer counted.
      if (!inside) {
        a.length = 0;
        --r;
      }
      continue;
    }
    if (a.isSymbolic() || a.length >= ref.length) continue;
    // Trailing bases shared with REF are not deleted, so the span ends before them. For REF CAGAG
    // and ALT CAG, shared grows to 2 and the span is [p, p + 3). The first ALT base is never
    // counted as shared.
    int shared = 0;
    if (a.length > 1)
      while (shared < a.length - 1 && a.bases[a.length - 1 - shared] == ref.bases[ref.length - 1 - shared]) ++shared;
    deletionSpans_.emplace_back(p, p + uint32_t(ref.length - shared));
  }
  if (r != 0) return r;
  // Nothing but '*' had been called, so the site is no variant: it is skipped when only variants
  // are emitted and otherwise goes on as a reference site.
  return emitMode_ == kEmitVariant ? 0 : -1;
}

// Each input's PL evidence scores the merged alleles its best non-reference
// genotype holds (by how much it beats the reference genotype); the
// max_alt_alleles best-scored alleles stay, in their order.
void GVCFtyper::Engine::limitAlleles() {
  // The caller ensures 0 < N < n, which the indexing of the sorted scores depends on. Scores are
  // zero or negative, and lower is better.
  const size_t n = mergedAlts_.size();
  const size_t N = size_t(typer_.param().max_alt_alleles);
  std::vector<int64_t> score(n + 1, 0);
  std::vector<int32_t> pls;
  for (size_t w = 0; w < events_.size(); ++w) {
    const GvcfEvent& ev = events_[w];
    if (!ev.record) continue;
    int gt = -1, pl = -1;
    {
      const char* f = ev.record->format();
      for (int k = 0;; ++k) {
        const size_t len = std::strcspn(f, ":");
        if (len == 2 && !std::strncmp(f, "GT", 2)) gt = k;
        if (len == 2 && !std::strncmp(f, "PL", 2)) pl = k;
        if (f[len] != ':') break;
        f += len + 1;
      }
    }
    // An input without GT or PL in FORMAT gives no evidence but keeps its alleles in the merge.
    if (gt < 0 || pl < 0) continue;
    std::vector<bool> present(n + 1, false);
    int32_t firstSpanning = 0;
    for (size_t i = 0; i < ev.alts.size(); ++i) {
      const int32_t t = ev.tag(i);
      if (t > 0 && size_t(t) <= n) present[size_t(t)] = true;
      if (t == -1 && ev.alts[i].length > 0 && firstSpanning == 0) firstSpanning = int32_t(i + 1);
    }
    // b becomes the lowest merged index that no ALT of this input is tagged with, or 0 if there is
    // none.
    size_t b = 0;
    for (size_t m = 1; m <= n && b == 0; ++m)
      if (!present[m]) b = m;
    const int alleles = int(ev.alts.size()) + 1;
    const std::vector<int32_t>& map = typer_.sampleMaps()[w];
    const char* column = ev.record->samples();
    for (size_t j = 0; j < map.size() && *column; ++j) {
      const char* columnEnd = column + std::strcspn(column, "\t");
      if (map[j] >= 0) {
        std::string gtText, plText;
        const char* v = column;
        for (int k = 0; v <= columnEnd; ++k) {
          const char* stop = static_cast<const char*>(std::memchr(v, ':', size_t(columnEnd - v)));
          if (!stop) stop = columnEnd;
          if (k == gt) gtText.assign(v, size_t(stop - v));
          if (k == pl) plText.assign(v, size_t(stop - v));
          if (stop == columnEnd) break;
          v = stop + 1;
        }
        // Ploidy is one more than the number of separators: "0/1" gives 2, "1" gives 1 and an
        // empty GT gives 0, which rules the sample out below.
        int P = gtText.empty() ? 0 : 1;
        for (char c : gtText)
          if (c == '/' || c == '|') ++P;
        pls.clear();
        for (const char* q = plText.c_str(); *q && plText != ".";) {
          char* after = nullptr;
          pls.push_back(int32_t(std::strtol(q, &after, 10)));
          if (*after != ',') break;
          q = after + 1;
        }
        GenotypeIndex g(size_t(alleles - 1), P);
        // The PL list is used only if it has one value per possible genotype. Two alleles at
        // ploidy 2 need 3 values, three alleles need 6.
        uint64_t count = 0;
        for (; g.index != -1; g.next()) ++count;
        if (!pls.empty() && P > 0 && count == pls.size()) {
          int32_t rep = firstSpanning;
          // Further spanning alleles: the one of best homozygous genotype.
          int32_t repPL = std::numeric_limits<int32_t>::max();
          for (size_t i = 0; i < ev.alts.size(); ++i) {
            if (ev.tag(i) != -1 || ev.alts[i].length == 0) continue;
            GenotypeIndex hom(size_t(alleles - 1), 0);
            hom.set(i + 1, P);
            hom.recalc();
            if (pls[size_t(hom.index)] < repPL) {
              repPL = pls[size_t(hom.index)];
              rep = int32_t(i + 1);
            }
          }
          // The search starts from the homozygous reference PL and accepts only lower values, so a
          // sample that favours the reference scores nothing. On a tie the earlier genotype stays.
          int32_t bestPL = pls[0];
          std::vector<size_t> best, reached;
          for (g.reset(P); g.index != -1; g.next()) {
            reached.clear();
            bool skip = false;
            for (int a = 1; a < alleles && !skip; ++a) {
              if (g.counts[size_t(a)] == 0) continue;
              const int32_t t = ev.tag(size_t(a - 1));
              size_t m = 0;
              if (t == 0 && ev.alts[size_t(a - 1)].length > 0) {
                // A <NON_REF> copy stands for the first allele this input
                // lacks; with none lacking, the genotype is passed over.
                if (b > 0)
                  m = b;
                else
                  skip = true;
              } else if (t > 0)
                m = size_t(t);
              else if (a == rep)
                m = n;
              // An allele counts once per genotype, so a homozygous call weighs no more than a
              // heterozygous one. Spanning alleles map to n because '*' is the last merged entry.
              if (m > 0 && std::find(reached.begin(), reached.end(), m) == reached.end()) reached.push_back(m);
            }
            if (skip || reached.empty()) continue;
            if (pls[size_t(g.index)] < bestPL) {
              bestPL = pls[size_t(g.index)];
              best = reached;
            }
          }
          // With PL 60,0,80 the heterozygous genotype wins and its allele gets 0 - 60 = -60.
          for (size_t m : best) score[m] += int64_t(bestPL) - pls[0];
        }
      }
      if (*columnEnd != '\t') break;
      column = columnEnd + 1;
    }
  }

  std::vector<int64_t> sorted(score.begin() + 1, score.end());
  std::sort(sorted.begin(), sorted.end());
  // v is the Nth best score, and equal is how many alleles with exactly that score still fit. For
  // scores 0,-30,-10,-10 and N = 2, v is -10 and equal is 1, so the second and third alleles stay.
  const int64_t v = sorted[N - 1];
  size_t equal = 0;
  for (size_t i = 0; i < N; ++i)
    if (sorted[i] == v) ++equal;
  std::vector<int32_t> newIndex(n + 1, 0);
  size_t kept = 0;
  std::vector<Allele> keptAlts;
  std::vector<std::string> keptHaps;
  for (size_t m = 1; m <= n; ++m) {
    bool keep = score[m] < v;
    if (!keep && score[m] == v && equal > 0) {
      keep = true;
      --equal;
    }
    if (keep) {
      newIndex[m] = int32_t(++kept);
      keptAlts.push_back(mergedAlts_[m - 1]);
      keptHaps.push_back(bndHaps_[m - 1]);
    }
  }
  for (GvcfEvent& ev : events_) {
    if (!ev.record) continue;
    for (size_t i = 0; i < ev.alts.size(); ++i) {
      const int32_t t = ev.tag(i);
      if (t > 0) {
        if (newIndex[size_t(t)] > 0) {
          ev.setTag(i, newIndex[size_t(t)]);
        } else {
          // Evidence for a dropped allele must not land on another one, so the input's allele is
          // emptied and its tag withdrawn.
          ev.alts[i].length = 0;
          ev.setTag(i, -1);
        }
      } else if (t == -1 && ev.alts[i].length > 0 && newIndex[n] == 0) {
        // If the '*' entry did not make the cut, the spanning alleles behind it have nowhere to go
        // either.
        ev.alts[i].length = 0;
      }
    }
  }
  mergedAlts_ = std::move(keptAlts);
  bndHaps_ = std::move(keptHaps);
}

// The single breakends of the records starting at p, longest first, each
// joining an earlier entry that describes the same breakend or entering
// mergedAlts_ with its BNDHAP string; the tag of each is its entry's index.
// One without a BNDHAP string is not merged.
void GVCFtyper::Engine::placeBreakends(uint32_t p) {
  std::vector<std::pair<size_t, size_t>> collected;  // (input, ALT index)
  for (size_t w = 0; w < events_.size(); ++w) {
    const GvcfEvent& ev = events_[w];
    if (!ev.record || ev.record->start != p) continue;
    for (size_t i = 0; i < ev.alts.size(); ++i)
      if (isSingleBreakend(ev.alts[i])) collected.emplace_back(w, i);
  }
  if (collected.empty()) return;
  // The sort is ascending and the loop below runs backwards, so longer breakends come first. Among
  // equal lengths the later input leads.
  std::stable_sort(collected.begin(), collected.end(),
                   [this](const std::pair<size_t, size_t>& x, const std::pair<size_t, size_t>& y) {
                     return events_[x.first].alts[x.second].length < events_[y.first].alts[y.second].length;
                   });
  const int minOverlap = typer_.param().minBndOverlap;
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
    GvcfEvent& ev = events_[it->first];
    Allele& h = ev.alts[it->second];
    std::string s = bndhapValue(*ev.record, it->second);
    bool absorbed = false;
    for (size_t k = 0; k < mergedAlts_.size() && !absorbed; ++k)
      absorbed = mergeBndHap(h, mergedAlts_[k], s, bndHaps_[k], minOverlap);
    if (absorbed) continue;
    if (s.empty()) {
      // Emptied, the allele is ignored by the merging in processRange().
      h.length = 0;
      continue;
    }
    // The tag is zero-based here; processRange() adds one when it numbers the other alleles.
    h.flags = static_cast<uint32_t>(mergedAlts_.size());
    mergedAlts_.push_back(h);
    bndHaps_.push_back(s);
  }
}

// Genotypes [begin, end). With write false nothing is output and no warnings are printed; the call
// only updates deletionSpans_. With aside true the records are read without moving the inputs'
// windows.
void GVCFtyper::Engine::processRange(uint32_t begin, uint32_t end, bool write, bool aside) {
  static ProfileCounter* const fetchRef = getProfileCounter("fetch_ref");
  static ProfileCounter* const fetchDb = getProfileCounter("fetch_db");
  static ProfileCounter* const fetchVc = getProfileCounter("fetch_vc");
  static ProfileCounter* const call = getProfileCounter("call");
  if (begin >= end) return;
  {
    ProfileTimer timer(fetchRef);
    const uint32_t w0 = begin > kRefMargin ? begin - kRefMargin : 0;
    uint32_t w1 = end + kRefMargin;
    window_.resize(w1 - w0);
    const int32_t got = ctx_->reference->getSequence(shardContig(), w0, w1, window_.data());
    if (got <= 0) return;
    // A short read means the contig ended. With begin 100 and end 200 the request is [90, 210); if
    // only 60 bases come back, w1 and end both become 150. This can leave the range empty, hence
    // the second test below.
    if (w0 + uint32_t(got) != w1) {
      w1 = w0 + uint32_t(got);
      end = std::min(end, w1);
    }
    refBegin_ = w0;
    refEnd_ = w1;
    refBases_ = window_.data();
  }
  if (begin >= end) return;
  dbsnpEvents_.clear();
  if (dbsnp_ && write) {
    ProfileTimer timer(fetchDb);
    dbsnp_->setWindow(begin, end);
    dbsnp_->getEvents(begin, end, dbsnpEvents_);
  }

  const size_t W = inputs_.size();
  {
    ProfileTimer timer(fetchVc);
    // One list per position: empty where no record covers it, otherwise W entries with null for
    // inputs that have none there.
    table_.resize(end - begin);
    for (auto& list : table_) list.clear();
    for (size_t w = 0; w < W; ++w) {
      scratch_.clear();
      if (aside) {
        inputs_[w]->readAside(begin, end, scratch_);
      } else {
        inputs_[w]->setWindow(begin, end);
        inputs_[w]->getEvents(begin, end, scratch_);
      }
      // Entries before a have ended and are not looked at again. Later entries that have ended are
      // set to null, so long records before them don't cause repeated tests.
      size_t a = 0;
      for (uint32_t p = begin; p < end; ++p) {
        while (a < scratch_.size() && (!scratch_[a] || scratch_[a]->end <= p)) ++a;
        const VCFCache::Event *exact = nullptr, *first = nullptr;
        for (size_t i = a; i < scratch_.size(); ++i) {
          const VCFCache::Event* e = scratch_[i];
          if (!e) continue;
          if (e->end <= p) {
            scratch_[i] = nullptr;
            continue;
          }
          // Relies on the records being in order of start.
          if (e->start > p) break;
          if (!first) first = e;
          if (e->start == p && !exact) exact = e;
        }
        // A record that starts at p wins over one that only reaches across it, so a variant inside
        // a longer block is seen at its own position.
        const VCFCache::Event* chosen = exact ? exact : first;
        if (!chosen) continue;
        std::vector<const VCFCache::Event*>& list = table_[p - begin];
        if (list.empty()) list.assign(W, nullptr);
        list[w] = chosen;
      }
    }
  }

  ProfileTimer timer(call);
  const std::vector<int32_t>& ploidies = typer_.ploidies();
  events_.resize(W);
  for (uint32_t p = begin; p < end; ++p) {
    const std::vector<const VCFCache::Event*>& list = table_[p - begin];
    if (list.empty()) continue;
    size_t covering = 0, starting = 0;
    for (const VCFCache::Event* e : list) {
      if (!e) continue;
      ++covering;
      if (e->start == p) ++starting;
    }
    // With no record starting here there is no new allele to call, so only the modes that also
    // emit reference sites go on.
    if (covering == 0 || (starting == 0 && emitMode_ == kEmitVariant)) continue;

    // The records' alleles.
    int maxRefLen = 0;
    // maxRefLen takes in only records that start at p; the REF of a record from further back
    // begins elsewhere and can't be aligned with theirs.
    for (size_t w = 0; w < W; ++w) {
      GvcfEvent& ev = events_[w];
      ev.record = list[w];
      ev.alts.clear();
      if (!ev.record) continue;
      ev.ref = Allele{ev.record->ref(), int(ev.record->refLength())};
      if (ev.record->start == p) maxRefLen = std::max(maxRefLen, ev.ref.length);
      const char* alt = ev.record->alt();
      if (std::strcmp(alt, ".") == 0) continue;
      for (const char* piece = alt;;) {
        const size_t len = std::strcspn(piece, ",");
        Allele a = makeAllele(piece, int(len));
        bool usable = len > 0;
        if (len >= 3 && piece[0] == '<' && piece[len - 1] == '>') {
          if (a == kNonRefAllele) {
          } else if (a.isSymbolic() && a.bases[0] == kStarCode) {
            a = kStarAllele;
          } else {
            usable = false;
          }
        } else if (isMatedBreakend(piece, len)) {
          usable = false;
        }
        if (!usable) {
          // Other symbolic alleles and breakends are not merged.
          if (write && std::find(dropWarned_.begin(), dropWarned_.end(), inputs_[w]->path()) == dropWarned_.end()) {
            fprintf(stderr, "Warning: GVCFtyper: ALT %.*s in %s at %s:%u is not merged\n", int(len), piece,
                    inputs_[w]->path().c_str(), shardContig(), ev.record->start + 1);
            dropWarned_.push_back(inputs_[w]->path());
          }
          // The empty entry holds the allele's place, because the input's PL and AD values are
          // indexed by ALT order.
          a = Allele{piece, 0};
        }
        a.flags = 0;
        ev.alts.push_back(a);
        if (piece[len] != ',') break;
        piece += len + 1;
      }
    }

    mergedAlts_.clear();
    bndHaps_.clear();
    // Breakends are placed first and take the lowest indices. They are not padded to the merged
    // REF like the alleles below.
    placeBreakends(p);

    // Merged REF and the text the lengthened alleles need.
    Allele mergedRef{refBases_ + (p - refBegin_), 1};
    // The first pass adds up the bytes for padded alleles so that altText_ is sized once. Growing
    // it in the second pass would invalidate the pointers already handed out.
    size_t need = 0;
    int spanning = 0;
    for (GvcfEvent& ev : events_) {
      if (!ev.record) continue;
      const bool starts = ev.record->start == p;
      for (Allele& a : ev.alts) {
        if (a.length == 0 || a == kNonRefAllele) continue;
        if (starts) {
          if (a == kStarAllele)
            ++spanning;
          else if (ev.ref.length < maxRefLen)
            need += size_t(a.length + maxRefLen - ev.ref.length);
          else
            mergedRef = ev.ref;
        } else if (a.length < ev.ref.length) {
          // An ALT shorter than its REF in a record from further back is a deletion that may reach
          // over p, and is represented here by '*'. Other ALTs of such records belong to another
          // site and are emptied.
          ++spanning;
        } else {
          a.length = 0;
        }
      }
    }
    altText_.resize(need);
    size_t used = 0;
    bool snp = false;
    for (GvcfEvent& ev : events_) {
      if (!ev.record) continue;
      const bool starts = ev.record->start == p;
      for (size_t i = 0; i < ev.alts.size(); ++i) {
        Allele& a = ev.alts[i];
        if (a == kNonRefAllele && a.length > 0) {
          ev.setTag(i, 0);
          continue;
        }
        if (a.length == 0 || !starts || a == kStarAllele) {
          ev.setTag(i, -1);
          continue;
        }
        if (isSingleBreakend(a)) {
          ev.setTag(i, ev.tag(i) + 1);
          continue;
        }
        // Alleles written against a shorter REF get the rest of the longest one appended. With C>T
        // in one input and a longest REF of CAG, T becomes TAG, equal to the other input's
        // CAG>TAG, so both share one entry.
        const int d = maxRefLen - ev.ref.length;
        if (d > 0) {
          char* out = altText_.data() + used;
          std::memcpy(out, a.bases, size_t(a.length));
          std::memcpy(out + a.length, mergedRef.bases + ev.ref.length, size_t(d));
          a.bases = out;
          a.length += d;
          used += size_t(a.length);
        }
        auto found = std::find(mergedAlts_.begin(), mergedAlts_.end(), a);
        if (found != mergedAlts_.end()) {
          ev.setTag(i, int32_t(found - mergedAlts_.begin()) + 1);
        } else {
          mergedAlts_.push_back(Allele{a.bases, a.length, 0});
          bndHaps_.emplace_back();
          ev.setTag(i, int32_t(mergedAlts_.size()));
          if (a.length == maxRefLen) snp = true;
        }
      }
    }
    bool refSite = false;
    if (spanning > 0) {
      // '*' goes in last, and limitAlleles() depends on that position.
      mergedAlts_.push_back(kStarAllele);
      bndHaps_.emplace_back();
      if (!snp && maxRefLen == 1) snp = true;
    }
    if (mergedAlts_.empty()) {
      if (emitMode_ == kEmitVariant) continue;
      // A position without ALT alleles is tested against <NON_REF>, so its reference call still
      // gets likelihoods.
      mergedAlts_.push_back(kNonRefAllele);
      bndHaps_.emplace_back();
      refSite = true;
    }
    const int32_t maxAlts = typer_.param().max_alt_alleles;
    if (maxAlts > 0 && mergedAlts_.size() > size_t(maxAlts)) limitAlleles();

    for (size_t o = 0; o < likelihoods_.size(); ++o) {
      likelihoods_[o].ploidy = o < ploidies.size() ? ploidies[o] : 2;
      // An empty gl marks a sample without evidence at this site; later steps skip such samples.
      likelihoods_[o].gl.clear();
      attrs_[o].clear();
    }
    const size_t K = mergedAlts_.size() + 1;
    for (size_t w = 0; w < W; ++w) {
      if (!events_[w].record) continue;
      alleleMaps_[w].assign(K, 0);
      mergeGenotypes(events_[w], typer_.sampleMaps()[w], alleleMaps_[w], intScratch_, likelihoods_, attrs_,
                     inputs_[w]->path());
    }

    double qual = std::numeric_limits<double>::quiet_NaN();
    // This must run even when nothing is written, since it records the deletions that later sites
    // ask for.
    const int r = genotype(p, mergedRef, qual, snp);
    if (r == 0 || !write) continue;

    // The common suffix of REF and the written alleles.
    int t = mergedRef.length - 1;
    bool plain = false;
    bool breakends = false;
    for (size_t k = 0; k < mergedAlts_.size(); ++k) {
      const Allele& a = mergedAlts_[k];
      if (a.length == 0) continue;
      if (!(a == kStarAllele)) plain = true;
      if (!bndHaps_[k].empty()) breakends = true;
      if (a.isSymbolic() || !bndHaps_[k].empty()) continue;
      t = std::min(t, a.length - 1);
      if (t > 0) {
        int k = 0;
        while (k < t && a.bases[a.length - 1 - k] == mergedRef.bases[mergedRef.length - 1 - k]) ++k;
        t = k;
      }
    }
    // A '*' alone repeats a deletion reported at its own site.
    if (r > 0 && !plain) continue;

    record_.clear();
    for (size_t w = 0; w < W; ++w) {
      const GvcfEvent& ev = events_[w];
      if (!ev.record) continue;
      int64_t depth = 0;
      const std::vector<int32_t>& map = typer_.sampleMaps()[w];
      for (int32_t o : map) {
        if (o < 0 || likelihoods_[size_t(o)].gl.empty()) continue;
        GenotypeAttr& A = attrs_[size_t(o)];
        // A sample without AD has its whole depth credited to REF: DP 30 with two ALTs gives
        // 30,0,0.
        if (A.ad.empty()) {
          A.ad.assign(K, 0);
          A.ad[0] = A.dp;
        }
        const std::string& name = outputSamples_[size_t(o)];
        for (size_t k = 0; k < K; ++k) {
          // Values of dropped alleles are left out to match the ALTs that are written. SAC has two
          // values per allele, at 2k and 2k + 1.
          if (k > 0 && mergedAlts_[k - 1].length == 0) continue;
          record_.setFormat(name, "AD", "%d", A.ad[k]);
          if (!A.sac.empty()) {
            record_.setFormat(name, "SAC", "%d", A.sac[2 * k]);
            record_.setFormat(name, "SAC", "%d", A.sac[2 * k + 1]);
          }
        }
        record_.setFormat(name, "DP", "%d", A.dp);
        for (const auto& e : A.extra) record_.setFormat(name, e.first, "%s", e.second.c_str());
        depth += A.dp;
      }
      mergeInfo(ev, p, w, depth);
    }
    std::string id, value;
    // Accumulators live on between sites, so they are reset here, ahead of the exits below that
    // abandon the site.
    for (auto& entry : raw_) {
      if (entry.second && entry.second->format(id, value)) record_.setInfo(id, "%s", value.c_str());
      if (entry.second) entry.second->reset();
    }

    if (r > 0) {
      long sum = 0;
      auto dp = record_.info.find("DP");
      if (dp != record_.info.end())
        for (const std::string& v : dp->second) sum += std::strtol(v.c_str(), nullptr, 10);
      // A call without any depth behind it is not written.
      if (sum == 0) {
        record_.clear();
        continue;
      }
    } else if (refSite) {
      // Likelihoods that sum to more than -0.09 hardly tell the genotypes apart, so that sample is
      // cleared: 0,0,0 goes while 0,-3,-30 stays. If no sample remains, confident mode skips the
      // site and other modes write it without a quality.
      bool kept = false;
      for (GenotypeLikelihoods& g : likelihoods_) {
        if (g.gl.empty()) continue;
        double s = 0;
        for (double x : g.gl) s += x;
        if (s > -0.09)
          g.gl.clear();
        else
          kept = true;
      }
      if (!kept) {
        if (emitMode_ == kEmitConfident) {
          record_.clear();
          continue;
        }
        qual = std::numeric_limits<double>::quiet_NaN();
      }
    }

    // Each written ALT gets a value, empty for those that aren't breakends, so the list lines up
    // with ALT.
    if (breakends)
      for (size_t k = 0; k < mergedAlts_.size(); ++k)
        if (mergedAlts_[k].length > 0) record_.setInfo("BNDHAP", "%s", bndHaps_[k].c_str());
    // Only lengths change, as the trimmed bases are at the end. The alleles shortened are the ones
    // t was computed from.
    mergedRef.length -= t;
    for (size_t k = 0; k < mergedAlts_.size(); ++k) {
      Allele& a = mergedAlts_[k];
      if (a.length > 0 && !a.isSymbolic() && bndHaps_[k].empty()) a.length -= t;
    }
    VariantSite site;
    site.pos = p;
    site.ref = mergedRef;
    // The site refers to the engine's own vectors, which the next position overwrites. Dropped
    // alleles are still in the list with length 0, keeping the indices the likelihoods were built
    // on.
    site.alts = &mergedAlts_;
    site.genotypes = &likelihoods_;
    site.qual = qual;
    annotate(site);
  }
}
