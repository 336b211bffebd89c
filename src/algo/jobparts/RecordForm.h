#ifndef DRIVER_ALGO_JOBPARTS_RECORDFORM_H
#define DRIVER_ALGO_JOBPARTS_RECORDFORM_H

// RecordForm: what a record, and a header's read groups, add to the digest
// of what a file of reads holds (HeldRecords.h), in a form of their own:
// the fields that say which read a record is and how it lies, whatever
// tool wrote them.

#include <cstddef>
#include <cstdint>
#include <string>

class ContentHash;

// What says which read the BAM record at rec is and how it lies (its
// length word first, n bytes in all) in a file of refs contigs, in a form
// of its own; false where the bytes are no such record.
bool bamFields(const unsigned char* rec, size_t n, int32_t refs, std::string* out);

// Adds to hash the read-group lines of the SAM header text.
void addReadGroupLines(const std::string& text, ContentHash* hash);

#endif  // DRIVER_ALGO_JOBPARTS_RECORDFORM_H
