/*
 * Turns option text into sets of read names and decides from them, read by read, whether a read
 * passes, is dropped or is replaced by a flagged copy. Parsing fills the sets first: plain names
 * and text lists go through add() into an in-memory hash set, while each ".db" file becomes an
 * LMDB set opened read-only. Filtering then asks the exclude sets before the include sets and
 * changes neither. An LMDB set opened for writing stores names in whole transactions, and when its
 * map is full it closes, reopens with a larger size and repeats the transaction.
 */
#include "readdata/reads/ReadNameFilter.h"

#include <fcntl.h>
#include <lmdb.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OptionParse.h"
#include "base/OutputFiles.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/BAMRead.h"

namespace {

// Reports a failed LMDB call and throws.
[[noreturn]] void mdbFailed(int line, const char* call, int rc) {
  std::fprintf(stderr, "%s:%d: %s: %s\n", "src/readdata/reads/ReadNameFilter.cpp", line, call, mdb_strerror(rc));
  throw std::runtime_error("mdb failed");
}

// A macro rather than a function, so that the message carries the caller's line and the text of
// the call. The do/while makes it one statement, which lets it follow an if without braces.
#define MDB_CHECK(call)                              \
  do {                                               \
    const int rc_ = (call);                          \
    if (rc_ != MDB_SUCCESS) mdbFailed(__LINE__, #call, rc_); \
  } while (0)

// The key points at the caller's bytes, without the terminating NUL, so name must outlive the LMDB
// call. Null gives a key of length 0, the same as an empty name.
MDB_val keyOf(const char* name) {
  MDB_val k;
  k.mv_data = const_cast<char*>(name ? name : "");
  k.mv_size = name ? std::strlen(name) : 0;
  return k;
}

bool endsWith(const std::string& s, const char* suffix) {
  // The length test comes first because s.size() - n would wrap round for a shorter string. The
  // comparison is case-sensitive, so "x.DB" does not end with ".db".
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

// Collects pieces into line until a newline arrives, so a name may be longer than the buffer.
// Names reach the set through the virtual add(), and those added before a read error stay in it.
bool StringSetBase::load(const char* path) {
  std::unique_ptr<IOHandle> in = openIOHandle(path, "r");
  if (!in) return false;
  std::vector<char> buf(65536);
  std::string line;
  for (;;) {
    const int64_t n = in->read_until(buf.data(), buf.size() - 1, '\n');
    if (n < 0) {
      // Callers build their message from errno, so it must not stay 0 when the handle reports no
      // code of its own.
      errno = in->error() ? in->error() : EIO;
      return false;
    }
    if (n == 0) break;
    line.append(buf.data(), size_t(n));
    if (line.back() != '\n') continue;  // a line longer than the buffer goes on
    // Only a '#' in the first column makes a comment, since the test runs before blanks are cut: "
    // #x" is stored as the name "#x".
    if (line[0] != '#') {
      size_t b = 0, e = line.size();
      while (b < e && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
      while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1]))) --e;
      const std::string name = line.substr(b, e - b);
      if (!name.empty()) add(name.c_str());
    }
    line.clear();
  }
  // The last line may lack its newline; it is still in line here and gets the same treatment.
  if (!line.empty() && line[0] != '#') {
    size_t b = 0, e = line.size();
    while (b < e && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1]))) --e;
    if (e > b) add(line.substr(b, e - b).c_str());
  }
  return true;
}

size_t StringHashSet::Hash::operator()(const char* s) const {
  uint64_t h = 0;
  // The signed cast gives bytes from 0x80 the same hash whether plain char is signed or not.
  // Overflow wraps modulo 2^64. For "ab" the result is 97 * 131 + 98 = 12805.
  for (; *s; ++s) h = h * 131 + uint64_t(int64_t(static_cast<signed char>(*s)));
  return size_t(h);
}

bool StringHashSet::Equal::operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }

bool StringHashSet::contains(const char* name) const { return set_.count(name ? name : "") != 0; }

