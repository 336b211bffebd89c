/*
 * Exercises the model file writer and reader end to end: a document is written under plain '#'
 * header lines, read back, and compared byte for byte. Further tests cross-check the format with
 * an outside script, damage or truncate files, and set the key and size environment variables
 * through ScopedEnv. Failures are judged by the exact text on standard error, gathered by
 * stderrOf, so rewording a message means changing the expectation here too. Cases that alter
 * process-wide state, such as file size limits or the run's registry of outputs, run in a child
 * process.
 */
#include "readdata/io/ModelFile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <thread>

#include "HttpTestServers.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"
#include "base/http/TextHelpers.h"
#include "TestUtil.h"

namespace {

// DRIVER_SOURCE_DIR has to come from the build as a string literal. The three paths below are
// built from kSource, and constants of one file are initialised in order, so it must stay first.
const std::string kSource = DRIVER_SOURCE_DIR;
const std::string kCert = kSource + "/src/readdata/io/keys/model-cert.der";
const std::string kKey = kSource + "/src/readdata/io/keys/model-key.der";
const std::string kPeer = kSource + "/tests/readdata/io/model_peer.sh";

// Runs fn with standard error captured; returns what it printed.
template <typename Fn>
std::string stderrOf(Fn fn) {
  // The capture redirects the standard error of the whole process and googletest allows one at a
  // time, so fn must not call stderrOf itself and must return normally for the capture to end.
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the tests pass
  // string literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because setenv may invalidate the pointer getenv
    // returned. hadOld_ tells a variable that was set but empty from one that was not set.
    if (const char* old = getenv(name)) old_ = old, hadOld_ = true;
    setenv(name, value.c_str(), 1);
  }
  // Nested objects for the same variable unwind in reverse order, each putting back the value it
  // found, so an inner setting gives way to the outer one at the end of its block.
  ~ScopedEnv() {
    if (hadOld_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool hadOld_ = false;
};

// Numbers are added until the text reaches size, so the result is slightly longer than asked: for
// size 10 the 6-character opening plus "12345," makes 12, and the closing brace makes 13. The
// generator's sequence is fixed by the standard, so a seed gives the same document each run. size
// must be above 6, or no number is added and the opening bracket is lost.
std::string randomJson(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s = "{\"v\":[";
  while (s.size() < size) s += std::to_string(rng() % 100000) + ",";
  // Turns the comma after the last number into the closing bracket.
  s.back() = ']';
  return s + "}";
}

// Names starting with a dot are skipped, which drops "." and ".." along with hidden files. A
// directory that cannot be opened gives an empty list. readdir promises no order, so callers with
// several names must sort.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

TEST(ModelFile, WritesAndReadsBack) {
  testutil::TempDir dir;
  struct Case {
    // headerRead is what must stand in the file and come back from the reader. It differs from
    // header where the last header line has no newline: the writer adds one, so the body starts on
    // its own line.
    std::string header, document, headerRead;
  } cases[] = {
      {"##a\n#b\n", "{\"k\":1}", "##a\n#b\n"},
      {"##no final newline", "{}", "##no final newline\n"},
      {"", "{\"empty header\":true}", ""},
      {"#h\n", "", "#h\n"},
      {"#h\n", "x", "#h\n"},
      {modelCreatedLine(), randomJson(1 << 20, 1), modelCreatedLine()},
      {"#" + std::string(10000, 'L') + "\n#short\n", "[1]", "#" + std::string(10000, 'L') + "\n#short\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.substr(0, 20));
    // Each case uses the same path, so every write after the first also replaces an existing file.
    std::string path = dir.file("m.model");
    ASSERT_TRUE(writeModelFile(path, c.header, c.document));
    std::string text = testutil::readFile(path);
    ASSERT_EQ(0u, text.find(c.headerRead));
    // The body: 64-character lines, the last shorter one included, each ended.
    std::string body = text.substr(c.headerRead.size());
    ASSERT_FALSE(body.empty());
    EXPECT_EQ('\n', body.back());
    size_t start = 0;
    // Walks the body from newline to newline. With 100 encoded characters the body is 64 + 1 + 36
    // + 1 = 102 bytes: the first newline is at 64 with more to follow, so that line must be full;
    // the second is at 101, the end, so its 36 characters may be fewer than 64.
    for (size_t nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl + 1 < body.size())
        EXPECT_EQ(64u, nl - start);
      else
        EXPECT_LE(nl - start, 64u);
    }
    std::string header, document;
    ASSERT_TRUE(readModelFile(path, header, document));
    EXPECT_EQ(c.headerRead, header);
    EXPECT_EQ(c.document, document);
  }
  // Month and day carry no leading zero: 2024-3-7 matches and 2024-03-07 does not. regex_match
  // needs the whole line to fit, including the space before the newline.
  EXPECT_TRUE(std::regex_match(modelCreatedLine(),
                               std::regex("##Created on [1-9][0-9]{3}-[1-9][0-9]?-[1-9][0-9]? by Kelmaron Inc \n")));
}

TEST(ModelFile, ReadsBodiesOfAnyLayout) {
  testutil::TempDir dir;
  std::string path = dir.file("m.model");
  std::string doc = randomJson(5000, 2);
  ASSERT_TRUE(writeModelFile(path, "#h\n", doc));
  std::string text = testutil::readFile(path);
  // The header "#h\n" is three bytes, so the body starts at offset 3. Its line breaks are then
  // taken out, leaving one run of base64 to lay out anew.
  std::string body = text.substr(3), joined;
  for (char c : body)
    if (c != '\n') joined += c;
  // Cuts the joined text into pieces of width characters and ends each with eol, the last one too:
  // 100 characters at width 76 give lines of 76 and 24.
  auto relined = [&](size_t width, const char* eol) {
    std::string s;
    for (size_t i = 0; i < joined.size(); i += width) s += joined.substr(i, width) + eol;
    return s;
  };
  struct Case {
    const char* what;
    std::string file;
    bool reads;
  } cases[] = {
      {"one line without a break", "#h\n" + joined, true},
      {"one line with a break", "#h\n" + joined + "\n", true},
      {"76-character lines", "#h\n" + relined(76, "\n"), true},
      {"CRLF line ends", "#h\r\n" + relined(64, "\r\n"), true},
      {"a '#' line after the body belongs to the body", "#h\n" + body + "#late\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::writeFile(path, c.file);
    std::string header, document;
    std::string err = stderrOf([&] { EXPECT_EQ(c.reads, readModelFile(path, header, document)); });
    if (c.reads) {
      EXPECT_EQ(doc, document);
      // Only the start of the header is compared, so the check holds for the CRLF case whatever
      // becomes of its carriage return.
      EXPECT_EQ(0u, header.find("#h"));
    } else {
      // The header is handed back even though the read fails, and it stops at the first line that
      // is not a '#' line; the late one is not added to it.
      EXPECT_EQ("#h\n", header);
      EXPECT_EQ("Error: Failed to decode model data: " + path + " is damaged: its model does not decrypt\n", err);
    }
  }
  // Two writes of one document differ (new session key and vector) and both
  // read back.
  std::string other = dir.file("n.model");
  ASSERT_TRUE(writeModelFile(path, "#h\n", doc));
  ASSERT_TRUE(writeModelFile(other, "#h\n", doc));
  EXPECT_NE(testutil::readFile(path), testutil::readFile(other));
  for (const std::string& p : {path, other}) {
    std::string header, document;
    ASSERT_TRUE(readModelFile(p, header, document));
    EXPECT_EQ(doc, document);
  }
}

// The container opened and sealed with the peers only.
TEST(ModelFile, PeersOpenAndSealTheContainer) {
  testutil::TempDir dir;
  std::string path = dir.file("m.model");
  std::string doc = randomJson(100000, 3);
  ASSERT_TRUE(writeModelFile(path, modelCreatedLine(), doc));
  // The script gets the private key and must print the document alone, which shows that the format
  // can be opened without the reader under test.
  auto opened = testutil::run({"bash", kPeer, "open", path, kKey});
  ASSERT_EQ(0, opened.status) << opened.err;
  EXPECT_EQ(doc, opened.out);

  testutil::writeFile(dir.file("doc.json"), doc);
  std::string sealed = dir.file("peer.model");
  // The opposite direction: the script seals the document to the certificate. Its last argument is
  // extra text, and the reader must still return exactly the document.
  auto made = testutil::run({"bash", kPeer, "seal", dir.file("doc.json"), kCert, sealed, "bytes after the stream"});
  ASSERT_EQ(0, made.status) << made.err;
  std::string header, document;
  ASSERT_TRUE(readModelFile(sealed, header, document));
  EXPECT_EQ("# sealed by the peers\n", header);
  EXPECT_EQ(doc, document);
}

TEST(ModelFile, KeyPairSettings) {
  testutil::TempDir dir;
  std::string pem = dir.file("key.pem"), cert = dir.file("cert.der"), key = dir.file("key.der");
  ASSERT_EQ(0, testutil::makeSiteKeyPair(dir.path()));
  std::string own = dir.file("own.model"), builtin = dir.file("builtin.model");
  // Sealed before any key setting is made in this test, so it belongs to the built-in pair and
  // serves as the wrong file for the site's key below.
  ASSERT_TRUE(writeModelFile(builtin, "#b\n", "{\"pair\":\"built in\"}"));
  {
    // Writing uses the certificate and reading uses the private key, so both settings must name
    // halves of the same pair for the round trip to work.
    ScopedEnv c("KELMARON_MODEL_CERT", cert);
    ScopedEnv k("KELMARON_MODEL_KEY", key);
    ASSERT_TRUE(writeModelFile(own, "#o\n", "{\"pair\":\"own\"}"));
    std::string header, document;
    ASSERT_TRUE(readModelFile(own, header, document));
    EXPECT_EQ("{\"pair\":\"own\"}", document);
    header.clear();
    EXPECT_EQ("Error: Failed to decode model data: " + builtin + " is not sealed to the key in KELMARON_MODEL_KEY (" +
                  key + "); set KELMARON_MODEL_KEY to the private key of the pair it was sealed to, or unset it for "
                  "the built-in one\n",
              stderrOf([&] { EXPECT_FALSE(readModelFile(builtin, header, document)); }));
  }
  // A file sealed to a site's key, read without the setting: named, with the
  // setting that reads it.
  std::string header, document;
  EXPECT_EQ("Error: Failed to decode model data: " + own + " is sealed to a site's key, not the built-in one; set "
            "KELMARON_MODEL_KEY to the key file (the DER private key of that pair)\n",
            stderrOf([&] { EXPECT_FALSE(readModelFile(own, header, document)); }));

  // A setting naming a missing or a PEM file fails, naming the setting; no
  // fallback to the built-in pair.
  {
    ScopedEnv k("KELMARON_MODEL_KEY", dir.file("missing.der"));
    std::string err = stderrOf([&] { EXPECT_FALSE(readModelFile(builtin, header, document)); });
    EXPECT_EQ("Error: KELMARON_MODEL_KEY names " + dir.file("missing.der") +
                  ", which cannot be read: No such file or directory\n",
              err);
  }
  {
    ScopedEnv k("KELMARON_MODEL_KEY", pem);
    std::string err = stderrOf([&] { EXPECT_FALSE(readModelFile(builtin, header, document)); });
    EXPECT_EQ("Error: KELMARON_MODEL_KEY names " + pem + ", which is not a DER private key\n", err);
  }
  {
    // Here the setting names a private key in PEM form where a DER certificate is wanted. The
    // writer has to refuse before it leaves x.model in the folder.
    ScopedEnv c("KELMARON_MODEL_CERT", pem);
    std::string err = stderrOf([&] { EXPECT_FALSE(writeModelFile(dir.file("x.model"), "", "{}")); });
    EXPECT_EQ("Error: KELMARON_MODEL_CERT names " + pem + ", which is not a DER certificate of an RSA key\n", err);
    std::vector<std::string> names = filesIn(dir.path());
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "x.model"));
  }
}

TEST(ModelFile, ReaderFailures) {
  testutil::TempDir dir;
  // Checks that the read returns false and hands back the message, so each caller only compares
  // text.
  auto readError = [&](const std::string& path) {
    std::string header, document;
    return stderrOf([&] { EXPECT_FALSE(readModelFile(path, header, document)); });
  };
  EXPECT_EQ("Error: Failed to open model file " + dir.file("models/tn.model") + ": No such file or directory\n",
            readError(dir.file("models/tn.model")));
  std::string remote;
  {
    // Must be alive during the read, which is why remote is declared outside the block and
    // assigned inside it. Only the start of the message is compared afterwards, since the reason
    // that follows comes from the object-store code.
    NoObjectStoreCredentials none;
    remote = readError("s3://bucket/tn.model");
  }
  EXPECT_EQ(0u, remote.find("Error: Failed to open model file s3://bucket/tn.model: ")) << remote;

  // Envelopes that cannot be opened: empty, header lines only, bad length
  // fields, too short for the vector.
  std::string sealedKey(256, 'k');
  auto envelope = [&](int32_t n, const std::string& rest) {
    std::string e(reinterpret_cast<const char*>(&n), 4);
    return e + rest;
  };
  std::string cases[] = {
      "",
      "#only\n#header lines\n",
      envelope(-1, sealedKey + std::string(32, 'i')),
      envelope(0x7fffffff, sealedKey + std::string(32, 'i')),
      envelope(256, sealedKey + std::string(15, 'i')),
      envelope(0, std::string(40, 'i')),
      "abc",
  };
  // All seven contents must give the same message. The size is printed on a mismatch because some
  // of them are not readable text.
  for (const std::string& c : cases) {
    testutil::writeFile(dir.file("bad.model"), c);
    EXPECT_EQ("Error: Failed to decode model data: " + dir.file("bad.model") +
                  " holds no sealed model after its # lines (empty, cut short or not a model file)\n",
              readError(dir.file("bad.model")))
        << c.size();
  }

  // A sealed document damaged inside: its padding (the last byte of the
  // block before the last one flips the last plaintext byte, the padding
  // length) or its zlib stream (an earlier block garbled).
  std::string good = dir.file("good.model");
  ASSERT_TRUE(writeModelFile(good, "#h\n", randomJson(5000, 9)));
  std::string text = testutil::readFile(good);
  std::string body = text.substr(3), joined;
  for (char c : body)
    if (c != '\n') joined += c;
  std::vector<uint8_t> sealed;
  const int decoded = base64Decode(joined, sealed);
  ASSERT_GT(decoded, 300);
  // Cut to the count that base64Decode returned, so that offsets from the end of the vector are
  // offsets from the end of the sealed data.
  sealed.resize(size_t(decoded));
  struct Damage {
    // Blocks are 16 bytes, so 17 from the end is the last byte of the block before the last.
    // Flipping it turns a padding length of 5 into 250, beyond a block, and decryption fails. At
    // 100 from the end the padding stays intact, so decryption succeeds and the garbled block is
    // met only when decompressing.
    size_t fromEnd;
    std::string why;
  } damages[] = {{17, "its model does not decrypt"}, {100, "its model does not decompress"}};
  for (const Damage& d : damages) {
    std::vector<uint8_t> damaged = sealed;
    damaged[damaged.size() - d.fromEnd] ^= 0xff;
    testutil::writeFile(dir.file("bad.model"),
                        "#h\n" + base64Encode(damaged.data(), uint32_t(damaged.size()), false));
    EXPECT_EQ("Error: Failed to decode model data: " + dir.file("bad.model") + " is damaged: " + d.why + "\n",
              readError(dir.file("bad.model")));
  }
}

TEST(ModelFile, WriterFailuresLeaveNothingBehind) {
  testutil::TempDir dir;
  auto writeError = [&](const std::string& path, const std::string& doc) {
    return stderrOf([&] { EXPECT_FALSE(writeModelFile(path, "#h\n", doc)); });
  };
  std::string noDir = dir.file("no/such/dir/m.model");
  EXPECT_EQ("Error: Failed to create model file " + noDir + ": No such file or directory\n",
            writeError(noDir, "{}"));
  // No room, or a file past what the process may write: a refusal with its
  // way on (FileRefusal.h), and no file under either name; an earlier file
  // at the path stays as it was.
  try {
    // On Linux every write to /dev/full fails with "no space left". The writer reports this by
    // throwing FileRefused, unlike the missing folder above, where it prints a message and returns
    // false.
    writeModelFile("/dev/full", "#h\n", randomJson(100000, 4));
    ADD_FAILURE() << "no refusal";
  } catch (const FileRefused& e) {
    EXPECT_EQ(std::string("Error: No space left on device: the run could not write /dev/full, a device that takes no "
                          "more. Write the outputs to a file in a folder with room"),
              e.what());
  }
  std::string path = dir.file("m.model");
  testutil::writeFile(path, "earlier");
  std::string errPath = dir.file("child.err");
  // The limit is set in a child because a lowered hard limit cannot be raised again by an ordinary
  // process and would bind all later tests.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ kills a process that writes past its limit. When it is ignored, the write
    // fails with "File too large" and the writer can report it.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 20000 bytes; 20000 / 1024 is 19.5, which the expected message
    // shows as 19.
    rlimit limit{20000, 20000};
    setrlimit(RLIMIT_FSIZE, &limit);
    // Sends the child's messages to a file the parent reads later. Status 3 keeps a failure of
    // this setup apart from the 1 expected of the refused write.
    if (!freopen(errPath.c_str(), "w", stderr)) _exit(3);
    bool written = false;
    try {
      written = writeModelFile(path, "#h\n", randomJson(200000, 5));
    } catch (const FileRefused& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    // _exit does not flush stdio buffers, so the message is flushed first. _exit is used because
    // it skips destructors and exit handlers, leaving the temporary folder to the parent.
    std::fflush(stderr);
    _exit(written ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));
  EXPECT_EQ("Error: File too large: the run could not write " + path +
                " past 19 kB, the largest file the process may "
                "write (ulimit -f). Have an administrator raise the hard limit (ulimit -Hf, 19 now) to unlimited, "
                "then raise the limit before the run, such as with ulimit -f unlimited\n",
            testutil::readFile(errPath));
  EXPECT_EQ("earlier", testutil::readFile(path));
  std::vector<std::string> names = filesIn(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"child.err", "m.model"}), names);
}

