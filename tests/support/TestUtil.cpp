/*
 * Runs commands and child processes for tests, and makes the scratch folders and data files they
 * work on. Most helpers that need an external tool go through run, which forks, feeds and drains
 * the pipes at the same time and turns the wait status into one number. The helpers that change a
 * BAM file share one path: the stream is taken out of stored BGZF blocks, edited without changing
 * its size, and put back with new checksums. Some failures throw, while others are recorded as
 * gtest expectations, after which the helper carries on.
 */
#include "TestUtil.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

namespace testutil {

std::string dataPath(const std::string& name) { return std::string(DRIVER_TEST_DATA) + "/" + name; }

std::string driverExe() { return DRIVER_EXE; }

std::string testDriverExe() { return DRIVER_TEST_EXE; }

// The script gets the target folder, the maker's full path and then the maker's own arguments. A
// nonzero status throws with the script's stderr, so a returned path means that the script
// succeeded.
std::string sharedData(const std::string& name, const std::string& maker, const std::vector<std::string>& args) {
  const std::string dir = std::string(DRIVER_BINARY_DIR) + "/shared/" + name;
  const std::string source = DRIVER_SOURCE_DIR;
  std::vector<std::string> argv{source + "/tests/support/shared-data.sh", dir, source + "/" + maker};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = run(argv);
  if (r.status != 0)
    throw std::runtime_error("sharedData: " + maker + " failed with status " + std::to_string(r.status) + ":\n" +
                             r.err);
  return dir;
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/drvtest_XXXXXX";
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("TempDir: mkdtemp failed: " + std::string(strerror(errno)));
  path_ = buf.data();
  owner_ = getpid();
}

TempDir::~TempDir() {
  // A forked child has a copy of this object; if its destructor ran there, it would delete the
  // folder the parent still uses.
  if (getpid() != owner_) return;
  std::string cmd = "rm -rf '" + path_ + "'";
  if (system(cmd.c_str()) != 0) {
    // Nothing to do: a leftover scratch directory is harmless.
  }
}

namespace {

// Reads until end of file or a real error, then closes fd, which the caller must not use again.
void drain(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fd);
}

}  // namespace

// Tries a plain mount namespace first, then one inside a user namespace where the caller is mapped
// to root. The first way that can mount a small tmpfs stays in way_; if neither can, way_ is left
// empty.
SmallFileSystem::SmallFileSystem() {
  for (std::vector<std::string> way : {std::vector<std::string>{"unshare", "--mount"},
                                       std::vector<std::string>{"unshare", "--user", "--map-root-user", "--mount"}}) {
    // Set before the probe, because run builds its command from way_.
    way_ = way;
    TempDir probe;
    if (run(probe.path(), "64k", "true").status == 0) return;
  }
  way_.clear();
}

CommandResult SmallFileSystem::run(const std::string& folder, const std::string& size,
                                   const std::string& command) const {
  std::vector<std::string> argv = way_;
  // The names left in the folder are printed after the command's own output, since the mount is
  // gone once the namespace ends. The command's status is saved in s first, or that of ls would
  // replace it; 99 means that the mount failed.
  argv.insert(argv.end(), {"sh", "-c",
                           "mount -t tmpfs -o size=" + size + " tmpfs " + folder + " || exit 99; " + command +
                               "; s=$?; ls -A " + folder + "; exit $s"});
  return testutil::run(argv);
}

