// Object-store inputs: the URL rules, and the driver reading signed objects
// from a fake store (s3_fakes.py) reached through a CONNECT proxy with the
// test CA, so nothing leaves the machine.

#include "readdata/io/S3File.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "HttpTestServers.h"
#include "TestUtil.h"

namespace {

const std::string kS3FileSource = DRIVER_SOURCE_DIR;

TEST(S3File, UrlsAndKeys) {
  struct Case {
    std::string url;
    bool accepted;
    std::string bucket, key;
  } cases[] = {
      {"s3://bucket/sample.bam", true, "bucket", "/sample.bam"},
      {"s3://bucket/", true, "bucket", "/"},
      {"s3://my-bucket.data/a/b c", true, "my-bucket.data", "/a/b c"},
      {"s3://bucket", false, "", ""},
      {"s3://bucket:8080/k", false, "", ""},
      {"s3://user@bucket/k", false, "", ""},
      {"s3://user:pw@bucket/k", false, "", ""},
      {"s3://bucket/k?versionId=3", false, "", ""},
      {"s3:///k", false, "", ""},
      {"s3://bad_bucket!/k", false, "", ""},
      {"https://bucket/k", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string bucket, key;
    EXPECT_EQ(c.accepted, S3File::splitUrl(c.url, bucket, key));
    if (c.accepted) {
      EXPECT_EQ(c.bucket, bucket);
      EXPECT_EQ(c.key, key);
    }
  }
  EXPECT_EQ("/runs/a%20b%2Bc.bam", S3File::encodeKey("/runs/a b+c.bam"));
  // Letters, digits and "-", "_", ".", "~" stay as they are, and so does the slash between parts
  // of a key. Every other byte becomes a percent sign and two upper-case hex digits, so the two
  // UTF-8 bytes of an accented e give %C3%A9.
  EXPECT_EQ("/A-z_0.9~/%3F%23%25%C3%A9", S3File::encodeKey("/A-z_0.9~/?#%\xc3\xa9"));
}

// Runs the fake store as a Python process over copies of the test data and builds the environment
// that leads a driver to it. The secret given here is the one the store checks signatures against.
class FakeStore {
 public:
  explicit FakeStore(const std::string& secret) {
    const TestCertificates& certs = TestCertificates::get();
    const std::string data = dir_.file("data");
    mkdir(data.c_str(), 0700);
    mkdir((data + "/runs").c_str(), 0700);
    for (const char* name : {"sample.bam", "sample.bam.bai", "sample.cram", "sample.cram.crai"}) {
      const std::string bytes = testutil::readFile(testutil::dataPath(name));
      testutil::writeFile(data + "/" + name, bytes);
      // Dropping the first six characters, "sample", keeps the extensions: "sample.bam.bai"
      // becomes "my sample+1.bam.bai". The space and the plus sign make a key that must be encoded
      // both in the request and in its signature.
      testutil::writeFile(data + "/runs/my sample+1" + std::string(name).substr(6), bytes);
    }
    process_.reset(new PythonProcess({kS3FileSource + "/tests/readdata/io/s3_fakes.py", data,
                                      certs.file("store.pem"), certs.file("store.key"), "AKFAKE", secret,
                                      dir_.file("log")}));
    // The first line the process prints must be its port number; std::stoi throws on anything else
    // and the test stops there.
    proxyPort_ = std::stoi(process_->firstLine());
  }
  // The environment of a driver run through the fake: no other proxy, the
  // test CA, no metadata service and no credential files.
  std::string env(const std::string& id, const std::string& secret) const {
    // An empty id or secret leaves its variable out altogether. The secret stands in single quotes
    // for the shell, so it must not contain one itself. The metadata address points at a closed
    // local port, so that no credentials can come from there.
    return "env -i PATH=\"$PATH\" HOME=" + dir_.path() + " http_proxy=http://127.0.0.1:" + std::to_string(proxyPort_) +
           " SSL_CERT_FILE=" + TestCertificates::get().file("ca.pem") +
           " KELMARON_AWS_METADATA=127.0.0.1:" + std::to_string(closedLoopbackPort()) +
           (id.empty() ? "" : " AWS_ACCESS_KEY_ID=" + id) + (secret.empty() ? "" : " AWS_SECRET_ACCESS_KEY='" + secret + "'") +
           " ";
  }
  std::string log() const {
    try {
      return testutil::readFile(dir_.file("log"));
    } catch (const std::exception&) {
      return "";
    }
  }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  // Declared before process_ and therefore destroyed after it, so the folder outlives the object
  // that runs the store on it.
  testutil::TempDir dir_;
  std::unique_ptr<PythonProcess> process_;
  int proxyPort_ = 0;
};

// samtools view prints the records without the header, so two files with different header lines
// still compare equal when their reads are the same.
std::string records(const std::string& bam) { return testutil::runShell("samtools view " + bam + " | md5sum").out; }

TEST(S3File, DriverReadsSignedObjectsThroughAProxy) {
  const std::string secret = "wJalr/K7MD+ENG";
  FakeStore store(secret);
  const std::string ref = testutil::dataPath("ref.fa");
  auto run = [&](const std::string& env, const std::string& input, const std::string& out) {
    return testutil::runShell(env + testutil::driverExe() + " -t 8 -r " + ref + " -i '" + input +
                              "' --algo ReadWriter " + out);
  };
  struct Case {
    std::string input, local;
  } cases[] = {{"s3://bucket/sample.bam", "sample.bam"},
               {"s3://bucket/sample.cram", "sample.cram"},
               {"s3://bucket/runs/my sample+1.bam", "sample.bam"}};
  // Holds the checksum for each local file, so sample.bam, which two cases share, is run locally
  // once. The outputs are local0, out1, local1, out2 and out3.
  std::map<std::string, std::string> localRecords;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    if (!localRecords.count(c.local)) {
      const std::string local = store.file("local" + std::to_string(n) + ".bam");
      auto r = run("", testutil::dataPath(c.local), local);
      ASSERT_EQ(0, r.status) << r.err;
      localRecords[c.local] = records(local);
    }
    const std::string out = store.file("out" + std::to_string(++n) + ".bam");
    auto r = run(store.env("AKFAKE", secret), c.input, out);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(localRecords[c.local], records(out));
  }
  const std::string log = store.log();
  EXPECT_NE(std::string::npos, log.find("HEAD /runs/my%20sample%2B1.bam - 200")) << log;
  EXPECT_NE(std::string::npos, log.find("GET /sample.bam bytes=0-")) << log;
  // Any rejected signature would show up as a 403. The log is taken before the run with the wrong
  // secret, which does cause one in the same store.
  EXPECT_EQ(std::string::npos, log.find(" 403")) << log;

  // A wrong secret: the store refuses, the error names the URL and no
  // secret is shown.
  auto r = run(store.env("AKFAKE", "not-the-secret"), "s3://bucket/sample.bam", store.file("bad.bam"));
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("s3://bucket/sample.bam")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("not-the-secret")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("403")) << r.err;

  // No credentials at all.
  r = run(store.env("", ""), "s3://bucket/sample.bam", store.file("none.bam"));
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("No aws credential configured")) << r.err;
}

}  // namespace
