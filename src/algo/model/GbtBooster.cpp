/*
 * Loads a gradient-boosted tree model from LightGBM's text form into flat arrays and turns rows of
 * doubles into class probabilities. The constructor reads the header up to the first "Tree" line,
 * then gathers the keys of one tree at a time for parseTree, which checks the tree's structure
 * before appending it to the shared arrays. Prediction relies on those checks: treeOutput follows
 * child and bitset indices without testing them again. predict sums the trees' outputs per class
 * and applies the softmax or sigmoid. The C functions at the end wrap the class and report
 * failures as -1 with a message kept per thread.
 */
#include "algo/model/GbtBooster.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

// Bits of a node's decision_type: bit 0 categorical, bit 1 missing values go left, bits 2 and 3
// the missing type. For example 10 (binary 1010) is a numeric split, default left, with missing
// type 10 >> 2 = 2, NaN.
constexpr uint8_t kCategoricalMask = 1;
constexpr uint8_t kDefaultLeftMask = 2;
constexpr int kMissingNone = 0, kMissingZero = 1, kMissingNaN = 2;
// For missing type zero, a magnitude up to and including this counts as zero and so as missing.
constexpr double kZeroThreshold = 1e-35;

// Being noreturn lets it end a lambda branch that has no value to give, as in the constructor's
// lookup of header keys.
[[noreturn]] void fail(const std::string& where, const std::string& key, const std::string& why) {
  throw std::runtime_error("Invalid model: " + where + ": " + key + ": " + why);
}

// Splits on any run of whitespace; a blank value gives an empty list, which the callers catch
// through their length checks.
std::vector<std::string> words(const std::string& value) {
  std::vector<std::string> out;
  std::istringstream in(value);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The whole text must be consumed, so "1.5x" fails. A number too large for a double passes as
// infinity.
double toDouble(const std::string& text, const std::string& where, const std::string& key) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end) fail(where, key, "not a number: " + text);
  return v;
}

// errno is cleared first because strtoll sets it on overflow but does not reset it on success; a
// value outside long long is rejected.
long long toInteger(const std::string& text, const std::string& where, const std::string& key) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end || errno) fail(where, key, "not an integer: " + text);
  return v;
}

// The bounds are checked on the long long, before the cast to T, so a decision_type of 256 is
// refused instead of wrapping to 0 in a uint8_t.
template <typename T>
std::vector<T> integers(const std::string& value, const std::string& where, const std::string& key, long long lo,
                        long long hi) {
  std::vector<T> out;
  for (const std::string& w : words(value)) {
    long long v = toInteger(w, where, key);
    if (v < lo || v > hi) fail(where, key, "value out of range: " + w);
    out.push_back(static_cast<T>(v));
  }
  return out;
}

std::vector<double> doubles(const std::string& value, const std::string& where, const std::string& key) {
  std::vector<double> out;
  for (const std::string& w : words(value)) out.push_back(toDouble(w, where, key));
  return out;
}

// One message per thread, so a failure on one thread does not overwrite what another is about to
// read. A successful call does not clear it.
thread_local std::string lastError;

}  // namespace