TEST(ModelFile, SizeLimit) {
  testutil::TempDir dir;
  std::string path = dir.file("m.model");
  // The document is a little over 50000 bytes, while its file must come out between 20000 and
  // 40000. A cap of 20000 is then broken by the file itself, and one of 40000 only by the document
  // inside it.
  std::string doc = randomJson(50000, 6);
  ASSERT_TRUE(writeModelFile(path, "#h\n", doc));
  const std::string fileSize = std::to_string(testutil::readFile(path).size());
  std::string header, document;
  {
    // A file larger than the cap is not read to its end.
    ScopedEnv small("KELMARON_MODEL_MAX_BYTES", "20000");
    EXPECT_EQ("Error: Failed to decode model data: " + path + " is " + fileSize +
                  " bytes, over KELMARON_MODEL_MAX_BYTES (20000); raise it\n",
              stderrOf([&] { EXPECT_FALSE(readModelFile(path, header, document)); }));
  }
  header.clear();
  // Stays in force to the end of the test; the blocks and settings below override it for a while.
  ScopedEnv limit("KELMARON_MODEL_MAX_BYTES", "40000");
  EXPECT_EQ("Error: Failed to decode model data: " + path +
                " holds a model of more than 40000 bytes, over KELMARON_MODEL_MAX_BYTES; raise it\n",
            stderrOf([&] { EXPECT_FALSE(readModelFile(path, header, document)); }));
  // The writer holds the document against the same cap and can state its exact size, where the
  // reader, which stops early, can only say "more than".
  EXPECT_EQ("Error: Failed to encode model data: the model for " + dir.file("n.model") + " is " +
                std::to_string(doc.size()) + " bytes, over KELMARON_MODEL_MAX_BYTES (40000); raise it\n",
            stderrOf([&] { EXPECT_FALSE(writeModelFile(dir.file("n.model"), "#h\n", doc)); }));
  // A highly compressible document stops inflating at the limit.
  {
    // The cap is lifted for the write alone. Five million spaces shrink to a file far below 40000
    // bytes, so the read that follows passes the check on file size and must stop during
    // decompression.
    ScopedEnv unlimited("KELMARON_MODEL_MAX_BYTES", "100000000");
    ASSERT_TRUE(writeModelFile(path, "#h\n", std::string(5000000, ' ')));
  }
  header.clear();
  EXPECT_EQ("Error: Failed to decode model data: " + path +
                " holds a model of more than 40000 bytes, over KELMARON_MODEL_MAX_BYTES; raise it\n",
            stderrOf([&] { EXPECT_FALSE(readModelFile(path, header, document)); }));
  ScopedEnv bad("KELMARON_MODEL_MAX_BYTES", "lots");
  EXPECT_EQ("Error: KELMARON_MODEL_MAX_BYTES must be a positive whole number of bytes, not lots\n",
            stderrOf([&] { EXPECT_FALSE(readModelFile(path, header, document)); }));
}

