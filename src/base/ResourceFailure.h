#ifndef DRIVER_BASE_RESOURCEFAILURE_H
#define DRIVER_BASE_RESOURCEFAILURE_H

// What the system may refuse a run at any moment: a thread, or memory.
//
// Either ends the run as any refusal does: one "Error: ..." text on standard
// error, status 1, the run's files removed and the files from before it as
// they were. The text says what could not be had, and the way on: the limit
// to raise (ulimit -u for processes, ulimit -v or -d for memory) with what
// the run has of it and a figure the whole run fits in, an administrator's
// to allow where it passes the hard limit (limitWayText), and a lower -t
// where that many threads fit the limit there is.
//
// The figures are the run's, not the failed request's: every thread the run
// cannot do without (planRunThreads), and the address space of what it
// holds, of its threads' stacks and heaps, and of their work (priced
// structures, and an allowance a thread; twice what the work had taken
// where it ran out mid-run, or the limit doubled where that allowance did
// fit it). Threads a run does without when the system refuses them (an
// output's writer, digest workers), doing their work in place, are not
// counted: the run completes, with the same records, without them.
//
// - A thread is started through startThread, which turns the system's
//   refusal (a std::system_error out of std::thread) into a ThreadRefused
//   whose what() is the whole text.
// - Memory stays a std::bad_alloc wherever it runs out; memoryRefusalText()
//   words it where the run ends.
//
// Code that contains the failure of one piece of work and goes on without
// it (a region the assembler gives up on, a hint a message can do without)
// lets these through, for they are no fault of that piece and the next one
// meets them again, or worse, gives a different result with status 0:
//
//   } catch (const std::exception& e) {
//     if (isResourceFailure(e)) throw;
//     ...
//
// The process's last resort, its terminate handler (installCrashHandlers),
// ends a run whose failure of either kind escaped every handler the same way.
//
// Thread-safety: every function may be called from any thread; the texts are
// made without allocating (memory may be what is missing), in a buffer of
// the calling thread that its next call of them overwrites.

#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

// The threads of the run, once its options are read and before its first
// thread starts: pool, its -t where it traverses (0 where it does not), and
// besides, those it cannot do without beside the pool, the main thread
// included (the stop-signal thread, the merger). Before it, a refusal
// counts the threads being started alone.
void planRunThreads(int pool, int besides);

// The run's set-up is done (its inputs open, its algorithms made) and its
// pool about to start: what the process holds now is the base its threads
// and their work add to. pricedBytes: what its algorithms priced
// (MemoryAccount::held), structures they may make beside their work.
void markRunSetUp(double pricedBytes);

// A thread the system would not start for the run.
class ThreadRefused : public std::exception {
 public:
  explicit ThreadRefused(const char* text);
  const char* what() const noexcept override { return text_; }

 private:
  char text_[1024];
};

// The text for a thread start refused with err (an errno value), failed
// saying what did not start ("Failed to start the merger thread", "Failed to
// start 4 threads, only 2 could start"); missing threads of the run are yet
// to start, that one included, and roomFor is the -t that the threads which
// did start leave room for, the run's other threads besides its pool
// counted (below 1: none, and no lower -t is offered), for a limit of the
// host's, whose figure the run cannot read. It tells a refused stack (no
// memory for it) from the limit of processes, and that from a limit of the
// host's.
const char* threadRefusalText(const char* failed, int err, int missing, int roomFor);

// Throws ThreadRefused for a thread called name ("the merger") that the
// system refused with e: the last of the run's threads to start, so that a
// -t one lower leaves room for it.
[[noreturn]] void throwThreadRefused(const char* name, const std::system_error& e);

// std::thread(body), or ThreadRefused naming the thread (see
// throwThreadRefused). A thread the run can do without (one that only
// works beside the others) is started without it, its work done in place
// where the system refuses it.
template <typename Body>
std::thread startThread(const char* name, Body&& body) {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& e) {
    throwThreadRefused(name, e);
  }
}

// The text for memory the run could not have (a std::bad_alloc): the limit
// that stopped it (ulimit -v or -d) with how much of it the run holds, or
// else that the host has no more.
const char* memoryRefusalText();

// Raises the soft limits on open files (ulimit -n) and on processes
// (ulimit -u) to the hard limits, as any user may. Once, at start-up,
// before the run's first thread. The limits of memory (-v, -d) and of a
// file's size (-f) stay as they are: an allotment of the run's, which a
// scheduler may enforce beside the system.
void raiseOwnSoftLimits();

// The way on of a refusal where the run needs a limit of the process
// (resource, ulimit's option) raised to figure, in ulimit's units of unit
// bytes each (1024 for -v, -d and -f, 1 for the counts of -u and -n; below
// 0: no limit), into out, capitalised where capital:
//   "raise the limit before the run, such as with ulimit -v 240640"
// where the hard limit takes the figure; else, for ulimit goes past the
// hard limit only with a privilege a user (and root in a container, as a
// rule) lacks, an administrator's step, and the user's after it, for the
// soft limit stays where it was:
//   "have an administrator raise the hard limit (ulimit -Hv, 200000 now)
//   to 240640, then raise the limit before the run, such as with ulimit -v
//   240640"
// or, for the limits the run raises itself (raiseOwnSoftLimits),
//   "have an administrator raise the hard limit (ulimit -Hn, 1024 now) to
//   1100 before the run".
// Allocates nothing.
void limitWayText(char* out, size_t size, int resource, const char* option, long figure, unsigned long unit,
                  bool capital);

// Whether e is one of the two failures: a std::bad_alloc, a ThreadRefused, or
// a thread start that escaped startThread (a std::system_error of EAGAIN,
// as std::thread throws); or a file the system refused (a FileRefused,
// FileRefusal.h), which ends the run the same way.
bool isResourceFailure(const std::exception& e);

// The text a run ends with for e: the resource's text for those failures,
// else e.what().
const char* failureText(const std::exception& e);

// The text for the exception being handled when it is one of the
// failures of isResourceFailure, else null. Call inside a handler.
const char* currentResourceFailureText();

#endif
