#ifndef DRIVER_BASE_CRASHHANDLER_H
#define DRIVER_BASE_CRASHHANDLER_H

// What the process prints when it dies, and the one-time description of the
// machine printed at the start of a run.
//
// installCrashHandlers() is called once, first thing in main:
// - SIGABRT, SIGBUS, SIGILL, SIGFPE and SIGSEGV run the cleanup function
//   (setFatalSignalCleanup), then print "Registers:" with the
//   interrupted context's general registers and "Backtrace:" with the
//   symbolised frames on standard error, run the cleanup again (other
//   threads ran on meanwhile), then the process ends by the signal's
//   default action (core dump where allowed). The handler is one-shot per
//   signal and async-signal-safe: it formats into stack buffers and write(2)s.
// - An exception nobody catches prints
//     Uncaught exception "<demangled type>": <message>
//   and aborts (which the SIGABRT handler then reports); a thread or memory
//   the system refused (see ResourceFailure.h) instead runs the cleanup
//   function, prints the failure's "Error: ..." text and ends the process
//   with status 1, as a refusal does.

#include <string>

// Installs the fatal-signal and terminate handlers; safe to call again.
void installCrashHandlers();

// A function the fatal-signal handler calls first, before its report, and
// again after it, to remove what the run leaves behind; it must be
// async-signal-safe and may run twice. Set once,
// before any other thread exists.
void setFatalSignalCleanup(void (*cleanup)());

// The line the terminate handler prints for the exception currently being
// handled, without the line feed:  Uncaught exception "std::runtime_error": x
// Call inside a catch block; "" when no exception is being handled.
std::string describeCurrentException();

// Machine description (os version, cpu vendor, signature, feature words,
// brand), built into a 1024-byte process-wide buffer on the first call and
// returned unchanged afterwards. Not safe for a concurrent first call.
const char* getSystemDescription();

// Fills buf (size bytes) with the description, taking processor
// identification from cpuid(leaf, subleaf, {eax, ebx, ecx, edx}); exposed so
// tests can describe processors other than this one.
using CpuidFunction = void (*)(unsigned leaf, unsigned subleaf, unsigned regs[4]);
void formatSystemDescription(char* buf, unsigned size, CpuidFunction cpuid);

// Initialises and ends one raw deflate stream, so zlib's one-time set-up runs
// before any worker thread exists.
void warmUpZlib();

#endif
