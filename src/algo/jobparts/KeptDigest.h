#ifndef DRIVER_ALGO_JOBPARTS_KEPTDIGEST_H
#define DRIVER_ALGO_JOBPARTS_KEPTDIGEST_H

// KeptDigest: what a file costs much to know holds, kept where the next
// run on that file finds it, so that the runs of a job, each of which knows
// its inputs (a sharded run, to tell its job's parts; an Ondrisk run), pay
// for it once, not once a run: the "all:" content of a large file read
// whole (a reference of gigabytes), and the content of a CRAM file, whose
// records are decoded at places spread over it, made against a reference
// and an index (FileIdentity.h). A changed base anywhere still makes it
// another reference.
//
// A content is kept as one line of text,
//
//   driver-digest ino=I size=S mtime=SEC.NSEC ctime=SEC.NSEC [KEY] content=KIND:HEX sum=HEX
//
// where KEY, fields "NAME=VALUE" (none for an "all:" content), says what
// else the content was made of: a CRAM file's
//   reference=all:HEX index=INO,SIZE,SEC.NSEC,SEC.NSEC
// the content of the reference its records were decoded against and the
// state of its .crai; and the sum is the digest (ByteDigest) of the text
// before it: a line changed since it was written (a digit of its content),
// or an older build's without a sum, is never taken, and is written over as
// a line of another state is. A content is taken only for the same key: a
// CRAM file decoded against another reference, or indexed again, is known
// again, and a reference's content and a CRAM file's never stand for one
// another. A file of them holds up to four lines of one state of the file,
// one for each key, the latest first: a CRAM file read with two references
// keeps both.
//
// The lines go in FILE.digest beside the file where its folder may be
// written and no other file of that name stands there (a user's checksum
// list, say), else in the user's cache folder ($XDG_CACHE_HOME, or
// ~/.cache) as driver/digests/DEV-INO.digest; there alone for a content
// that cost little (a small CRAM file), which fills no one's folder. A
// FILE.digest is this program's only where it holds such lines and nothing
// else: only such a file is read, and only such a one is ever replaced; any
// other is left as it is. The lines are written under a temporary name and
// then linked or swapped into place whole, so that runs on one file at once
// read whole lines or none, and a file a user makes at that name meanwhile
// is never written over. That name carries the mark of the run's process
// (FILE.digest.driver-PID-XXXXXX, as the run's files beside an output do):
// a stopped run's cleanup removes it, and where a run is killed outright
// before it is in place, the next run that looks for a digest there does. A
// content is taken only while the file's inode, size and times (to the
// nanosecond) are those it was made of: a write to the file changes its
// change time, which no one can set back. One made of a file changed within
// seconds before (a clock tick may hold two changes) is not kept. An entry
// of another state of the file is made again; where none can be written,
// the next run reads the file again, and the run goes on.

#include <cstdint>
#include <string>

struct stat;

// The smallest file whose digest is kept: a smaller one reads in
// milliseconds.
constexpr int64_t kKeptDigestBytes = int64_t(16) << 20;

// The content kept for the file at path (absolute, links resolved) as st
// says it is now, made against key (empty: of the file alone, an "all:"
// content); empty where none is kept for it as it is.
std::string keptDigest(const std::string& path, const struct stat& st, const std::string& key = std::string());

// Keeps content for the file at path, made while it was as st says,
// against key (as above), where a folder may be written (beside it, where
// nothing but this program's lines are there, else the user's cache
// folder; the user's cache folder alone where not beside, for a content
// that cost too little to put a file in the file's folder).
void keepDigest(const std::string& path, const struct stat& st, const std::string& content,
                const std::string& key = std::string(), bool beside = true);

#endif  // DRIVER_ALGO_JOBPARTS_KEPTDIGEST_H
