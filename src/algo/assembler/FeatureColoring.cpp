/*
 * Reduces reads to patterns of feature alleles and merges those patterns greedily into
 * whole-window choices. buildScaffolds replays the usable clips through walkClipAlleles, and
 * ChoiceSetter turns each position and allele text into a vector entry. colorScaffolds depends on
 * the order of the resulting map: an unset entry sorts last, so scaffolds come out by their first
 * set feature and one forward cursor can serve them. Vectors hold one entry per feature, in
 * feature order, so each step must be given the same features list.
 */
#include "algo/assembler/FeatureColoring.h"

#include <algorithm>
#include <stdexcept>

// Vectors that agree over the shorter length count as equal, so keys of one map must have the same
// length. With equal lengths, (1, 0) sorts before (1, -1), and that before (-1, 0).
bool FeatureColoring::lessByChoice(const ChoiceVector& a, const ChoiceVector& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // Equal entries were skipped above, so when b is unset here a is set, and the order stays
    // strict.
    return b[i] == -1 || (a[i] != -1 && a[i] < b[i]);
  }
  return false;
}

namespace {

bool hasSetEntry(const ChoiceVector& v) {
  for (int32_t c : v)
    if (c != -1) return true;
  return false;
}

// Where each window position's feature sits, and the choice it sets.
class ChoiceSetter {
 public:
  // Builds a table from window offset to feature index, -1 where no feature sits, so that set
  // needs no search. The features are held by reference and must outlive the setter.
  ChoiceSetter(int32_t start, int32_t end, const std::vector<Feature>& features)
      : start_(start), features_(features), index_(static_cast<size_t>(std::max(end - start, 0)), -1) {
    for (size_t k = 0; k < features.size(); ++k) {
      // Widened to 64 bits so that the subtraction cannot overflow.
      const int64_t i = int64_t(features[k].position) - start;
      if (i >= 0 && i < int64_t(index_.size())) index_[static_cast<size_t>(i)] = static_cast<int32_t>(k);
    }
  }

  // Leaves the entry untouched when the position is outside the window, has no feature, or shows
  // an allele that the feature does not list. Otherwise the last call for a position wins.
  void set(ChoiceVector& choice, int32_t position, const std::string& allele) const {
    const int64_t i = int64_t(position) - start_;
    if (i < 0 || i >= int64_t(index_.size())) return;
    const int32_t k = index_[static_cast<size_t>(i)];
    if (k < 0) return;
    const int32_t j = features_[static_cast<size_t>(k)].findAllele(allele);
    if (j >= 0) choice[static_cast<size_t>(k)] = j;
  }

  void setAll(ChoiceVector& choice, const SoftClipExtension& ext) const {
    for (const auto& a : ext.alleles) set(choice, a.first, a.second);
  }

 private:
  int32_t start_;
  const std::vector<Feature>& features_;
  std::vector<int32_t> index_;
};

// Returns the first match as a pointer into the list, so the list must not change while the result
// is in use.
const SoftClipExtension* findExtension(const std::vector<SoftClipExtension>& list, const Read* read) {
  for (const SoftClipExtension& ext : list)
    if (ext.hasRead(read)) return &ext;
  return nullptr;
}

// An unset entry on either side fits anything. Coloring (0, -1, 1) accepts scaffold (-1, 1, 1) but
// refuses (-1, 1, 0). Looking at [first, end) is enough because the scaffold is unset elsewhere.
bool compatible(const FeatureColoring& coloring, const Scaffold& s) {
  for (int32_t i = s.first; i < s.end; ++i) {
    const int32_t a = coloring.choice[static_cast<size_t>(i)];
    const int32_t b = s.choice[static_cast<size_t>(i)];
    if (a != -1 && b != -1 && a != b) return false;
  }
  return true;
}

}  // namespace

