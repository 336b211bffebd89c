// The digest of a large file read whole, kept for the next run on that
// file: taken while the file is as it was, written beside it or in the
// user's cache folder, and never in the way of a run.

#include "algo/jobparts/KeptDigest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "algo/jobparts/FileIdentity.h"
#include "algo/jobparts/HeldRecords.h"
#include "support/TestUtil.h"

namespace {

struct stat statOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// $XDG_CACHE_HOME set to a folder for the scope.
class CacheHome {
 public:
  explicit CacheHome(const std::string& folder) {
    const char* was = getenv("XDG_CACHE_HOME");
    had_ = was != nullptr;
    if (had_) was_ = was;
    setenv("XDG_CACHE_HOME", folder.c_str(), 1);
  }
  ~CacheHome() {
    if (had_)
      setenv("XDG_CACHE_HOME", was_.c_str(), 1);
    else
      unsetenv("XDG_CACHE_HOME");
  }

 private:
  bool had_ = false;
  std::string was_;
};

const std::string kContent = "all:" + std::string(32, 'a');
// "KIND:" of what this build knows a file of records by.
const std::string kRecordsPrefix = std::string(kHeldRecordsKind) + ":";

// A file holding text in a folder of its own, the user's cache folder there
// too for its scope, and the file's state once written.
struct OneFile {
  OneFile(const std::string& name, const std::string& text) : home(dir.file("cache")), path(dir.file(name)) {
    testutil::writeFile(path, text);
    st = statOf(path);
  }
  testutil::TempDir dir;
  CacheHome home;
  std::string path;
  struct stat st;
};

// Where the user's cache folder keeps the digest of the file st says.
std::string cachePlace(const std::string& cache, const struct stat& st) {
  return cache + "/driver/digests/" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".digest";
}

// What stands at path, as lstat and the bytes (or link) tell it.
std::string standing(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) {
    char to[256];
    const ssize_t n = readlink(path.c_str(), to, sizeof to);
    return "link to " + std::string(to, size_t(std::max<ssize_t>(n, 0)));
  }
  return "file " + testutil::readFile(path);
}

// A digest kept beside its file is taken while the file is as it was;
// another state of the file, a line that does not read or one of another
// kind is no digest. Where nothing can be written beside the file, it is
// kept in the user's cache folder.
TEST(KeptDigest, IsTakenWhileItsFileIsAsItWas) {
  const OneFile one("ref.fa", ">c1\nACGT\n");
  const testutil::TempDir& dir = one.dir;
  const std::string& file = one.path;
  const struct stat& st = one.st;
  keepDigest(file, st, kContent);
  EXPECT_EQ(keptDigest(file, st), kContent);
  const std::string line = testutil::readFile(file + ".digest");

  struct stat grown = st, touched = st, moved = st;
  grown.st_size += 1;
  touched.st_ctim.tv_nsec = (touched.st_ctim.tv_nsec + 1) % 1000000000;
  moved.st_ino += 1;
  for (const struct stat* other : {&grown, &touched, &moved}) EXPECT_EQ(keptDigest(file, *other), "");

  const std::string state = line.substr(0, line.find("content="));
  const struct {
    const char* what;
    std::string line;
  } damaged[] = {
      {"cut", line.substr(0, line.size() - 5)},
      {"of another kind", state + "content=records:" + std::string(32, 'a') + "\n"},
      {"no digest", state + "content=all:xyz\n"},
      {"empty", ""},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.what);
    testutil::writeFile(file + ".digest", d.line);
    EXPECT_EQ(keptDigest(file, st), "");
  }

  // Beside the file, a folder of that name: the user's folder takes it.
  ASSERT_EQ(unlink((file + ".digest").c_str()), 0);
  ASSERT_EQ(mkdir((file + ".digest").c_str(), 0755), 0);
  keepDigest(file, st, kContent);
  EXPECT_EQ(keptDigest(file, st), kContent);
  EXPECT_EQ(testutil::readFile(dir.file("cache") + "/driver/digests/" + std::to_string(st.st_dev) + "-" +
                               std::to_string(st.st_ino) + ".digest"),
            line);
}

