#ifndef DRIVER_READDATA_READS_READNAMEFILTER_H
#define DRIVER_READDATA_READS_READNAMEFILTER_H

// Sets of read names and the filter that keeps, drops or marks reads by name.
//
// StringHashSet keeps names in memory (1 MiB chunks, hashed); StringMdbSet
// keeps them as the keys of one LMDB file (no sub-directory, no lock file,
// no sync; the map starts at 10 MiB and doubles when full). Text name lists
// have one name a line; lines starting with '#' are skipped and blanks
// around a name are cut.
//
// ReadNameFilter options: groups separated by ';', each a list of key=value
// pairs: include=true|false, exclude=true|false, mark_dup (excluded reads
// get 0x400 instead of being dropped), read_name=a|b|..., and
// read_name_file=f1|f2|... (a name ending in ".db" is a read-only
// StringMdbSet, any other a text list).
//
// Thread-safety: after parsing, filter() and contains() only read and may
// run on many threads at once. A writing StringMdbSet is used by one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "readdata/reads/ReadFilter.h"

class StringSetBase {
 public:
  virtual ~StringSetBase() = default;
  virtual bool contains(const char* name) const = 0;
  virtual uint64_t size() const = 0;
  virtual bool add(const char* name) = 0;
  // Adds every name of a text list; false (errno set) when it cannot be
  // opened or read.
  virtual bool load(const char* path);
};

class StringHashSet final : public StringSetBase {
 public:
  StringHashSet() = default;
  ~StringHashSet() override = default;
  bool contains(const char* name) const override;
  uint64_t size() const override { return set_.size(); }
  bool add(const char* name) override;

  static constexpr int32_t kChunkSize = 0x100000;

 private:
  struct Hash {
    size_t operator()(const char* s) const;
  };
  struct Equal {
    bool operator()(const char* a, const char* b) const;
  };
  int32_t used_ = 0;
  char* current_ = nullptr;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::unordered_set<const char*, Hash, Equal> set_;
};

struct MDB_env;

// LMDB errors print "FILE:LINE: CALL: LMDB TEXT" to standard error and throw
// std::runtime_error "mdb failed".
class StringMdbSet final : public StringSetBase {
 public:
  // mode "r" reads an existing file; "w" creates or writes it with a
  // writable map; any other mode writes without a writable map.
  StringMdbSet(const std::string& path, const std::string& mode);
  ~StringMdbSet() override;
  StringMdbSet(const StringMdbSet&) = delete;
  StringMdbSet& operator=(const StringMdbSet&) = delete;

  bool contains(const char* name) const override;
  uint64_t size() const override;
  bool add(const char* name) override;
  // Stores every name in one transaction; a full map grows and the whole
  // list is stored again.
  bool addAll(const std::vector<const char*>& names);

  uint64_t mapSize() const { return mapSize_; }

 private:
  void open();
  void close();
  // Runs put over names in one write transaction; false when the map was
  // full (nothing stored).
  bool putAll(const char* const* names, size_t count);
  void grow();

  MDB_env* env_ = nullptr;
  unsigned int dbi_ = 0;
  std::string path_;
  std::string mode_;
  uint64_t mapSize_ = 10485760;
};

class ReadNameFilter final : public ReadFilter {
 public:
  ReadNameFilter() : ReadFilter("ReadNameFilter") {}
  ~ReadNameFilter() override;

  bool parse(const char* options) override;
  Read* filter(Read* read) const override;

 private:
  std::vector<std::unique_ptr<StringSetBase>> includeSets_;
  std::vector<std::unique_ptr<StringSetBase>> excludeSets_;
  uint32_t markFlags_ = 0;
};

#endif