ScaffoldMap buildScaffolds(int32_t start, int32_t end, const std::vector<ReadClip>& clips,
                           const std::vector<Feature>& features, const std::vector<SoftClipExtensions>& extensions,
                           const FeatureGraphAssemblerParam& param) {
  ScaffoldMap scaffolds;
  const ChoiceSetter setter(start, end, features);
  ChoiceVector choice(features.size(), -1);
  const Read* previous = nullptr;
  // Counts the finished read's pattern and clears the vector for the next read. A read that set
  // nothing leaves no scaffold.
  auto commit = [&]() {
    if (hasSetEntry(choice)) ++scaffolds[choice];
    std::fill(choice.begin(), choice.end(), -1);
  };
  // The table is indexed by position minus start, so it is used only when it has one entry per
  // window position.
  const bool useExtensions = param.fg_extend_softclip && extensions.size() == size_t(std::max(end - start, 0));
  ClipQualities quals;
  std::string pending;
  for (const ReadClip& clip : clips) {
    if (!usableFeatureClip(clip, start, end, param)) continue;
    const Read* read = clip.read;
    // Only adjacent usable clips of a read share a vector; clips of the same read separated by
    // another read's usable clip are counted as separate scaffolds.
    if (read != previous && previous != nullptr) commit();
    quals.load(clip);
    if (useExtensions) {
      const int64_t b = read->start;
      // These are the bounds under which captureSoftClips files a leading clip, with the alignment
      // start as its table position.
      if (std::max<int64_t>(clip.sloc, start) < b && b < end) {
        const SoftClipExtension* ext = findExtension(extensions[static_cast<size_t>(b - start)].leading, read);
        if (ext != nullptr) setter.setAll(choice, *ext);
      }
    }
    // Runs between the two extension steps, so an aligned allele replaces one set by the leading
    // clip at the same position, and the trailing clip can replace either.
    walkClipAlleles(clip, start, end, quals, param.fg_min_base_qual, pending,
                    [&](int32_t pos, const std::string& allele) { setter.set(choice, pos, allele); });
    if (useExtensions) {
      const int64_t a = std::max<int64_t>(read->end, start);
      if (a < std::min<int64_t>(clip.eloc, end)) {
        const SoftClipExtension* ext = findExtension(extensions[static_cast<size_t>(a - start)].trailing, read);
        if (ext != nullptr) setter.setAll(choice, *ext);
      }
    }
    previous = read;
  }
  // No later read triggers the commit of the last one. Without usable clips the vector is still
  // unset and nothing is added.
  commit();
  for (auto it = scaffolds.begin(); it != scaffolds.end();) {
    if (it->second < param.fg_min_scaffold_support) {
      it = scaffolds.erase(it);
    } else {
      ++it;
    }
  }
  return scaffolds;
}

void printFeatureLine(FILE* out, const char* prefix, const char* contig, const Feature& feature,
                      const std::vector<int32_t>& counts) {
  std::fprintf(out, "%s at %s:%u(%c,%d) ", prefix, contig, static_cast<unsigned>(feature.position), feature.refBase,
               feature.depth);
  for (size_t j = 0; j < feature.alleles.size(); ++j) {
    const std::string& a = feature.alleles[j].bases;
    if (a.empty()) {
      std::fprintf(out, "-(%d) ", counts[j]);
    } else {
      std::fprintf(out, "%s(%d) ", a.c_str(), counts[j]);
    }
  }
  std::fputc('\n', out);
}

