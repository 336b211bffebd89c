#ifndef DRIVER_READDATA_IO_SHARDPART_H
#define DRIVER_READDATA_IO_SHARDPART_H

// ShardPart: one shard's part of an output, kept in memory while it is
// small and moved to a temporary file of the run once it grows past a
// threshold.
//
// An engine writes its shard's part of an output, the merge thread appends
// the parts in shard order to the output. On a reference of many contigs,
// or over many small intervals, most shards write a few bytes or none, and
// a file made, filled, appended and removed per shard and output cost more
// than the work itself. A part therefore holds its bytes in memory up to
// memoryLimit() and only then asks its maker for a temporary file (made and
// registered as every temporary of the run is, so that a failure, a crash or
// the next run after a kill removes it), writes what it holds there and goes
// on in the file. Nothing of a part is on disk before that.
//
// The bytes are the writer's, whatever the part keeps them in: a BGZF or
// CRAM writer opened on writer() writes the very bytes it would write to a
// file, block boundaries included, and a reader() gives them back.
//
//   std::unique_ptr<ShardPart> part(new ShardPart("out.bam_3", [&] { return makeTemporaryFile(); }));
//   writer->open(part->writer());   // or FILE* f = part->stream();
//   ... write, close ...            // the part now holds every byte
//   result->part = std::move(part); // the merge: part->reader(), then the part is dropped
//
// Memory: memoryBytes() is what the part holds in memory (at most
// memoryLimit() plus its spare room), for Algo::Result::size(), so that the
// scheduler's cap on results waiting for the merge counts it. With T
// threads and O outputs a run holds at most T x O parts being written.
//
// Errors: the writing handle and stream fail as a file would (-1, errno
// style) when the temporary file cannot be made or written; error() then
// tells why, in words that name the file or the maker's failure, and the
// handle's failedFile() the file (or the folder of one that could not be
// made) that the system's error was met on.
//
// Thread-safety: one thread at a time; a part is written by its engine,
// handed over with the shard's result, then read by the merge thread.
// Lifetimes: the part should outlive every handle and stream it gave out;
// a writer left open when its part goes (an engine torn down by an error)
// fails its writes with EBADF instead of touching the part.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "readdata/io/IOHandle.h"

class ShardPart {
 public:
  // Makes the temporary file the part spills to (created, registered as a
  // temporary of the run) and returns its path; throws std::exception with
  // the reason when it cannot.
  using FileMaker = std::function<std::string()>;

  // Bytes a part keeps in memory by default: a shard that writes more than
  // this spills to a file; 1 MiB keeps eight threads writing four outputs
  // each under 32 MiB. DRIVER_SHARD_PART_MEMORY (bytes, K, M or G may
  // follow) overrides it, for tests that need the files to exist (0: every
  // part that is written to spills); memoryLimit() throws
  // std::invalid_argument naming it when it is no such number.
  static constexpr size_t kDefaultMemoryLimit = size_t(1) << 20;
  static size_t memoryLimit();

  // name: what messages call the part before it has a file (the output's
  // name and the shard's number).
  ShardPart(std::string name, FileMaker makeFile);
  ShardPart(std::string name, FileMaker makeFile, size_t memoryLimit);
  // Removes the temporary file, if one was made.
  ~ShardPart();
  ShardPart(const ShardPart&) = delete;
  ShardPart& operator=(const ShardPart&) = delete;

  // A writing handle into the part (borrowed: the part outlives it). Closing
  // or deleting it ends the writing; its close reports whether every byte
  // reached the part. One writer or stream per part.
  std::unique_ptr<IOHandle> writer();
  // The same as a stdio stream (fclose ends it, with the same report); null
  // with errno set when none can be made.
  FILE* stream();

  // Bytes written so far.
  int64_t size() const { return size_; }
  // Bytes held in memory now.
  uint64_t memoryBytes() const { return memory_.capacity(); }
  // The temporary file, once the part has spilled; else empty.
  const std::string& path() const { return path_; }
  // path() when the part has one, else the name it was given.
  const std::string& name() const { return path_.empty() ? name_ : path_; }
  // A seekable reading handle on the part's bytes from the start, once its
  // writer is closed; null with errno set when the file cannot be opened.
  std::unique_ptr<IOHandle> reader();
  // The same as a stdio stream. Throws std::invalid_argument "OWNER: cannot
  // open file NAME, REASON" where it cannot be opened, a refusal where the
  // system's limits on files refused it (FileRefusal.h).
  FILE* readStream(const std::string& owner);
  // Appends every byte to out; 0, or -1 with errno set (a short write is
  // EIO), read failures included.
  int appendTo(FILE* out);
  // Removes the temporary file now (for a merge that reports the failure)
  // and frees the memory; 0 or -1 with errno set.
  int remove();

  // Why the last write failed; empty when none did.
  const std::string& error() const { return error_; }
  // The file that failure was met on: the temporary file, the folder of one
  // that could not be made (see FileRefusal.h), or name() where it is not
  // known.
  const std::string& failedFile() const { return failedFile_.empty() ? name() : failedFile_; }

 private:
  class Writer;
  friend class Writer;

  int64_t write(const void* buf, size_t count);
  int spill(size_t more);
  int closeWriting();
  int fail(int code, const std::string& why, const std::string& file = std::string());

  std::string name_;
  FileMaker makeFile_;
  size_t limit_;
  std::string memory_;
  std::string path_;
  std::unique_ptr<IOHandle> file_;  // while writing a spilled part
  Writer* writer_ = nullptr;        // the open writer, detached when the part goes
  int64_t size_ = 0;
  int errorCode_ = 0;
  std::string error_;
  std::string failedFile_;
};

#endif
