#ifndef DRIVER_BASE_OPENFILELIMIT_H
#define DRIVER_BASE_OPENFILELIMIT_H

// The process's limit on open files (RLIMIT_NOFILE), and what a run is told
// when it reaches it.
//
// A run keeps every input open from set-up to its end (a worker's copy of an
// input shares the descriptor), beside the reference, its outputs and their
// lock files: a run over a thousand inputs needs a thousand and some files
// open at once, past the soft limit many systems start shells with (1024).
// The driver raises the soft limit to the hard limit at start-up, as any
// user may (raiseOwnSoftLimits, ResourceFailure.h); a run that still meets
// the limit is told how many files it needs and how to get them, not that a
// file it was opening failed.
//
// Thread-safety: expectOpenFiles is for set-up (an algorithm's on a pool
// thread); tooManyOpenFilesText may be called from any thread.

#include <cstddef>
#include <string>

// Records that the run is about to keep `inputs` inputs open beside what it
// has open now, filesPerInput files each (2: an input and its index): the
// need tooManyOpenFilesText names. fewerInputs is the way to run on fewer
// inputs that the message offers beside a higher limit ("give fewer inputs
// (merge them first with samtools merge)"), empty when there is none; it
// must live as long as the process (a literal).
void expectOpenFiles(size_t inputs, size_t filesPerInput, const char* fewerInputs);

// Records that an algorithm of the run may keep up to files files open at
// once beside the inputs (temporary runs read together as they are merged),
// added to the need tooManyOpenFilesText names. At set-up, once per
// algorithm that does.
void expectMoreOpenFiles(size_t files);

// Whether err (an errno value) says the process or the system has too many
// files open: EMFILE or ENFILE.
bool isTooManyOpenFiles(int err);

// Whether the process may open files more files beside those it has open
// now (true where /proc cannot tell for another reason than the limit): for
// a library that opens files of its own and reports a failure without its
// errno.
bool hasRoomForFiles(long files);

// The message for an open of path that failed with EMFILE or ENFILE: the run
// opened too many files at once, how many it needs (what it had open as it
// was set up, its inputs and their indexes, what its algorithms may open at
// once, and some files for its outputs and parts), and the fix: the
// ulimit -n that fits (an administrator's to allow past the hard limit,
// limitWayText), or fewer inputs where it has several.
std::string tooManyOpenFilesText(const std::string& path, int err);

#endif