// Visits scaffolds by first set feature and puts each into the best-scored coloring it fits, or
// starts a new one. With (0, 0, -1) x5, (1, 1, -1) x2 and (-1, 1, 0) x1, the first two conflict
// and start colorings; the third fits only the second, giving (1, 1, 0) with score 3.
std::vector<FeatureColoring> colorScaffolds(const ScaffoldMap& scaffolds, const std::vector<Feature>& features,
                                            int32_t maxHaplotypes, int debugLevel, const char* contig,
                                            FILE* debugOut) {
  const size_t n = features.size();
  std::vector<Scaffold> list;
  list.reserve(scaffolds.size());
  for (const auto& entry : scaffolds) {
    Scaffold s;
    s.choice = entry.first;
    s.support = entry.second;
    s.first = -1;
    for (size_t i = 0; i < s.choice.size(); ++i) {
      if (s.choice[i] == -1) continue;
      if (s.first < 0) s.first = static_cast<int32_t>(i);
      s.end = static_cast<int32_t>(i) + 1;
    }
    if (s.first >= 0) list.push_back(std::move(s));
  }

  std::vector<FeatureColoring> colorings;
  std::vector<const Scaffold*> group;
  size_t next = 0;
  for (size_t w = 0; w < n; ++w) {
    group.clear();
    while (next < list.size() && list[next].first == static_cast<int32_t>(w)) group.push_back(&list[next++]);
    if (group.size() >= 2) {
      // Well-supported scaffolds go first, so they start or extend colorings before weaker ones of
      // the same starting feature.
      std::stable_sort(group.begin(), group.end(), [](const Scaffold* a, const Scaffold* b) {
        if (a->support != b->support) return a->support > b->support;
        return a->choice > b->choice;
      });
    }
    for (const Scaffold* s : group) {
      FeatureColoring* best = nullptr;
      // The strict comparison keeps the earliest coloring when scores tie.
      for (FeatureColoring& c : colorings)
        if (compatible(c, *s) && (best == nullptr || c.score > best->score)) best = &c;
      if (best == nullptr) {
        colorings.push_back(FeatureColoring{s->choice, double(s->support)});
        continue;
      }
      for (int32_t i = s->first; i < s->end; ++i) {
        const int32_t v = s->choice[static_cast<size_t>(i)];
        if (v == -1) continue;
        int32_t& target = best->choice[static_cast<size_t>(i)];
        if (target != -1 && target != v) throw std::runtime_error("coloring result is not compatiable");
        target = v;
      }
      best->score += s->support;
    }
  }

  // After the reversal the highest score leads and ties run against lessByChoice, so (1, 0) comes
  // before (0, 1).
  std::stable_sort(colorings.begin(), colorings.end(), [](const FeatureColoring& a, const FeatureColoring& b) {
    if (a.score != b.score) return a.score < b.score;
    return FeatureColoring::lessByChoice(a.choice, b.choice);
  });
  std::reverse(colorings.begin(), colorings.end());
  if (static_cast<uint32_t>(maxHaplotypes) < colorings.size()) colorings.resize(static_cast<uint32_t>(maxHaplotypes));

  if (debugLevel != 0 && debugOut != nullptr) {
    // Each scaffold's support is credited once, to the best-ranked coloring it fits. This has to
    // run before the defaults are filled in, since a filled entry could make compatible refuse a
    // scaffold.
    std::vector<std::vector<int32_t>> coverage(n);
    for (size_t k = 0; k < n; ++k) coverage[k].assign(features[k].alleles.size(), 0);
    for (const Scaffold& s : list) {
      for (const FeatureColoring& c : colorings) {
        if (!compatible(c, s)) continue;
        for (int32_t k = s.first; k < s.end; ++k) {
          const int32_t v = s.choice[static_cast<size_t>(k)];
          if (v >= 0 && static_cast<size_t>(v) < coverage[static_cast<size_t>(k)].size())
            coverage[static_cast<size_t>(k)][static_cast<size_t>(v)] += s.support;
        }
        break;
      }
    }
    std::fprintf(debugOut, "Features covered by color:\n");
    for (size_t k = 0; k < n; ++k) printFeatureLine(debugOut, "Features", contig, features[k], coverage[k]);
  }

  for (size_t k = 0; k < n; ++k) {
    const Feature& f = features[k];
    // An open entry takes the highest allele index above 0 with a positive count, otherwise index
    // 0. Counts 5, 2, 0 give index 1; a feature without alleles stays at -1.
    int32_t def = f.alleles.empty() ? -1 : 0;
    for (int32_t j = static_cast<int32_t>(f.alleles.size()) - 1; j >= 1; --j) {
      if (f.alleles[static_cast<size_t>(j)].count > 0) {
        def = j;
        break;
      }
    }
    for (FeatureColoring& c : colorings)
      if (c.choice[k] == -1) c.choice[k] = def;
  }
  return colorings;
}

// Set entries must be valid allele indexes, as they are not checked here. Allele A of feature 0 at
// 100 and the empty allele of feature 2 at 105 give "0:100_A+2:105_-+".
std::string describeScaffold(const ChoiceVector& choice, const std::vector<Feature>& features) {
  std::string text;
  char buf[64];
  for (size_t k = 0; k < choice.size(); ++k) {
    if (choice[k] == -1) continue;
    const Feature& f = features[k];
    std::snprintf(buf, sizeof buf, "%lu:%d_", static_cast<unsigned long>(k), f.position);
    text += buf;
    const std::string& a = f.alleles[static_cast<size_t>(choice[k])].bases;
    text += a.empty() ? "-" : a;
    text += "+";
  }
  return text;
}
