#ifndef DRIVER_READDATA_BAM_READGROUPINFO_H
#define DRIVER_READDATA_BAM_READGROUPINFO_H

// One read group of the merged input header. The MergedBamHeader creates one
// entry per distinct read-group ID before any read is loaded and owns it for
// the run; every read points at the entry of its read group. Entries are only
// read after construction, by all worker threads at once.

#include <cstdint>
#include <map>
#include <string>

class MergedBamHeader;

struct ReadGroupInfo {
  // Pointers into the owning header's maps; valid as long as it lives.
  const char* id = nullptr;
  // Every tag of the merged @RG line (ID included, PG removed, read-group
  // replacements applied), in byte-wise tag order.
  std::map<std::string, std::string> tags;
  const char* sample = nullptr;
  // PL, CN, LB and PU values inside tags, or null when absent.
  const char* platform = nullptr;
  const char* center = nullptr;
  const char* library = nullptr;
  const char* platformUnit = nullptr;
  int32_t index = -1;     // position in the merged header's read groups
  int32_t sampleId = -1;  // position of sample in its samples; -1 until known
  const MergedBamHeader* header = nullptr;
};

#endif
