#ifndef DRIVER_ALGO_JOBPARTS_TEXTPARTS_H
#define DRIVER_ALGO_JOBPARTS_TEXTPARTS_H

// Per-shard parts of an algorithm's plain-text side outputs (tables, lists,
// tracks): each engine writes its shard's lines to a part of its own (a
// ShardPart: in memory while small, else a temporary file) and hands the
// part to merge(), which appends the parts in shard order to the final file
// it keeps open.
//
//   engine, beginShard:  part = tempPart(path, 0); FILE* f = openTextPart(*part)
//   engine, finish:      result->bytes = closeTextPart(f, *part)     (-1: failed)
//   algo, merge:         appendTextPart(name_, out, path, *result->part, result->bytes)
//
// A part shorter or longer than its engine wrote is damaged: appending it
// would pass a partial output off as complete, so it is refused.

#include <cstdint>
#include <cstdio>
#include <string>

class ByteDigest;
class ShardPart;

// A stream writing into part (which must outlive it); null with errno set.
FILE* openTextPart(ShardPart& part);

// Flushes and closes the stream of a part; the part's size in bytes, or -1
// (errno set) when a write, the flush or the close failed; a FileRefused
// where the system's limits on files refused it (FileRefusal.h). The
// stream is closed in every case.
int64_t closeTextPart(FILE* stream, const ShardPart& part);

// Appends part to out (the final file at outPath), and with digest adds
// its bytes to that, then removes it (its file, if it has one, is a
// temporary of the run), and returns the number of line feeds it held.
// With expectedBytes >= 0 the part must hold exactly that many bytes.
// Throws std::runtime_error:
// "OWNER: failed to open temp file" (after perror of the part), "OWNER:
// Failed to write to file OUT: REASON", "OWNER: Failed to read temp file
// PART: REASON", "OWNER: Temp file PART holds N bytes, M were written".
int64_t appendTextPart(const std::string& owner, FILE* out, const std::string& outPath, ShardPart& part,
                       int64_t expectedBytes, ByteDigest* digest = nullptr);

// Closes a final text output; std::runtime_error "OWNER: Failed to close
// file PATH: REASON" when a write or the close failed.
void closeTextOutput(const std::string& owner, FILE* out, const std::string& path);

#endif  // DRIVER_ALGO_JOBPARTS_TEXTPARTS_H
