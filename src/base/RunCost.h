#ifndef DRIVER_BASE_RUNCOST_H
#define DRIVER_BASE_RUNCOST_H

// What an option value costs a run. The memory that one structure sized by
// an option (a table, a histogram, a chain of samples) may take: a value
// whose structure would need more is refused, naming the option, the memory
// it needs and the budget, and how to lower it. A value within the budget
// runs however long it takes, at most after a warning that says how long
// (describeDuration).

#include <string>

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

// checkMemoryBudget for an option whose structures are held once (shared)
// and again by each of threads engines (each), naming -t:
//   "OWNER: --OPTION VALUE with 3 threads makes SHARED and, in each thread,
//    EACH that needs ...; lower --OPTION or -t."
// With one thread: "with 1 thread makes SHARED and EACH ...; lower --OPTION."
void checkThreadedMemoryBudget(const std::string& owner, double bytes, const std::string& option,
                               const std::string& value, int threads, const std::string& shared,
                               const std::string& each);

// The memory the heap takes for a block of n bytes (n > 0): n and the
// allocator's 8-byte header, rounded up to its 16-byte granule, at least
// 32. Structures of many small blocks (one vector a record) count with it.
double heapBlockBytes(double n);

// A rough duration for a warning: "40 seconds", "12 minutes", "5 hours",
// "3 days".
std::string describeDuration(double seconds);

#endif  // DRIVER_BASE_RUNCOST_H
