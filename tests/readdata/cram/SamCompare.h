#ifndef DRIVER_TESTS_READDATA_CRAM_SAMCOMPARE_H
#define DRIVER_TESTS_READDATA_CRAM_SAMCOMPARE_H

// SAM text compared as two CRAM readers should agree on it.

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace samcompare {

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

inline std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// Ours against samtools': columns 1-11 equal, tags equal as sets, MD and NM
// equal where both have them. Returns the first difference, or "".
inline std::string compareSam(const std::string& ours, const std::string& theirs) {
  auto a = lines(ours), b = lines(theirs);
  if (a.size() != b.size()) return "record counts " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = fields(a[i]), y = fields(b[i]);
    if (x.size() < 11 || y.size() < 11) return "short line " + a[i];
    for (int c = 0; c < 11; ++c)
      if (x[static_cast<size_t>(c)] != y[static_cast<size_t>(c)]) return "line " + a[i] + "\n vs " + b[i];
    std::map<std::string, std::string> tx, ty;
    for (size_t c = 11; c < x.size(); ++c) tx[x[c].substr(0, 2)] = x[c];
    for (size_t c = 11; c < y.size(); ++c) ty[y[c].substr(0, 2)] = y[c];
    for (const char* k : {"MD", "NM"}) {
      if (tx.count(k) && ty.count(k) && tx[k] != ty[k]) return "tag " + tx[k] + " vs " + ty[k];
      tx.erase(k);
      ty.erase(k);
    }
    if (tx != ty) return "tags of " + a[i] + "\n vs " + b[i];
  }
  return "";
}

// The first line where two texts differ, both lines shown; "" when equal.
inline std::string firstDifference(const std::string& a, const std::string& b) {
  auto x = lines(a), y = lines(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const std::string l = i < x.size() ? x[i] : "(none)", r = i < y.size() ? y[i] : "(none)";
    if (l != r) return "line " + std::to_string(i + 1) + ": " + l + "\n vs " + r;
  }
  return "";
}

// The input against what came back through a CRAM: columns 1-11 equal, and
// every tag of the input back with its value, in any order; the only tags
// added are the MD or NM that a mapped read with bases lacked (readers make
// those from the reference). Returns the first difference, or "".
inline std::string compareKeptTags(const std::string& input, const std::string& back) {
  auto a = lines(input), b = lines(back);
  if (a.size() != b.size()) return "record counts " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = fields(a[i]), y = fields(b[i]);
    if (x.size() < 11 || y.size() < 11 || !std::equal(x.begin(), x.begin() + 11, y.begin()))
      return "line " + a[i] + "\n vs " + b[i];
    std::vector<std::string> tx(x.begin() + 11, x.end()), ty(y.begin() + 11, y.end()), lost, added;
    std::sort(tx.begin(), tx.end());
    std::sort(ty.begin(), ty.end());
    std::set_difference(tx.begin(), tx.end(), ty.begin(), ty.end(), std::back_inserter(lost));
    std::set_difference(ty.begin(), ty.end(), tx.begin(), tx.end(), std::back_inserter(added));
    const bool made = !(std::stoi(x[1]) & 4) && x[9] != "*";
    bool ok = lost.empty();
    for (const std::string& t : added) {
      const std::string name = t.substr(0, 2);
      ok = ok && made && (name == "MD" || name == "NM") &&
           std::none_of(tx.begin(), tx.end(), [&](const std::string& e) { return e.compare(0, 2, name) == 0; });
    }
    if (!ok) return "tags of " + a[i] + "\n vs " + b[i];
  }
  return "";
}

}  // namespace samcompare

#endif
