/*
 * Reads file ranges at given offsets and feeds them, with numbers in a fixed byte order, to one
 * running digest.
 */
#include "algo/jobparts/ContentHash.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

bool readFileAt(int fd, void* buf, int64_t length, int64_t offset) {
  char* at = static_cast<char*>(buf);
  while (length > 0) {
    const ssize_t n = pread(fd, at, size_t(length), off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // pread leaves errno alone at the end of the file, so a stale value would pass for a read
      // error.
      if (n == 0) errno = 0;
      return false;
    }
    at += n;
    length -= n;
    offset += n;
  }
  return true;
}

void ContentHash::addNumber(int64_t n) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(uint64_t(n) >> (8 * i));
  add(bytes, sizeof bytes);
}

bool ContentHash::addFile(int fd, int64_t at, int64_t length, std::vector<char>* buf) {
  while (length > 0) {
    // An empty buf would make n 0 and this loop endless.
    const int64_t n = std::min(length, int64_t(buf->size()));
    if (!readFileAt(fd, buf->data(), n, at)) return false;
    add(buf->data(), size_t(n));
    at += n;
    length -= n;
  }
  return true;
}

std::string ContentHash::text(const char* kind) const { return std::string(kind) + ":" + digest_.hex(); }