// set_ holds bare pointers into chunks_, so a name is copied before it is inserted and its bytes
// must never move. Growing the chunks_ vector moves only the owning pointers. A duplicate returns
// early and uses no chunk space.
bool StringHashSet::add(const char* name) {
  if (!name) name = "";
  if (set_.count(name)) return true;
  const size_t n = std::strlen(name) + 1;
  if (n > size_t(kChunkSize)) {
    // A name longer than a chunk gets a chunk of its own.
    chunks_.emplace_back(new char[n]);
    // current_ and used_ stay as they are, so later short names go on filling the chunk in use.
    std::memcpy(chunks_.back().get(), name, n);
    set_.insert(chunks_.back().get());
    return true;
  }
  // n counts the NUL. With used_ at 1048570, 6 bytes are left: "read1" still fits, while "read01"
  // needs 7 and starts a new chunk, leaving those 6 unused.
  if (!current_ || size_t(kChunkSize - used_) < n) {
    chunks_.emplace_back(new char[kChunkSize]);
    current_ = chunks_.back().get();
    used_ = 0;
  }
  char* copy = current_ + used_;
  std::memcpy(copy, name, n);
  used_ += int32_t(n);
  set_.insert(copy);
  return true;
}

StringMdbSet::StringMdbSet(const std::string& path, const std::string& mode) : path_(path), mode_(mode) {
  // A failed open throws out of the constructor, where the destructor does
  // not run: the environment made so far is closed here.
  try {
    open();
  } catch (...) {
    close();
    throw;
  }
}

StringMdbSet::~StringMdbSet() { close(); }

void StringMdbSet::open() {
  MDB_env* env = nullptr;
  MDB_CHECK(mdb_env_create(&env));
  // Stored before any further step can fail, so that close() can free the environment after a
  // throw, be it from the constructor's handler or from the destructor after a failed grow().
  env_ = env;
  // The reader, map size and database limits have to be set between creating the environment and
  // opening it.
  MDB_CHECK(mdb_env_set_maxreaders(env, 256 + 1));
  if (mode_ == "w") MDB_CHECK(mdb_env_set_mapsize(env, size_t(mapSize_)));
  MDB_CHECK(mdb_env_set_maxdbs(env, 4));
  const unsigned flag = mode_ == "r" ? MDB_RDONLY : mode_ == "w" ? MDB_WRITEMAP : 0;
  std::string filename = path_;
  int made = -1;
  if (mode_ != "r") {
    // The library opens the file by name: made here, under the run's rule
    // for files it writes, and held open until the library has it.
    OutputFiles& files = OutputFiles::run();
    made = files.openToWrite(path_, O_RDWR | O_CREAT, 0664);
    if (made < 0) {
      const int err = errno;
      throwFileFailure(path_, err, "StringMdbSet: Failed to open " + path_ + ": " + strerror(err));
    }
    filename = files.nameOfOpenFile(made, path_);
  }
  const int opened = mdb_env_open(env, filename.c_str(), MDB_NOSYNC | flag | MDB_NOSUBDIR | MDB_NOLOCK, 0664);
  // The result is kept in opened first, so the descriptor is closed on success and failure alike.
  if (made >= 0) ::close(made);
  if (opened != MDB_SUCCESS)
    mdbFailed(__LINE__, "mdb_env_open(env, filename.c_str(), MDB_NOSYNC | flag | MDB_NOSUBDIR | MDB_NOLOCK, 0664)",
              opened);
  MDB_txn* txn = nullptr;
  const std::string& rw_mode = mode_;
  // A database handle can only be opened inside a transaction, and the commit below is what keeps
  // it usable for later ones. The null name selects the file's main database.
  MDB_CHECK(mdb_txn_begin(env, NULL, (rw_mode == "r") ? MDB_RDONLY : 0, &txn));
  MDB_dbi dbi = 0;
  const int rc = mdb_dbi_open(txn, NULL, (rw_mode == "r") ? 0 : MDB_CREATE, &dbi);
  if (rc != MDB_SUCCESS) {
    mdb_txn_abort(txn);
    mdbFailed(__LINE__, "mdb_dbi_open(txn, NULL, (rw_mode == \"r\") ? 0 : MDB_CREATE, &dbi)", rc);
  }
  MDB_CHECK(mdb_txn_commit(txn));
  dbi_ = dbi;
}