// Gives 0 when fn returns, 3 when it throws, 128 plus the signal number when a signal ends the
// child, and -1 when fork or waitpid fails. The child leaves by _exit, so the exit handlers and
// buffered output inherited from the test program don't run a second time.
int statusInChild(const std::function<void()>& fn) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    try {
      fn();
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int statusUnderFileLimit(int spare, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // dup returns the lowest free descriptor, and the limit bounds descriptor numbers, not how
    // many are open. With 0 to 4 open and spare 2, lowest is 5 and the limit 7, which leaves 5 and
    // 6 for body.
    const int lowest = dup(0);
    close(lowest);
    const rlimit limit{rlim_t(lowest + spare), rlim_t(lowest + spare)};
    // Status 9 tells a failed setup from the result of body; 4 below stands for an exception.
    if (lowest < 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(9);
    try {
      _exit(body());
    } catch (...) {
      _exit(4);
    }
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

CommandResult run(const std::vector<std::string>& argv, const std::string* stdinText) {
  int outp[2], errp[2], inp[2];
  // Close-on-exec: a command started meanwhile by another thread must not
  // hold these pipes open.
  if (pipe2(outp, O_CLOEXEC) || pipe2(errp, O_CLOEXEC) || pipe2(inp, O_CLOEXEC))
    throw std::runtime_error("run: pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("run: fork failed");
  if (pid == 0) {
    // The copies dup2 makes don't carry close-on-exec, so the three standard streams survive
    // execvp while the pipe ends themselves are closed.
    dup2(inp[0], 0);
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    close(inp[0]); close(inp[1]);
    close(outp[0]); close(outp[1]);
    close(errp[0]); close(errp[1]);
    keepOnlyStandardStreams();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // As in a shell, 127 says that the command could not be started.
    _exit(127);
  }
  // The parent must drop its copies of the child's ends: while it held a write end open, drain
  // would never see end of file.
  close(inp[0]);
  close(outp[1]);
  close(errp[1]);
  std::string input = stdinText ? *stdinText : std::string();
  // Input, stderr and stdout are served at the same time. Done one after another, a child blocked
  // on a full pipe and a parent waiting on a different one would hang each other. Without
  // stdinText the input is empty and the child reads end of file at once.
  std::thread feeder([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(inp[1], input.data() + off, input.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += n;
    }
    close(inp[1]);
  });
  CommandResult r;
  std::thread errReader([&] { drain(errp[0], &r.err); });
  drain(outp[0], &r.out);
  // errReader writes into r.err, so it has to finish before r is returned.
  errReader.join();
  feeder.join();
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A command ended by a signal gives 128 plus its number, for example 137 for SIGKILL (9).
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

void keepOnlyStandardStreams() {
  if (close_range(3, ~0U, 0) == 0) return;
  // A kernel without close_range (before 5.9): each descriptor the limit
  // allows.
  rlimit limit{};
  // With no readable or finite limit, descriptors up to 65535 are tried; closing one that isn't
  // open does no more than fail.
  const rlim_t most = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = 3; fd < most; ++fd) close(int(fd));
}

CommandResult runShell(const std::string& command) { return run({"/bin/sh", "-c", command}); }

std::string shellOutput(const std::string& command) {
  const CommandResult r = runShell(command);
  // A failure marks the test as failed but doesn't stop it; the caller still gets what was
  // printed.
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r.out;
}

// Names come back sorted, hidden ones included. On an error the list is empty, and error, if
// given, tells that case from an empty folder; on success it is cleared.
std::vector<std::string> folderNames(const std::string& dir, std::error_code* error) {
  // Read here rather than by ls: a command costs tens of milliseconds of
  // CPU, which tests that look at folders after each of many runs, or
  // until a file appears, pay often.
  std::vector<std::string> names;
  std::error_code failed;
  for (std::filesystem::directory_iterator entry(dir, failed), end; !failed && entry != end; entry.increment(failed))
    names.push_back(entry->path().filename().string());
  // An error halfway would leave a partial list, which is dropped.
  if (failed) names.clear();
  if (error) *error = failed;
  std::sort(names.begin(), names.end());
  return names;
}

std::string folderListing(const std::string& dir) {
  std::error_code error;
  std::string listing;
  for (const std::string& name : folderNames(dir, &error)) listing += name + "\n";
  EXPECT_FALSE(error) << "cannot list " << dir << ": " << error.message();
  return listing;
}

// A prefix for an argv: root gets the words that drop its rights, and another user gets none, so
// the command runs as it is.
std::vector<std::string> unprivilegedUser() {
  if (geteuid() != 0) return {};
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

SharedExample shareExample(const std::string& folder) {
  // Quotes a text as one shell word. A single quote closes the quotes, adds an escaped one and
  // opens them again: it's becomes 'it'\''s'.
  auto word = [](const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  };
  // Without -p, mkdir fails on a folder that already exists, so the expectation in shellOutput
  // reports it.
  shellOutput("mkdir -m 755 " + word(folder));
  for (const char* name : {"ref.fa", "ref.fa.fai", "sample.bam", "sample.bam.bai"})
    shellOutput("cp " + word(dataPath(name)) + " " + word(folder + "/" + name) + " && chmod 644 " +
                word(folder + "/" + name));
  SharedExample shared{folder + "/ref.fa", folder + "/sample.bam", driverExe()};
  // Starts the driver the way the unprivileged user would. If that fails, for instance because a
  // parent folder is closed to that user, a copy in the shared folder is used instead.
  std::vector<std::string> version = unprivilegedUser();
  version.insert(version.end(), {shared.driver, "--version"});
  if (run(version).status != 0) {
    shared.driver = folder + "/driver";
    shellOutput("cp " + word(driverExe()) + " " + word(shared.driver) + " && chmod 755 " + word(shared.driver));
  }
  return shared;
}

// The calling process keeps its own pid namespace; the next child it forks becomes pid 1 of the
// new one. Without the privilege for that, a user namespace is made along with it, which the
// kernel refuses to a process with several threads.
bool enterNewPidNamespace() {
  if (unshare(CLONE_NEWPID) == 0) return true;
  // Read before unshare, because inside a new user namespace the ids show as the overflow id until
  // the maps are written.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return false;
  auto put = [](const char* file, const std::string& text) {
    const int fd = open(file, O_WRONLY | O_CLOEXEC);
    const bool done = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0) close(fd);
    return done;
  };
  // Id inside, id outside and count: "1000 1000 1" keeps user 1000 as itself.
  const std::string uids = std::to_string(uid) + " " + std::to_string(uid) + " 1";
  const std::string gids = std::to_string(gid) + " " + std::to_string(gid) + " 1";
  // The order matters: an unprivileged process may write gid_map only after setgroups is denied.
  return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", uids) && put("/proc/self/gid_map", gids);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("readFile: cannot open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the first from and the first to after it: "port [80] open" with "[" and "]" gives "80".
// The result is empty when either is missing, as well as when nothing lies between them.
std::string between(const std::string& message, const std::string& from, const std::string& to) {
  const size_t at = message.find(from);
  if (at == std::string::npos) return "";
  const size_t end = message.find(to, at + from.size());
  return end == std::string::npos ? "" : message.substr(at + from.size(), end - at - from.size());
}

std::string linearIndexWithoutPlace(const std::string& path) {
  std::string bytes = readFile(path + ".idx");
  // After the magic, kind and version: the name with its NUL, the data
  // file's size (8 bytes), then the time (8 bytes).
  const size_t at = bytes.find(path + '\0');
  if (at != 12) throw std::runtime_error("linearIndexWithoutPlace: " + path + ".idx does not name " + path);
  // The time goes first, as it lies behind the name and at would otherwise no longer fit. For a
  // path of 10 characters, bytes 31 to 38 go, then 12 to 21; the NUL and the data file's size
  // stay.
  return bytes.erase(at + path.size() + 9, 8).erase(at, path.size());
}

// Reads from the start wherever the stream stands, and takes it over: the caller must not use or
// close it afterwards.
std::string readAndClose(FILE* stream) {
  std::rewind(stream);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0) text.append(buf, n);
  std::fclose(stream);
  return text;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("writeFile: cannot write " + path);
}

// body holds tab-separated VCF records in order of position, as tabix needs to index them. bgzip
// replaces the plain file, so only the .gz and its index remain.
std::string indexedVcfOnC1(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string plain = dir.file(name);
  std::ofstream(plain) << "##fileformat=VCFv4.2\n##contig=<ID=c1,length=5000>\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                       << body;
  const CommandResult r = runShell("bgzip -f " + plain + " && tabix -f -p vcf " + plain + ".gz");
  EXPECT_EQ(0, r.status) << r.err;
  return plain + ".gz";
}

std::string sampleWithReadsPastContigEnd(const TempDir& dir, const std::string& name) {
  const std::string bam = dir.file(name);
  // In sed, \15206 is group 1 followed by 5206, since a group number has one digit; the second
  // rule likewise gives 105207. The new positions break the order, hence the sort before indexing.
  // The closing test checks that the two moved reads are the contig's last, so a source in which
  // the patterns no longer match fails here.
  const CommandResult r = runShell(
      "samtools view -h " + dataPath("sample.bam") +
      " | sed 's/^\\(SIMSEQ1:17:HSMALLXX:2:2106:4194:63342\t83\tNC_016823.1\t\\)4984\t/\\15206\t/;"
      " s/^\\(SIMSEQ1:17:HSMALLXX:2:2122:10331:46838\t147\tNC_016823.1\t\\)4998\t/\\1105207\t/'"
      " | samtools sort -o " + bam + " - && samtools index " + bam + " && test \"$(samtools view " + bam +
      " NC_016823.1 | tail -2 | cut -f 4 | tr '\\n' ' ')\" = '5206 105207 '");
  EXPECT_EQ(0, r.status) << r.err;
  return bam;
}

// Goes from the highest byte down, so the result doesn't depend on the machine's byte order: 01 02
// 00 00 gives 513. The four bytes must exist.
uint32_t le32At(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(k)]);
  return v;
}

void setLe32At(std::string& bytes, size_t at, uint32_t value) {
  for (size_t k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>(value >> (8 * k) & 0xff);
}

std::vector<BgzfBlock> bgzfBlocks(const std::string& bytes) {
  // Each block's size less one is the 16-bit word at 16; its data's size is
  // the 32-bit word that ends it.
  std::vector<BgzfBlock> out;
  // Steps from block to block by their stored sizes, so bytes must start at a block and hold whole
  // ones. A size word of 27 means a block of 28 bytes, and its data size is then read at 24.
  for (size_t at = 0; at + 18 <= bytes.size();) {
    const int size = (static_cast<unsigned char>(bytes[at + 16]) | static_cast<unsigned char>(bytes[at + 17]) << 8) + 1;
    out.push_back({static_cast<int64_t>(at), size, le32At(bytes, at + static_cast<size_t>(size) - 4)});
    at += static_cast<size_t>(size);
  }
  return out;
}

namespace {

// dir/name and its index as samtools writes source with stored BGZF blocks,
// then edit given the BAM stream's bytes and where its records begin; what
// edit changes (the size staying) is written back in place, with the CRC
// of each block it touched.
std::string bamStreamEditedInPlace(const TempDir& dir, const std::string& name, const std::string& source,
                                   const std::function<void(std::string& stream, size_t records)>& edit) {
  const std::string bam = dir.file(name);
  const CommandResult r =
      runShell("samtools view --no-PG -u -o " + bam + " " + source + " && samtools index " + bam);
  EXPECT_EQ(0, r.status) << r.err;
  std::string file = readFile(bam);
  // Where each byte of the BAM stream lies in the file: a stored block holds
  // its bytes as they are, after the 18 bytes of the BGZF header and the 5
  // of the stored block's (final bit and type, length, its complement).
  struct Block {
    size_t at, size, data, length;
  };
  std::vector<Block> blocks;
  std::string stream;
  for (const BgzfBlock& b : bgzfBlocks(file)) {
    const size_t at = static_cast<size_t>(b.offset), size = static_cast<size_t>(b.size), length = b.isize;
    // Empty blocks, such as the end-of-file marker, add nothing to the stream and are left alone.
    if (length > 0) {
      // Bits 1 and 2 of the first deflate byte are the block type; 0 means stored.
      EXPECT_EQ(file[at + 18] & 6, 0) << "not a stored block at " << at;
      // The last 8 bytes are the CRC and the data size. 100 bytes of data thus make a block of
      // 131; any other size would mean that the data isn't one run that can be overwritten.
      EXPECT_EQ(size, 18 + 5 + length + 8) << "more than one stored block at " << at;
      blocks.push_back({at, size, at + 23, length});
      stream += file.substr(at + 23, length);
    }
  }
  // The header, then the records.
  size_t at = 8 + le32At(stream, 4);
  const uint32_t contigs = le32At(stream, at);
  at += 4;
  // Each contig is a name length, the name with its NUL and the contig's length: c1 takes 4 + 3 +
  // 4 = 11 bytes.
  for (uint32_t i = 0; i < contigs; ++i) at += 4 + le32At(stream, at) + 4;
  const std::string before = stream;
  edit(stream, at);
  EXPECT_EQ(stream.size(), before.size());
  size_t from = 0;
  for (const Block& b : blocks) {
    // from is where this block's data starts in the stream. A record may span blocks, so each
    // block's own slice is compared and only those that differ are rewritten. The index isn't made
    // again; block offsets stay as they were.
    if (stream.compare(from, b.length, before, from, b.length) != 0) {
      file.replace(b.data, b.length, stream, from, b.length);
      const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(&file[b.data]), b.length));
      setLe32At(file, b.at + b.size - 8, crc);
    }
    from += b.length;
  }
  writeFile(bam, file);
  return bam;
}

// Where record number n (0 for the first) of the stream starts, records
// starting at offset records.
size_t recordAt(const std::string& stream, size_t records, size_t n) {
  // Each record is a 4-byte size and that many bytes. The walk stops at the stream's end, so n
  // equal to the number of records gives the end.
  size_t at = records;
  for (size_t k = 0; k < n && at < stream.size(); ++k) at += 4 + le32At(stream, at);
  return at;
}

}  // namespace

// Hands edit the first record whose name is read, including its leading size word, and puts it
// back. edit must keep the length, or the records behind it would shift.
std::string bamEditedInPlace(const TempDir& dir, const std::string& name, const std::string& source,
                             const std::string& read, const std::function<void(std::string& record)>& edit) {
  return bamStreamEditedInPlace(dir, name, source, [&](std::string& stream, size_t at) {
    // The name lies after the size word and 32 bytes of fixed fields, hence 36. Its NUL is
    // compared too, so that read1 doesn't match read10.
    while (at < stream.size() && stream.compare(at + 36, read.size() + 1, read.c_str(), read.size() + 1) != 0)
      at += 4 + le32At(stream, at);
    EXPECT_LT(at, stream.size()) << "no read " << read << " in " << source;
    // EXPECT_LT doesn't end the function, so this return keeps the code below from reading past
    // the stream.
    if (at >= stream.size()) return;
    std::string record = stream.substr(at, 4 + le32At(stream, at));
    const size_t size = record.size();
    edit(record);
    EXPECT_EQ(record.size(), size);
    stream.replace(at, size, record);
  });
}

// Moves count records, starting at number first, behind the by records that follow them. With
// first 2, count 1 and by 3, records 2 3 4 5 become 3 4 5 2.
std::string bamRecordsMovedInPlace(const TempDir& dir, const std::string& name, const std::string& source,
                                   size_t first, size_t count, size_t by) {
  return bamStreamEditedInPlace(dir, name, source, [&](std::string& stream, size_t records) {
    const size_t a = recordAt(stream, records, first), b = recordAt(stream, records, first + count),
                 c = recordAt(stream, records, first + count + by);
    EXPECT_LE(c, stream.size()) << "fewer records in " << source;
    if (c > stream.size()) return;
    // Swaps two neighbouring ranges, so the stream keeps its size.
    stream.replace(a, c - a, stream.substr(b, c - b) + stream.substr(a, b - a));
  });
}

// Leaves a self-signed certificate and its unencrypted key in dir, both as PEM and as DER. The
// commands are chained, so the status is that of the first one to fail, or 0.
int makeSiteKeyPair(const std::string& dir) {
  return runShell("cd " + dir +
                  " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=site"
                  " 2>/dev/null"
                  " && openssl x509 -in cert.pem -outform DER -out cert.der"
                  " && openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.der")
      .status;
}

}  // namespace testutil
