#ifndef DRIVER_BASE_RUNCOST_H
#define DRIVER_BASE_RUNCOST_H

// What an option value costs a run. The memory that one structure sized by
// an option (a table, a histogram, a chain of samples) may take: a value
// whose structure would need more is refused, naming the option, the memory
// it needs and the budget, and how to lower it. The run's algorithms share
// that budget (MemoryAccount). A value within the budget runs however long
// it takes, at most after a warning that says how long (describeDuration).

#include <mutex>
#include <string>
#include <vector>

// 4 GiB.
constexpr double kOptionMemoryBudget = 4.0 * 1024 * 1024 * 1024;

// A memory size for a message: whole MB (MiB, rounded up), or whole GB
// (GiB) from 10 GiB on: "4096 MB", "859026 GB".
std::string describeBytes(double bytes);

// Throws std::invalid_argument
//   "OWNER: WHAT that needs SIZE of memory, more than the 4096 MB it may take; FIX."
// when bytes exceed kOptionMemoryBudget; what says which option makes what
// ("--ploidy 200 makes a genotype table of ..."), fix how to lower it
// ("lower --ploidy").
void checkMemoryBudget(const std::string& owner, double bytes, const std::string& what, const std::string& fix);

// What lowers a price whose structures take sharedBytes once and eachBytes
// again in each of threads engines: "lower --OPTION" for each of options
// ("lower --ploidy or --max_alt_alleles"), and -t last ("lower --ploidy or
// -t") where fewer threads make it fit: with more than one thread, where
// one thread's share and the structures held once fit the budget
// (kOptionMemoryBudget). Where even one thread's run passes it, -t is not
// named: fewer threads would be refused as well.
std::string threadedMemoryFix(const std::vector<std::string>& options, int threads, double sharedBytes,
                              double eachBytes);

// The words of a price (MemoryAccount::price) for an option whose
// structures are held once (shared, sharedBytes) and again by each of
// threads engines (each, eachBytes):
//   what "--OPTION VALUE with 3 threads makes SHARED and, in each thread, EACH"
//   fix  "lower --OPTION or -t" (threadedMemoryFix: -t where fewer threads fit)
// With one thread: "with 1 thread makes SHARED and EACH", "lower --OPTION".
// Options in also are named in the fix after OPTION ("lower --ploidy,
// --max_alt_alleles or -t").
struct MemoryUse {
  std::string what;
  std::string fix;
};
MemoryUse threadedMemoryUse(const std::string& option, const std::string& value, int threads,
                            const std::string& shared, const std::string& each, double sharedBytes, double eachBytes,
                            const std::vector<std::string>& also = {});

// The memory of one run, a single account that every algorithm of the run
// draws on, so that the run as a whole keeps within the budget:
//   - at set-up each algorithm prices the structures its options size
//     (price), a slot each, a later price of a slot replacing the earlier;
//   - at run time a structure sized by what the data fill takes what it
//     grows by (draw) before it grows, and gives it back when it is freed
//     (release).
// A price that would take the run past the budget is refused, naming every
// algorithm's share; a refused draw takes nothing, and its caller, who knows
// what grew and what lowers it, throws refuse()'s message, which names the
// shares alike.
//
// Holders are identified by address (an algorithm: `this`), so that two
// algorithms of one name are two holders. Thread-safety: any member from
// any thread.
class MemoryAccount {
 public:
  explicit MemoryAccount(double budget = kOptionMemoryBudget) : budget_(budget) {}
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;

  // Holds bytes for the structure slot of holder, named owner. Throws
  // std::invalid_argument
  //   - checkMemoryBudget's message when the structure alone passes the
  //     budget;
  //   - refuse()'s message when it passes the budget with what the run holds
  //     already (the slot's earlier price apart), WHAT being "WHAT that
  //     needs SIZE of memory" and FIX giving each algorithm a run of its own
  //     (where there are several) or naming each one's own fix: "give each
  //     algorithm a run of its own, or lower what they take (Genotyper:
  //     lower --ploidy; Haplotyper: lower --ploidy)".
  // A refused price holds nothing.
  void price(const void* holder, const std::string& owner, const std::string& slot, double bytes,
             const std::string& what, const std::string& fix);
  // Takes bytes (> 0) for holder; false, taking nothing, when the run would
  // then pass the budget.
  bool draw(const void* holder, const std::string& owner, double bytes);
  // The one wording of a structure the run has no room for, a refused draw
  // or price: throws std::invalid_argument
  //   "Error: OWNER: WHAT, more than the run has left of the 4096 MB it may
  //   take (it holds 2044 MB: Haplotyper 12 MB, Genotyper 2032 MB (--ploidy
  //   114 makes tables; what its data filled)); FIX."
  // what says what needs how much ("the site c1:10 has 31 alternate alleles,
  // whose 528 genotypes ... need 1 MB of memory in this thread"), fix what
  // of holder's lowers it ("lower --ploidy"; empty: nothing does); the
  // account names each holder's share, and what makes the others' (their
  // prices' whats, and what their data filled where they drew). Where
  // others take memory, FIX is "give OWNER a run of its own, or " and fix
  // ("give OWNER a run of its own" alone for an empty fix); else fix, or "no
  // option lowers it" for an empty one.
  [[noreturn]] void refuse(const void* holder, const std::string& owner, const std::string& what,
                           const std::string& fix) const;
  // Gives back bytes holder drew.
  void release(const void* holder, double bytes);
  // Drops holder's prices and draws (an algorithm that is gone).
  void forget(const void* holder);

  double budget() const { return budget_; }
  // Everything priced and drawn.
  double held() const;

 private:
  struct Price {
    std::string slot;
    double bytes;
    std::string what;
    std::string fix;
  };
  struct Holder {
    const void* id;
    std::string owner;
    std::vector<Price> prices;
    double drawn = 0;
    double total() const;
  };

  Holder& holderOf(const void* holder, const std::string& owner);
  double heldLocked() const;
  std::string refusalLocked(const void* holder, const std::string& owner, const std::string& what,
                            const std::string& fix) const;

  const double budget_;
  mutable std::mutex mutex_;
  std::vector<Holder> holders_;
};

// The memory the heap takes for a block of n bytes (n > 0): n and the
// allocator's 8-byte header, rounded up to its 16-byte granule, at least
// 32. Structures of many small blocks (one vector a record) count with it.
double heapBlockBytes(double n);

// A rough duration for a warning: "40 seconds", "12 minutes", "5 hours",
// "3 days".
std::string describeDuration(double seconds);

#endif  // DRIVER_BASE_RUNCOST_H