// A line changed since it was written (a digit of its content or of what
// it was made against, its sum), or an older build's without a sum, is not
// taken: the file is known again, and its line written over in place.
TEST(KeptDigest, ALineChangedSinceItWasWrittenIsNotTaken) {
  const OneFile one("reads.cram", "CRAM");
  const std::string &file = one.path, place = file + ".digest";
  const struct stat& st = one.st;
  const std::string key = "reference=all:" + std::string(32, '1') + " index=7,9,1.000000000,2.000000000";
  const std::string content = kRecordsPrefix + std::string(64, '2');
  keepDigest(file, st, content, key);
  ASSERT_EQ(keptDigest(file, st, key), content);
  const std::string line = testutil::readFile(place);
  // The first of text in line, changed to with.
  auto changed = [&](const std::string& text, const std::string& with) {
    std::string edited = line;
    const size_t at = edited.find(text);
    EXPECT_NE(at, std::string::npos) << text;
    return edited.replace(at, text.size(), with);
  };
  const size_t sum = std::min(line.rfind(" sum="), line.size() - 1);
  const struct {
    const char* what;
    std::string line;
  } cases[] = {
      {"a digit of its content", changed("content=" + kRecordsPrefix + "2", "content=" + kRecordsPrefix + "3")},
      {"a digit of its key", changed("all:1", "all:4")},
      {"its sum", line.substr(0, sum) + " sum=" + std::string(32, '0') + "\n"},
      {"an older build's, without a sum", line.substr(0, sum) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::writeFile(place, c.line);
    EXPECT_EQ(keptDigest(file, st, key), "");
    keepDigest(file, st, content, key);
    EXPECT_EQ(testutil::readFile(place), line);
  }
  EXPECT_EQ(testutil::folderListing(one.dir.path()), "reads.cram\nreads.cram.digest\n");
}

// A FILE.digest beside the file that is not this program's line (a
// checksum list made with md5sum, a line with more after it, an empty file
// being written, a link) is left as it is, and the digest goes to the
// user's cache folder; nothing, or this program's line of an earlier state
// of the file, is written beside it. No temporary file is left behind.
TEST(KeptDigest, WritesBesideAFileOnlyOverItsOwnLine) {
  struct Case {
    const char* what;
    std::string before;  // what FILE.digest holds; "->X" a link to X
    bool beside;         // the digest is kept beside the file
  };
  const std::string own = "driver-digest ino=1 size=9 mtime=1.000000000 ctime=1.000000000 content=" + kContent + "\n";
  const Case cases[] = {
      {"nothing", "", true},
      {"this program's line of another state", own, true},
      {"two lines of this program's of another state",
       "driver-digest ino=1 size=9 mtime=1.000000000 ctime=1.000000000 reference=" + kContent +
           " content=recordset:" + std::string(64, 'b') + "\n" + own,
       true},
      {"a checksum list", "d41d8cd98f00b204e9800998ecf8427e  ref.fa\n", false},
      {"this program's line with more after it", own + "more\n", false},
      {"this program's line cut short", own.substr(0, own.size() - 1), false},
      {"an empty file", "-", false},
      {"a link to this program's line", "->other.digest", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    const std::string cache = dir.file("cache");
    CacheHome home(cache);
    const std::string file = dir.file("ref.fa"), place = file + ".digest";
    testutil::writeFile(file, ">c1\nACGT\n");
    testutil::writeFile(dir.file("other.digest"), own);
    if (c.before == "-")
      testutil::writeFile(place, "");
    else if (c.before.compare(0, 2, "->") == 0)
      ASSERT_EQ(symlink(c.before.substr(2).c_str(), place.c_str()), 0);
    else if (!c.before.empty())
      testutil::writeFile(place, c.before);
    const std::string was = standing(place);
    const struct stat st = statOf(file);
    keepDigest(file, st, kContent);
    EXPECT_EQ(keptDigest(file, st), kContent);
    if (c.beside) {
      EXPECT_EQ(standing(place).compare(0, 19, "file driver-digest "), 0) << standing(place);
      EXPECT_EQ(access(cachePlace(cache, st).c_str(), F_OK), -1);
    } else {
      EXPECT_EQ(standing(place), was);
      EXPECT_NE(testutil::readFile(cachePlace(cache, st)).find("content=" + kContent + " sum="), std::string::npos);
    }
    EXPECT_EQ(testutil::folderListing(dir.path()),
              std::string(c.beside ? "" : "cache\n") + "other.digest\nref.fa\nref.fa.digest\n");
  }
}

// A content made against something besides the file (a CRAM file's,
// against a reference and an index) is taken for that alone, and one of the
// file alone (a reference's) for none of them: each line names what it was
// made against. The latest four of one state of the file are kept; a line
// of another state goes, and a key that would not read back keeps nothing.
TEST(KeptDigest, KeepsAContentByWhatItWasMadeAgainst) {
  const OneFile one("reads.cram", "CRAM");
  const std::string& file = one.path;
  const struct stat& st = one.st;
  auto keyOf = [](char c) { return "reference=all:" + std::string(32, c) + " index=7,9,1.000000000,2.000000000"; };
  auto contentOf = [](char c) { return "recordset:" + std::string(64, c); };
  keepDigest(file, st, kContent);
  for (char c : {'1', '2'}) keepDigest(file, st, contentOf(c), keyOf(c));
  EXPECT_EQ(keptDigest(file, st), kContent);
  for (char c : {'1', '2'}) EXPECT_EQ(keptDigest(file, st, keyOf(c)), contentOf(c));
  EXPECT_EQ(keptDigest(file, st, keyOf('3')), "");
  EXPECT_EQ(keptDigest(file, st, "index=7,9,1.000000000,2.000000000"), "");

  // Two more: the oldest, the file's alone, goes; one made again comes first.
  for (char c : {'3', '4', '1'}) keepDigest(file, st, contentOf(c == '1' ? '5' : c), keyOf(c));
  EXPECT_EQ(keptDigest(file, st), "");
  EXPECT_EQ(keptDigest(file, st, keyOf('1')), contentOf('5'));
  std::string lines = testutil::readFile(file + ".digest");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;
  EXPECT_EQ(lines.find(keyOf('1')), lines.find(" reference=") + 1) << lines;

  for (const std::string& key : {std::string("content=all:1"), std::string("Reference=all:1"),
                                 std::string("reference=all:1  index=1"), std::string("reference= all:1"),
                                 std::string("reference=all:1 ")}) {
    SCOPED_TRACE(key);
    keepDigest(file, st, contentOf('6'), key);
    EXPECT_EQ(keptDigest(file, st, key), "");
  }
  EXPECT_EQ(testutil::readFile(file + ".digest"), lines);

  struct stat changed = st;
  changed.st_ctim.tv_nsec = (changed.st_ctim.tv_nsec + 1) % 1000000000;
  keepDigest(file, changed, contentOf('7'), keyOf('7'));
  EXPECT_EQ(keptDigest(file, changed, keyOf('7')), contentOf('7'));
  lines = testutil::readFile(file + ".digest");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
}

// Runs on one file at once, each keeping a digest of another state of it,
// and a user who saves a file of that name meanwhile (written apart and
// renamed there, as editors do): the user's file stays, whole, and each
// run's digest is taken from one place or the other.
TEST(KeptDigest, RunsAtOnceLeaveAUsersFileWhole) {
  testutil::TempDir dir;
  const std::string cache = dir.file("cache");
  CacheHome home(cache);
  const std::string file = dir.file("ref.fa"), place = file + ".digest";
  testutil::writeFile(file, ">c1\nACGT\n");
  const struct stat st = statOf(file);
  std::atomic<bool> saved{false};
  std::vector<std::thread> runs;
  for (int r = 0; r < 6; ++r)
    runs.emplace_back([&, r]() {
      struct stat mine = st;
      mine.st_ctim.tv_nsec = (st.st_ctim.tv_nsec + r + 1) % 1000000000;
      // On until well after the user saved.
      for (int after = 0; after < 200; after += saved ? 1 : 0) keepDigest(file, mine, kContent);
    });
  const std::string users = "d41d8cd98f00b204e9800998ecf8427e  ref.fa\n";
  for (int i = 0; i < 50; ++i) keepDigest(file, st, kContent);
  testutil::writeFile(dir.file("saved"), users);
  ASSERT_EQ(rename(dir.file("saved").c_str(), place.c_str()), 0);
  saved = true;
  for (std::thread& run : runs) run.join();
  EXPECT_EQ(testutil::readFile(place), users);
  EXPECT_EQ(testutil::folderListing(dir.path()), "cache\nref.fa\nref.fa.digest\n");
  // The cache folder keeps the state of the run that kept it last.
  int taken = 0;
  for (int r = 0; r < 6; ++r) {
    struct stat mine = st;
    mine.st_ctim.tv_nsec = (st.st_ctim.tv_nsec + r + 1) % 1000000000;
    taken += keptDigest(file, mine) == kContent;
  }
  EXPECT_EQ(taken, 1);
}

// A large file's identity takes the digest kept for it, and keeps one once
// the file has stood for a while; a small file's is made each time.
TEST(KeptDigest, AnIdentityReadsALargeFileOnce) {
  testutil::TempDir dir;
  CacheHome home(dir.file("cache"));
  const std::string large = dir.file("large.fa"), small = dir.file("small.fa"), settled = dir.file("settled.fa");
  for (const std::string& path : {large, settled}) {
    testutil::writeFile(path, ">c1\n");
    ASSERT_EQ(truncate(path.c_str(), kKeptDigestBytes), 0);
  }
  testutil::writeFile(small, ">c1\nACGT\n");
  keepDigest(large, statOf(large), kContent);
  keepDigest(small, statOf(small), kContent);
  EXPECT_EQ(fileIdentity(large).content, kContent);
  EXPECT_NE(fileIdentity(small).content, kContent);

  // A file changed seconds before may change again within its times' tick:
  // its digest is kept once it has stood.
  const FileIdentity fresh = fileIdentity(settled);
  EXPECT_NE(access((settled + ".digest").c_str(), F_OK), 0);
  sleep(4);
  EXPECT_EQ(fileIdentity(settled).content, fresh.content);
  const std::string line = testutil::readFile(settled + ".digest");
  EXPECT_NE(line.find("content=" + fresh.content + " sum="), std::string::npos) << line;
}

// A CRAM file's records, decoded at a slice for each of many places, are
// known once while the file, its .crai and the reference's bases stay as
// they are: kept beside it against what they were decoded with, and taken
// for a run on another copy of the same reference. Other bases, the .crai
// made again, or the file written in place with its modification time put
// back (its change time tells) decode it again; a CRAM of few slices and
// records is kept in the user's folder alone, putting no file beside it.
// The line kept is altered below, so that its being taken shows.
TEST(KeptDigest, ACramFileIsDecodedOnceWhileItStaysAsItIs) {
  testutil::TempDir dir;
  CacheHome home(dir.file("cache"));
  const std::string ref = testutil::dataPath("ref.fa"), bam = testutil::dataPath("sample.bam");
  struct Case {
    const char* what;
    std::string change;     // a command run in the folder, on X.cram
    std::string reference;  // the run's after it
    bool taken;
  } cases[] = {
      {"the same bases, another copy", "", "copy", true},
      {"other bases", "", "other", false},
      {"its .crai made again", "samtools index X.cram", "copy", false},
      {"written in place, its modification time put back",
       "touch -r X.cram stamp && dd if=X.cram of=X.cram bs=1M conv=notrunc status=none && touch -m -r stamp X.cram",
       "copy", false},
  };
  std::string setUp = "cd " + dir.path() + " && samtools view -C -T " + ref +
                      " --output-fmt-option seqs_per_slice=500 -o many.cram " + bam +
                      " && samtools index many.cram && samtools view -C -T " + ref + " -o few.cram " + bam +
                      " && samtools index few.cram && sed '2,3000s/A/C/g' " + ref + " > other.fa && samtools faidx other.fa";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string n = std::to_string(i);
    setUp += " && cp many.cram " + n + ".cram && cp many.cram.crai " + n + ".cram.crai && cp " + ref + " copy" + n +
             ".fa && samtools faidx copy" + n + ".fa";
  }
  testutil::shellOutput(setUp);
  // Files made seconds before may change again within their times' tick.
  sleep(4);

  setHeldRecordsReference(ref);
  const std::string few = fileIdentity(dir.file("few.cram")).content;
  EXPECT_NE(access(dir.file("few.cram.digest").c_str(), F_OK), 0);
  const std::string fewLine = testutil::readFile(cachePlace(dir.file("cache"), statOf(dir.file("few.cram"))));
  EXPECT_NE(fewLine.find(" content=" + few + " sum="), std::string::npos) << fewLine;

  const std::string refContent = fileIdentity(ref).content, altered = kRecordsPrefix + std::string(64, 'e');
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string cram = dir.file(std::to_string(i) + ".cram"), place = cram + ".digest";
    setHeldRecordsReference(ref);
    const FileIdentity made = fileIdentity(cram);
    ASSERT_EQ(made.content.compare(0, kRecordsPrefix.size(), kRecordsPrefix), 0) << made.content;
    const std::string line = testutil::readFile(place);
    const size_t content = line.find(" content=" + made.content + " sum=");
    ASSERT_NE(content, std::string::npos) << line;
    const size_t key = line.find(" reference=" + refContent + " index=");
    ASSERT_NE(key, std::string::npos) << line;
    keepDigest(cram, statOf(cram), altered, line.substr(key + 1, content - key - 1));

    if (!c.change.empty()) {
      std::string command = c.change;
      for (size_t at; (at = command.find("X.cram")) != std::string::npos;)
        command.replace(at, 6, std::to_string(i) + ".cram");
      testutil::shellOutput("cd " + dir.path() + " && " + command);
    }
    // Another path: a reference of this process's before is another run's.
    setHeldRecordsReference(dir.file(c.reference == "copy" ? "copy" + std::to_string(i) + ".fa" : "other.fa"));
    const FileIdentity now = fileIdentity(cram);
    if (c.taken) {
      EXPECT_EQ(now.content, altered);
    } else {
      EXPECT_NE(now.content, altered);
      EXPECT_EQ(now.content == made.content, c.reference == "copy") << now.content;
    }
  }
  // The file read with two references keeps both.
  const std::string both = testutil::readFile(dir.file("1.cram.digest"));
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2) << both;
  EXPECT_NE(both.find(" content=" + altered + " sum="), std::string::npos) << both;
  setHeldRecordsReference("");
}

}  // namespace