// Every truncation and random byte flips of a valid file: false with one
// message, or the very document.
TEST(ModelFile, DamagedFilesFailCleanly) {
  testutil::TempDir dir;
  std::string path = dir.file("m.model"), bad = dir.file("bad.model");
  std::string doc = randomJson(600, 7);
  ASSERT_TRUE(writeModelFile(path, "#h\n", doc));
  std::string good = testutil::readFile(path);
  auto check = [&](const std::string& content) {
    testutil::writeFile(bad, content);
    std::string header, document;
    bool ok = true;
    std::string err = stderrOf([&] { ok = readModelFile(bad, header, document); });
    if (ok) {
      EXPECT_EQ(doc, document);
      EXPECT_EQ("", err);
    } else {
      EXPECT_EQ(0u, err.find("Error: ")) << err;
      // The first newline must be the last character, so there is exactly one line: "Error: x\n"
      // has 9 characters and its newline at index 8.
      EXPECT_EQ(err.size() - 1, err.find('\n')) << err;
    }
  };
  // Cuts at every length from empty to one byte short. Losing just the final newline still leaves
  // a readable file, which is why check accepts success with the right document.
  for (size_t n = 0; n < good.size(); ++n) check(good.substr(0, n));
  std::mt19937 rng(8);
  for (int i = 0; i < 2000; ++i) {
    std::string damaged = good;
    // The mask runs from 1 to 255 and is never 0, so the chosen byte really changes. The fixed
    // seed repeats the same 2000 damages on every run.
    damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
    check(damaged);
  }
}

