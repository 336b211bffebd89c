#ifndef DRIVER_ALGO_JOBPARTS_KEPTDIGEST_H
#define DRIVER_ALGO_JOBPARTS_KEPTDIGEST_H

// KeptDigest: what a large file read whole holds (FileIdentity's "all:"
// content: a reference's), kept where the next run on that file finds it,
// so that the runs of a job, each of which knows its inputs (a sharded run,
// to tell its job's parts; an Ondrisk run), read a reference of gigabytes
// once, not once a run, and a changed base anywhere still makes it another
// reference.
//
// A digest is kept as one line of text,
//
//   driver-digest ino=I size=S mtime=SEC.NSEC ctime=SEC.NSEC content=all:HEX
//
// in FILE.digest beside the file where its folder may be written and no
// other file of that name stands there (a user's checksum list, say), else
// in the user's cache folder ($XDG_CACHE_HOME, or ~/.cache) as
// driver/digests/DEV-INO.digest. A FILE.digest is this program's only
// where it holds one such line and nothing else: only such a file is read,
// and only such a one is ever replaced; any other is left as it is. A line
// is written under a temporary name and then linked or swapped into place
// whole, so that runs on one file at once read a whole line or none, and a
// file a user makes at that name meanwhile is never written over. It is
// taken only while the file's inode, size and times (to the nanosecond)
// are those it was made of: a write to the file changes its change time,
// which no one can set back. One made of a file changed within seconds
// before (a clock tick may hold two changes) is not kept. An entry of
// another state of the file is made again; where none can be written, the
// next run reads the file again, and the run goes on.

#include <cstdint>
#include <string>

struct stat;

// The smallest file whose digest is kept: a smaller one reads in
// milliseconds.
constexpr int64_t kKeptDigestBytes = int64_t(16) << 20;

// The content kept for the file at path (absolute, links resolved) as st
// says it is now; empty where none is kept for it as it is.
std::string keptDigest(const std::string& path, const struct stat& st);

// Keeps content for the file at path, made while it was as st says, where a
// folder may be written (beside it, where nothing but this program's line
// is there, else the user's cache folder).
void keepDigest(const std::string& path, const struct stat& st, const std::string& content);

#endif  // DRIVER_ALGO_JOBPARTS_KEPTDIGEST_H