// May be called repeatedly: a null env_ means there is nothing left to release.
void StringMdbSet::close() {
  if (!env_) return;
  mdb_dbi_close(env_, dbi_);
  mdb_env_close(env_);
  env_ = nullptr;
}

bool StringMdbSet::contains(const char* name) const {
  MDB_env* env = env_;
  MDB_dbi dbi = dbi_;
  MDB_txn* txn = nullptr;
  MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
  MDB_val key = keyOf(name);
  // The found value stays local: lookups run on many threads at once.
  MDB_val value;
  // Only the result code is used, because value points into the map and is no longer valid once
  // the transaction ends. LMDB takes no zero-length key, so an empty or null name counts as
  // absent.
  const int rc = mdb_get(txn, dbi, &key, &value);
  MDB_CHECK(mdb_txn_commit(txn));
  return rc == MDB_SUCCESS;
}

uint64_t StringMdbSet::size() const {
  MDB_env* env = env_;
  MDB_dbi dbi = dbi_;
  MDB_txn* txn = nullptr;
  MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
  MDB_stat mst;
  const int rc = mdb_stat(txn, dbi, &mst);
  if (rc != MDB_SUCCESS) {
    mdb_txn_abort(txn);
    mdbFailed(__LINE__, "mdb_stat(txn, dbi, &mst)", rc);
  }
  MDB_CHECK(mdb_txn_commit(txn));
  return mst.ms_entries;
}

// All or nothing: a false return leaves the file without any of this call's names, so the caller
// can repeat the same list after grow().
bool StringMdbSet::putAll(const char* const* names, size_t count) {
  MDB_env* env = env_;
  MDB_txn* txn = nullptr;
  MDB_CHECK(mdb_txn_begin(env, NULL, 0, &txn));
  for (size_t i = 0; i < count; ++i) {
    MDB_val key = keyOf(names[i]);
    if (key.mv_size == 0) continue;  // the empty name is never stored
    MDB_val value;
    value.mv_size = 0;
    value.mv_data = nullptr;
    // The value is empty because only the key matters. In a database created by open(), which has
    // no MDB_DUPSORT, storing a name again rewrites that empty value and succeeds.
    const int rc = mdb_put(txn, dbi_, &key, &value, MDB_NODUPDATA);
    if (rc == MDB_MAP_FULL) {
      mdb_txn_abort(txn);
      return false;
    }
    if (rc != MDB_SUCCESS) {
      // Never lose a name silently.
      mdb_txn_abort(txn);
      mdbFailed(__LINE__, "mdb_put(txn, dbi, &key, &value, MDB_NODUPDATA)", rc);
    }
  }
  // The map can also turn out full at commit. No abort follows, since mdb_txn_commit frees the
  // transaction even when it fails.
  const int rc = mdb_txn_commit(txn);
  if (rc == MDB_MAP_FULL) return false;
  if (rc != MDB_SUCCESS) mdbFailed(__LINE__, "mdb_txn_commit(txn)", rc);
  return true;
}

void StringMdbSet::grow() {
  MDB_envinfo info;
  MDB_CHECK(mdb_env_info(env_, &info));
  // Doubles the size the environment reports, which may exceed mapSize_ for an existing file;
  // 10485760 becomes 20971520. It must be read before close().
  mapSize_ = uint64_t(info.me_mapsize) * 2;
  close();
  open();
}

bool StringMdbSet::add(const char* name) {
  while (!putAll(&name, 1)) grow();
  return true;
}

bool StringMdbSet::addAll(const std::vector<const char*>& names) {
  while (!putAll(names.data(), names.size())) grow();
  return true;
}

ReadNameFilter::~ReadNameFilter() = default;