GbtBooster::GbtBooster(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::map<std::string, std::string> header;
  std::string treeName;
  std::vector<std::pair<std::string, std::string>> treeKeys;
  bool inTrees = false, ended = false;
  while (std::getline(in, line)) {
    // Accepts CRLF text; with the carriage return left on, the comparison with "end of trees"
    // would not match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "end of trees") {
      ended = true;
      break;
    }
    if (line.empty()) continue;
    // A line without '=' becomes a key with an empty value, which is how a bare flag such as
    // average_output gets into the header.
    size_t eq = line.find('=');
    std::string key = line.substr(0, eq), value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    if (key == "Tree") {
      if (!inTrees) {
        inTrees = true;
        // The header is complete: read what the trees need.
        auto need = [&](const char* k) {
          auto it = header.find(k);
          if (it == header.end()) fail("header", k, "missing");
          return it->second;
        };
        numClass_ = static_cast<int>(toInteger(need("num_class"), "header", "num_class"));
        treesPerIteration_ =
            static_cast<int>(toInteger(need("num_tree_per_iteration"), "header", "num_tree_per_iteration"));
        maxFeature_ = static_cast<int>(toInteger(need("max_feature_idx"), "header", "max_feature_idx"));
        if (numClass_ < 1 || numClass_ > 1000) fail("header", "num_class", "out of range");
        // predict finds a tree's class from its index modulo the class count, which needs exactly
        // one tree per class in each iteration.
        if (treesPerIteration_ != numClass_) fail("header", "num_tree_per_iteration", "differs from num_class");
        if (maxFeature_ < 0 || maxFeature_ > 1000000) fail("header", "max_feature_idx", "out of range");
        std::vector<std::string> objective = words(need("objective"));
        if (objective.empty()) fail("header", "objective", "empty");
        if (objective[0] == "multiclass") {
          softmax_ = true;
        } else if (objective[0] == "multiclassova") {
          softmax_ = false;
          // Takes the slope from a word such as "sigmoid:0.7"; without one, sigmoid_ keeps its
          // default of 1.0.
          for (const std::string& o : objective)
            if (o.compare(0, 8, "sigmoid:") == 0) sigmoid_ = toDouble(o.substr(8), "header", "objective");
        } else {
          fail("header", "objective", "unsupported objective " + objective[0]);
        }
        averageOutput_ = header.count("average_output") > 0;
      } else {
        // A tree's keys are complete only when the next "Tree" line appears, so this parses the
        // previous tree before its name and keys are replaced.
        parseTree(treeName, treeKeys);
      }
      treeName = "Tree=" + value;
      treeKeys.clear();
      continue;
    }
    if (inTrees)
      treeKeys.emplace_back(key, value);
    else
      header[key] = value;
  }
  // The closing line is required, so a text cut off part way is rejected even when its last tree
  // looks whole.
  if (!ended) fail("model", "end of trees", "missing");
  if (!inTrees) fail("model", "Tree", "no trees");
  // The last tree has no following "Tree" line to trigger its parsing.
  parseTree(treeName, treeKeys);
  // With 3 classes, 7 trees would leave the last iteration with one class served and two not.
  if (trees_.size() % size_t(treesPerIteration_) != 0)
    fail("model", "Tree", "tree count not a multiple of num_tree_per_iteration");
}

