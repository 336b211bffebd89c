#include "base/RunCost.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <stdexcept>

std::string describeBytes(double bytes) {
  char buf[64];
  const double mib = bytes / (1024.0 * 1024.0);
  if (mib < 10 * 1024.0)
    std::snprintf(buf, sizeof buf, "%.0f MB", std::ceil(mib));
  else
    std::snprintf(buf, sizeof buf, "%.0f GB", std::ceil(mib / 1024.0));
  return buf;
}

void checkMemoryBudget(const std::string& owner, double bytes, const std::string& what, const std::string& fix) {
  if (!(bytes > kOptionMemoryBudget)) return;
  throw std::invalid_argument(owner + ": " + what + " that needs " + describeBytes(bytes) + " of memory, more than the " +
                              describeBytes(kOptionMemoryBudget) + " it may take; " + fix + ".");
}

std::string threadedMemoryFix(const std::vector<std::string>& options, int threads, double sharedBytes,
                              double eachBytes) {
  std::vector<std::string> lower;
  for (const std::string& o : options) lower.push_back("--" + o);
  if (threads > 1 && eachBytes > 0 && !(sharedBytes + eachBytes > kOptionMemoryBudget)) lower.push_back("-t");
  std::string fix = "lower ";
  for (size_t i = 0; i < lower.size(); ++i) fix += (i == 0 ? "" : i + 1 == lower.size() ? " or " : ", ") + lower[i];
  return fix;
}

MemoryUse threadedMemoryUse(const std::string& option, const std::string& value, int threads,
                            const std::string& shared, const std::string& each, double sharedBytes, double eachBytes,
                            const std::vector<std::string>& also) {
  const bool one = threads == 1;
  std::vector<std::string> options{option};
  options.insert(options.end(), also.begin(), also.end());
  return {"--" + option + " " + value + " with " + std::to_string(threads) + (one ? " thread" : " threads") +
              " makes " + shared + (one ? " and " : " and, in each thread, ") + each,
          threadedMemoryFix(options, threads, sharedBytes, eachBytes)};
}

double MemoryAccount::Holder::total() const {
  double sum = drawn;
  for (const Price& p : prices) sum += p.bytes;
  return sum;
}

MemoryAccount::Holder& MemoryAccount::holderOf(const void* holder, const std::string& owner) {
  for (Holder& h : holders_)
    if (h.id == holder) return h;
  holders_.push_back(Holder{holder, owner, {}, 0});
  return holders_.back();
}

double MemoryAccount::heldLocked() const {
  double sum = 0;
  for (const Holder& h : holders_) sum += h.total();
  return sum;
}

double MemoryAccount::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldLocked();
}

void MemoryAccount::price(const void* holder, const std::string& owner, const std::string& slot, double bytes,
                          const std::string& what, const std::string& fix) {
  checkMemoryBudget(owner, bytes, what, fix);
  std::lock_guard<std::mutex> lock(mutex_);
  Holder& h = holderOf(holder, owner);
  auto it = std::find_if(h.prices.begin(), h.prices.end(), [&slot](const Price& p) { return p.slot == slot; });
  const bool existed = it != h.prices.end();
  const Price was = existed ? *it : Price{slot, 0, "", ""};
  if (!existed) it = h.prices.insert(h.prices.end(), was);
  *it = Price{slot, bytes, what, fix};
  if (!(heldLocked() > budget_)) return;
  // What lowers it, with the new price: each algorithm's own fixes.
  std::string fixes, own;
  size_t named = 0;
  for (const Holder& other : holders_) {
    if (other.total() <= 0) continue;
    ++named;
    own.clear();
    for (const Price& p : other.prices)
      if (p.bytes > 0 && own.find(p.fix) == std::string::npos) own += (own.empty() ? "" : " or ") + p.fix;
    if (!own.empty()) fixes += (fixes.empty() ? "" : "; ") + other.owner + ": " + own;
  }
  fixes = named > 1 ? "give each algorithm a run of its own, or lower what they take (" + fixes + ")" : own;
  // The shares are named as they are without the slot; then its earlier
  // price is put back in its place.
  const size_t place = size_t(it - h.prices.begin());
  h.prices.erase(it);
  const std::string message =
      refusalLocked(holder, owner, what + " that needs " + describeBytes(bytes) + " of memory", fixes);
  if (existed) h.prices.insert(h.prices.begin() + std::ptrdiff_t(place), was);
  throw std::invalid_argument(message);
}

bool MemoryAccount::draw(const void* holder, const std::string& owner, double bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (heldLocked() + bytes > budget_) return false;
  holderOf(holder, owner).drawn += bytes;
  return true;
}

std::string MemoryAccount::refusalLocked(const void* holder, const std::string& owner, const std::string& what,
                                         const std::string& fix) const {
  // Each share, and what makes the others' (a run of its own would free
  // them).
  std::string shares;
  for (const Holder& h : holders_) {
    if (h.total() <= 0) continue;
    std::string whats;
    for (const Price& p : h.prices)
      if (p.bytes > 0 && h.id != holder) whats += (whats.empty() ? "" : "; ") + p.what;
    if (h.drawn > 0 && h.id != holder) whats += std::string(whats.empty() ? "" : "; ") + "what its data filled";
    shares += (shares.empty() ? ": " : ", ") + h.owner + " " + describeBytes(h.total()) +
              (whats.empty() ? "" : " (" + whats + ")");
  }
  return "Error: " + owner + ": " + what + ", more than the run has left of the " + describeBytes(budget_) +
         " it may take (it holds " + describeBytes(heldLocked()) + shares + "); " + fix + ".";
}

void MemoryAccount::refuse(const void* holder, const std::string& owner, const std::string& what,
                           const std::string& fix) const {
  std::string message;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool others = false;
    for (const Holder& h : holders_) others = others || (h.id != holder && h.total() > 0);
    std::string fixes = fix.empty() ? "no option lowers it" : fix;
    if (others) fixes = "give " + owner + " a run of its own" + (fix.empty() ? "" : ", or " + fix);
    message = refusalLocked(holder, owner, what, fixes);
  }
  throw std::invalid_argument(message);
}

void MemoryAccount::release(const void* holder, double bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Holder& h : holders_)
    if (h.id == holder) h.drawn -= bytes;
}

void MemoryAccount::forget(const void* holder) {
  std::lock_guard<std::mutex> lock(mutex_);
  holders_.erase(std::remove_if(holders_.begin(), holders_.end(), [holder](const Holder& h) { return h.id == holder; }),
                 holders_.end());
}

double heapBlockBytes(double n) { return std::max(32.0, std::ceil((n + 8) / 16) * 16); }

std::string describeDuration(double seconds) {
  char text[64];
  if (seconds < 90)
    std::snprintf(text, sizeof text, "%.0f seconds", seconds);
  else if (seconds < 90 * 60)
    std::snprintf(text, sizeof text, "%.0f minutes", seconds / 60);
  else if (seconds < 48 * 3600)
    std::snprintf(text, sizeof text, "%.0f hours", seconds / 3600);
  else
    std::snprintf(text, sizeof text, "%.0f days", seconds / 86400);
  return text;
}