bool ReadNameFilter::parse(const char* options) {
  if (!options) return true;
  bool ok = true;
  std::vector<std::unique_ptr<StringSetBase>> newInclude, newExclude;
  std::vector<std::string> groups;
  splitString(options, ";", &groups);
  for (const std::string& group : groups) {
    std::map<std::string, std::string> kv;
    parseKeyValueMap(group, ",", "=", &kv);
    bool include = true;
    // A first pass settles the side before any name is stored. The map is sorted by key, so when a
    // group has both keys, "include" comes after "exclude" and decides.
    for (const auto& item : kv) {
      if (item.first == "include" || item.first == "exclude") {
        bool v;
        if (strcasecmp(item.second.c_str(), "true") == 0)
          v = true;
        else if (strcasecmp(item.second.c_str(), "false") == 0)
          v = false;
        else {
          fprintf(stderr, errorText("%s: Invalid %s value %s\n"), name_.c_str(), item.first.c_str(),
                  item.second.c_str());
          ok = false;
          continue;
        }
        // exclude=false therefore selects the include side, just as include=true does.
        include = item.first == "include" ? v : !v;
      } else if (item.first == "mark_dup") {
        // The flag belongs to the whole filter, not to this group: it affects matches in every
        // exclude set.
        markFlags_ |= 0x400;
      }
    }
    std::vector<std::unique_ptr<StringSetBase>>& side = include ? newInclude : newExclude;
    // Text names from all groups of one call share a single hash set per side. The raw pointer
    // stays valid while side grows, as only the owners move.
    StringHashSet* hash = nullptr;
    for (auto& s : side)
      if ((hash = dynamic_cast<StringHashSet*>(s.get()))) break;
    auto hashSet = [&]() {
      if (!hash) {
        side.emplace_back(new StringHashSet);
        hash = static_cast<StringHashSet*>(side.back().get());
      }
      return hash;
    };
    for (const auto& item : kv) {
      if (item.first == "include" || item.first == "exclude" || item.first == "mark_dup") continue;
      if (item.first != "read_name" && item.first != "read_name_file") {
        fprintf(stderr, errorText("%s: Unknown option %s\n"), name_.c_str(), item.first.c_str());
        ok = false;
        continue;
      }
      std::vector<std::string> pieces;
      splitString(item.second, "|", &pieces);
      if (pieces.empty()) {
        fprintf(stderr, errorText("%s: Empty %s param\n"), name_.c_str(), item.first.c_str());
        ok = false;
        continue;
      }
      if (item.first == "read_name") {
        for (const std::string& n : pieces) hashSet()->add(n.c_str());
        continue;
      }
      for (const std::string& file : pieces) {
        if (endsWith(file, ".db")) {
          try {
            side.emplace_back(new StringMdbSet(file, "r"));
          } catch (const std::runtime_error&) {
            fprintf(stderr, errorText("%s: Failed to open file %s, %s\n"), name_.c_str(), file.c_str(),
                    "not a readable LMDB name set");
            ok = false;
            break;
          }
        } else if (!hashSet()->load(file.c_str())) {
          fprintf(stderr, errorText("%s: Failed to open file %s, %s\n"), name_.c_str(), file.c_str(),
                  std::strerror(errno));
          ok = false;
          break;
        }
      }
    }
  }
  // Sets are appended, so repeated parse calls add up.
  for (auto& s : newInclude) includeSets_.push_back(std::move(s));
  for (auto& s : newExclude) excludeSets_.push_back(std::move(s));
  return ok;
}

// Exclusion wins: a read in both kinds of set is dropped or marked, and a marked one returns
// without consulting the include sets. With no include set every other read passes, but an include
// set holding no names still counts and matches nothing.
Read* ReadNameFilter::filter(Read* read) const {
  for (const auto& s : excludeSets_) {
    if (!s->contains(read->name)) continue;
    if (markFlags_ == 0) return nullptr;
    bam1_t* b = bam_init1();
    read->toBam(b);
    // Other flag bits are kept: 99 becomes 1123.
    b->core.flag |= uint16_t(markFlags_);
    // The replacement keeps the read's own input and read group.
    Read* marked = new BAMRead(b, read->readGroup, false, read->input);
    bam_destroy1(b);
    return marked;
  }
  if (includeSets_.empty()) return read;
  for (const auto& s : includeSets_)
    if (s->contains(read->name)) return read;
  return nullptr;
}