// Checks one tree completely, then appends it. Nothing is added to the member arrays until the
// last check has passed, so the offsets stored in Tree always describe whole trees.
void GbtBooster::parseTree(const std::string& name, const std::vector<std::pair<std::string, std::string>>& keys) {
  // When a key is repeated within a tree the first one counts, whereas a repeated header key keeps
  // its last value.
  std::map<std::string, std::string> k(keys.begin(), keys.end());
  auto get = [&](const char* key, bool required) -> std::string {
    auto it = k.find(key);
    if (it == k.end()) {
      if (required) fail(name, key, "missing");
      return std::string();
    }
    return it->second;
  };
  long long leaves = toInteger(get("num_leaves", true), name, "num_leaves");
  if (leaves < 1 || leaves > (1 << 24)) fail(name, "num_leaves", "out of range");
  long long numCat = toInteger(get("num_cat", true), name, "num_cat");
  if (numCat < 0 || numCat >= leaves) fail(name, "num_cat", "out of range");
  if (k.count("is_linear") && toInteger(k["is_linear"], name, "is_linear") != 0)
    fail(name, "is_linear", "linear trees are not supported");

  // The offsets are the array sizes before this tree is appended, that is, where its own entries
  // will begin.
  Tree t;
  t.firstNode = static_cast<uint32_t>(nodes_.size());
  t.firstLeaf = static_cast<uint32_t>(leafValues_.size());
  t.firstBound = static_cast<uint32_t>(catBoundaries_.size());
  t.leaves = static_cast<uint32_t>(leaves);
  // A binary tree with L leaves has L - 1 internal nodes; a single-leaf tree has none and skips
  // the node keys below.
  size_t internal = size_t(leaves) - 1;

  std::vector<double> leafValues = doubles(get("leaf_value", true), name, "leaf_value");
  if (leafValues.size() != size_t(leaves)) fail(name, "leaf_value", "length differs from num_leaves");
  if (internal > 0) {
    auto features = integers<int32_t>(get("split_feature", true), name, "split_feature", 0, maxFeature_);
    auto thresholds = doubles(get("threshold", true), name, "threshold");
    auto decisions = integers<uint8_t>(get("decision_type", true), name, "decision_type", 0, 15);
    // A child of 0 or more is a node, a negative one the leaf ~child. With 4 leaves the range is
    // -4 to 2: -1 is leaf 0, -4 is leaf 3, and nodes run from 0 to 2.
    auto lefts = integers<int32_t>(get("left_child", true), name, "left_child", -leaves, leaves - 2);
    auto rights = integers<int32_t>(get("right_child", true), name, "right_child", -leaves, leaves - 2);
    // The lengths must agree before the walk below indexes these lists by node.
    for (auto& [key, size] : {std::pair<const char*, size_t>{"split_feature", features.size()},
                              {"threshold", thresholds.size()},
                              {"decision_type", decisions.size()},
                              {"left_child", lefts.size()},
                              {"right_child", rights.size()}})
      if (size != internal) fail(name, key, "length differs from num_leaves - 1");
    // Every node and leaf is reached exactly once from the root: no cycle,
    // no shared or orphaned node.
    std::vector<char> seenNode(internal, 0), seenLeaf(size_t(leaves), 0);
    std::vector<int32_t> stack{0};
    // The root counts as seen from the start, so a child pointing back to node 0 is caught as a
    // cycle.
    seenNode[0] = 1;
    while (!stack.empty()) {
      int32_t n = stack.back();
      stack.pop_back();
      for (int32_t c : {lefts[size_t(n)], rights[size_t(n)]}) {
        const char* key = c == lefts[size_t(n)] ? "left_child" : "right_child";
        if (c >= 0) {
          if (seenNode[size_t(c)]) fail(name, key, "node " + std::to_string(c) + " reached twice (a cycle)");
          seenNode[size_t(c)] = 1;
          stack.push_back(c);
        } else {
          if (seenLeaf[size_t(~c)]) fail(name, key, "leaf " + std::to_string(~c) + " reached twice");
          seenLeaf[size_t(~c)] = 1;
        }
      }
    }
    // The walk alone finds only repeats; nodes linked solely among themselves show up here as
    // never seen.
    if (std::find(seenNode.begin(), seenNode.end(), 0) != seenNode.end() ||
        std::find(seenLeaf.begin(), seenLeaf.end(), 0) != seenLeaf.end())
      fail(name, "left_child", "a node or leaf is not reachable from the root");

    std::vector<uint32_t> bounds, bits;
    if (numCat > 0) {
      bounds = integers<uint32_t>(get("cat_boundaries", true), name, "cat_boundaries", 0, UINT32_MAX);
      bits = integers<uint32_t>(get("cat_threshold", true), name, "cat_threshold", 0, UINT32_MAX);
      if (bounds.size() != size_t(numCat) + 1) fail(name, "cat_boundaries", "length differs from num_cat + 1");
      // Bitset i occupies words bounds[i] up to bounds[i + 1]. Non-decreasing bounds keep the
      // unsigned subtraction in treeOutput from wrapping; two equal bounds make an empty bitset,
      // which holds no category.
      for (size_t i = 0; i < bounds.size(); ++i)
        if ((i > 0 && bounds[i] < bounds[i - 1]) || bounds[i] > bits.size())
          fail(name, "cat_boundaries", "index past cat_threshold");
    }
    for (size_t i = 0; i < internal; ++i) {
      // A categorical node's threshold is the index of its bitset, so it must be a whole number
      // below num_cat. The negated comparison also rejects NaN.
      if (decisions[i] & kCategoricalMask) {
        double c = thresholds[i];
        if (!(c >= 0 && c < double(numCat)) || c != std::floor(c))
          fail(name, "threshold", "categorical split " + std::to_string(i) + " names no bitset");
      }
      if (((decisions[i] >> 2) & 3) > kMissingNaN) fail(name, "decision_type", "unknown missing type");
    }
    // Bounds are shifted from the tree's own words to positions in catBits_: with 10 words already
    // stored, 0 2 3 becomes 10 12 13.
    uint32_t bitBase = static_cast<uint32_t>(catBits_.size());
    for (uint32_t b : bounds) catBoundaries_.push_back(bitBase + b);
    catBits_.insert(catBits_.end(), bits.begin(), bits.end());
    for (size_t i = 0; i < internal; ++i)
      nodes_.push_back(Node{thresholds[i], features[i], lefts[i], rights[i], decisions[i]});
  }
  leafValues_.insert(leafValues_.end(), leafValues.begin(), leafValues.end());
  trees_.push_back(t);
}

// Starts at node 0 and follows children until one is negative. The loop ends because parseTree has
// proved that no node is reached twice. The row must hold a value for every feature index up to
// the model's maximum.
double GbtBooster::treeOutput(size_t tree, const double* row) const {
  const Tree& t = trees_[tree];
  if (t.leaves == 1) return leafValues_[t.firstLeaf];
  const Node* nodes = nodes_.data() + t.firstNode;
  int32_t node = 0;
  while (node >= 0) {
    const Node& n = nodes[node];
    double x = row[n.feature];
    bool left;
    if (n.decision & kCategoricalMask) {
      // NaN, negative and huge categories are never in the bitset.
      left = false;
      // The upper limit keeps the cast to int32_t defined. Fractions are cut off, so 5.9 tests
      // category 5.
      if (x >= 0 && x < 2147483648.0) {
        uint32_t category = static_cast<uint32_t>(static_cast<int32_t>(x));
        size_t cat = t.firstBound + static_cast<size_t>(n.threshold);
        // Category 37 is bit 5 of word 1. A category beyond the bitset's last word is not in the
        // set and goes right.
        uint32_t word = category / 32, words = catBoundaries_[cat + 1] - catBoundaries_[cat];
        left = word < words && ((catBits_[catBoundaries_[cat] + word] >> (category % 32)) & 1);
      }
    } else {
      int missing = (n.decision >> 2) & 3;
      // Unless the node treats NaN as missing, NaN is read as 0. It then takes the default side
      // under missing type zero, or is compared with the threshold under type none.
      if (std::isnan(x) && missing != kMissingNaN) x = 0.0;
      if ((missing == kMissingZero && std::fabs(x) <= kZeroThreshold) || (missing == kMissingNaN && std::isnan(x)))
        left = (n.decision & kDefaultLeftMask) != 0;
      else
        left = x <= n.threshold;
    }
    node = left ? n.left : n.right;
  }
  return leafValues_[t.firstLeaf + size_t(~node)];
}