TEST(ModelFile, ThreadsReadAndWriteAtOnce) {
  testutil::TempDir dir;
  std::vector<std::thread> threads;
  // One slot per thread, each written by its own thread only, so no lock is needed. The slots are
  // read after the joins.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined in this function.
    threads.emplace_back([&, t] {
      std::string doc = randomJson(20000, 100 + unsigned(t));
      std::string path = dir.file("t" + std::to_string(t) + ".model");
      for (int round = 0; round < 5; ++round) {
        std::string header, document;
        if (writeModelFile(path, "#t\n", doc) && readModelFile(path, header, document) && document == doc) ++ok[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::vector<int>(8, 5), ok);
}

TEST(ModelFile, PackingTool) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("h.txt"), "#tool\n");
  testutil::writeFile(dir.file("d.json"), "{\"tool\":true}");
  std::string tool = DRIVER_MODELFILE_EXE;
  // pack takes the header file, the document file and the output path, in that order. unpack
  // prints the document without its header lines.
  ASSERT_EQ(0, testutil::run({tool, "pack", dir.file("h.txt"), dir.file("d.json"), dir.file("m.model")}).status);
  auto unpacked = testutil::run({tool, "unpack", dir.file("m.model")});
  EXPECT_EQ(0, unpacked.status);
  EXPECT_EQ("{\"tool\":true}", unpacked.out);
  auto missing = testutil::run({tool, "unpack", dir.file("none.model")});
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("Error: Failed to open model file " + dir.file("none.model") + ": No such file or directory\n",
            missing.err);
  EXPECT_EQ(1, testutil::run({tool, "pack"}).status);
}

// A model file that is an output of the run (a trainer's) is written at the
// run's temporary name: the earlier file stays as it was when the run then
// fails, and the new one takes its place when the run succeeds. The run's
// registry is the process's: each run is a child.
TEST(ModelFile, ADeclaredOutputGoesInPlaceOnlyWhenTheRunSucceeds) {
  const std::string doc = randomJson(2000, 6);
  for (bool succeeds : {false, true}) {
    SCOPED_TRACE(succeeds ? "the run succeeds" : "the run fails");
    testutil::TempDir dir;
    const std::string path = dir.file("m.model");
    testutil::writeFile(path, "earlier");
    EXPECT_EQ(testutil::statusInChild([&] {
                OutputFiles& files = OutputFiles::run();
                // The path has to be declared before the write; that is what sends the writer to
                // the temporary name and leaves "earlier" readable until commit.
                files.declare("TNModelTrain", path);
                // Written, and not yet in place.
                if (!writeModelFile(path, "#h\n", doc) || testutil::readFile(path) != "earlier")
                  throw std::runtime_error("m.model");
                if (succeeds)
                  files.commit();
                else
                  files.discard();
              }),
              0);
    // Holds for both outcomes: after a commit or a discard the temporary name is gone and only the
    // final one is left.
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"m.model"});
    if (!succeeds) {
      EXPECT_EQ(testutil::readFile(path), "earlier");
      continue;
    }
    std::string header, document;
    ASSERT_TRUE(readModelFile(path, header, document));
    EXPECT_EQ(document, doc);
  }
}

}  // namespace
