/*
 * Prints one of two fixed key lists to standard error, picked by a flag that each help-topic
 * handler sets for its own direction before returning 0.
 */
#include "base/CramOptionsHelp.h"

#include <cstdio>


void printCramOptionsHelp(bool write) {
  fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n", write ? "write" : "read");
  if (write) {
    fputs("  compressors: gzip, bzip2, lzma, rans (default: gzip)\n", stderr);
    fputs("  version:     2.1, 3.0 (default: 2.1)\n", stderr);
  } else {
    fputs("  decode_md:   1/0 (default: 1)\n", stderr);
  }
}

int printCramReadOptionsHelp(int, const char* const*) {
  printCramOptionsHelp(false);
  return 0;
}

int printCramWriteOptionsHelp(int, const char* const*) {
  printCramOptionsHelp(true);
  return 0;
}