void GbtBooster::predict(const double* rows, size_t nrow, size_t ncol, double* out) const {
  size_t classes = size_t(numClass_);
  double iterations = double(numIterations());
  // Rows go through the trees in blocks, one tree at a time, so a tree stays
  // in cache for the whole block; each class still sums its trees in file
  // order.
  constexpr size_t kBlock = 64;
  for (size_t first = 0; first < nrow; first += kBlock) {
    size_t count = std::min(kBlock, nrow - first);
    // The trees are added onto the output, so whatever the caller's buffer held is cleared first.
    std::fill(out + first * classes, out + (first + count) * classes, 0.0);
    // Tree i belongs to class i % classes: with 3 classes, tree 7 adds to class 1.
    for (size_t i = 0; i < trees_.size(); ++i)
      for (size_t r = first; r < first + count; ++r) out[r * classes + i % classes] += treeOutput(i, rows + r * ncol);
    for (size_t r = first; r < first + count; ++r) {
      double* p = out + r * classes;
      if (averageOutput_)
        for (size_t c = 0; c < classes; ++c) p[c] /= iterations;
      if (softmax_) {
        // Subtracting the largest score makes the greatest exponent 0, so exp cannot overflow.
        // Scores 1000 and 999 give 1 and about 0.368, hence about 0.731 and 0.269.
        double top = *std::max_element(p, p + classes), sum = 0;
        for (size_t c = 0; c < classes; ++c) sum += (p[c] = std::exp(p[c] - top));
        for (size_t c = 0; c < classes; ++c) p[c] /= sum;
      } else {
        // Each class is squashed on its own, so a row's values need not sum to 1.
        for (size_t c = 0; c < classes; ++c) p[c] = 1.0 / (1.0 + std::exp(-sigmoid_ * p[c]));
      }
    }
  }
}

extern "C" {

// Exceptions are turned into -1 here so that none crosses the C boundary. On success the caller
// owns the handle and must pass it to LGBM_BoosterFree; on failure *out is left as it was.
int LGBM_BoosterLoadModelFromString(const char* model_str, int* out_num_iterations, BoosterHandle* out) {
  try {
    auto booster = std::make_unique<GbtBooster>(model_str ? model_str : "");
    if (out_num_iterations) *out_num_iterations = booster->numIterations();
    *out = booster.release();
    return 0;
  } catch (const std::exception& e) {
    lastError = e.what();
    return -1;
  }
}

int LGBM_BoosterPredictForMat(BoosterHandle handle, const void* data, int data_type, int32_t nrow, int32_t ncol,
                              int is_row_major, int predict_type, int start_iteration, int num_iteration,
                              const char* /*parameter*/, int64_t* out_len, double* out_result) {
  const GbtBooster* booster = static_cast<const GbtBooster*>(handle);
  // Only a full prediction is supported, so a positive num_iteration must equal the model's own
  // count. ncol may exceed the feature count; the extra columns are stepped over.
  if (!booster || data_type != 1 || !is_row_major || predict_type != 0 || start_iteration != 0 ||
      (num_iteration > 0 && num_iteration != booster->numIterations()) || nrow < 0 ||
      ncol < booster->numFeatures()) {
    lastError = "unsupported prediction request";
    return -1;
  }
  booster->predict(static_cast<const double*>(data), size_t(nrow), size_t(ncol), out_result);
  // Counts doubles, not rows: 10 rows of 3 classes give 30.
  if (out_len) *out_len = int64_t(nrow) * booster->numClass();
  return 0;
}

int LGBM_BoosterFree(BoosterHandle handle) {
  delete static_cast<GbtBooster*>(handle);
  return 0;
}

// The pointer refers to the calling thread's string, so copy the text before another failing call
// on that thread replaces it.
const char* LGBM_GetLastError() { return lastError.c_str(); }
}
