// Signature Version 4 against AWS's documented examples, the INI reader,
// and where the object-store credentials come from.

#include "base/http/AWSAuth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "HttpTestServers.h"
#include "TestUtil.h"
#include "base/http/AWSCredentials.h"

namespace {

time_t g_fakeNow = 0;
time_t fakeClock() { return g_fakeNow; }

time_t utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

std::string field(const std::string& auth, const std::string& name) {
  const size_t at = auth.find(name + "=");
  if (at == std::string::npos) return "";
  const size_t end = auth.find(',', at);
  return auth.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

TEST(AWSAuth, DocumentedExamples) {
  EXPECT_EQ("f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d",
            aws::signingKeyHex("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam"));

  // GET Bucket (List Objects).
  HTTPRequest r;
  r.method = "GET";
  r.scheme = "https";
  r.host = "examplebucket.s3.amazonaws.com";
  r.path = "/";
  r.query = "max-keys=2&prefix=J";
  const aws::Keys keys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", "us-east-1"};
  signV4RequestAt(r, "s3", keys, utc(2013, 5, 24, 0, 0, 0));
  const std::string auth = r.headers["Authorization"];
  EXPECT_EQ(0u, auth.find("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "));
  EXPECT_EQ("host;x-amz-content-sha256;x-amz-date", field(auth, "SignedHeaders"));
  EXPECT_EQ("34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7", field(auth, "Signature"));
  EXPECT_EQ("20130524T000000Z", r.headers["X-Amz-Date"]);
  EXPECT_EQ(0u, r.headers.count("X-Amz-Security-Token"));
}

TEST(AWSAuth, SigningEdgeCases) {
  const aws::Keys keys{"AK", "SECRET", "", "eu-west-2"};
  auto base = [] {
    HTTPRequest r;
    r.method = "GET";
    r.scheme = "https";
    r.host = "b.s3.amazonaws.com";
    r.port = "8443";
    r.path = "/k";
    return r;
  };
  const time_t t = utc(2026, 12, 13, 4, 0, 0);

  // A session token is sent and signed.
  HTTPRequest withToken = base();
  aws::Keys tokenKeys = keys;
  tokenKeys.sessionToken = "TOKEN";
  signV4RequestAt(withToken, "s3", tokenKeys, t);
  EXPECT_EQ("TOKEN", withToken.headers["X-Amz-Security-Token"]);
  EXPECT_EQ("host;x-amz-content-sha256;x-amz-date;x-amz-security-token",
            field(withToken.headers["Authorization"], "SignedHeaders"));
  EXPECT_EQ("b.s3.amazonaws.com", withToken.headers["Host"]);  // without the port

  // A lower-case method is sent and signed in upper case.
  HTTPRequest lower = base(), upper = base();
  lower.method = "get";
  signV4RequestAt(lower, "s3", keys, t);
  signV4RequestAt(upper, "s3", keys, t);
  EXPECT_EQ("GET", lower.method);
  EXPECT_EQ(upper.headers["Authorization"], lower.headers["Authorization"]);

  // Signing again replaces the headers.
  HTTPRequest again = base();
  signV4RequestAt(again, "s3", keys, t);
  const size_t count = again.headers.size();
  signV4RequestAt(again, "s3", keys, t + 60);
  EXPECT_EQ(count, again.headers.size());
  EXPECT_EQ("20261213T040100Z", again.headers["X-Amz-Date"]);
  EXPECT_NE(upper.headers["Authorization"], again.headers["Authorization"]);

  // A mixed-case x-amz header: signed lower-cased, outer blanks trimmed,
  // inner ones kept; Range and Connection are not signed.
  struct Case {
    std::string value;
    bool sameAsTrimmed;
  } cases[] = {{"  a  b  ", true}, {"a  b", true}, {"a b", false}};
  HTTPRequest trimmed = base();
  trimmed.headers["X-Amz-Meta-Tag"] = "a  b";
  signV4RequestAt(trimmed, "s3", keys, t);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    HTTPRequest r = base();
    r.headers["X-AMZ-Meta-Tag"] = c.value;
    r.headers["Range"] = "bytes=0-1";
    r.headers["Connection"] = "close";
    signV4RequestAt(r, "s3", keys, t);
    EXPECT_EQ("host;x-amz-content-sha256;x-amz-date;x-amz-meta-tag", field(r.headers["Authorization"], "SignedHeaders"));
    EXPECT_EQ(c.sameAsTrimmed,
              field(r.headers["Authorization"], "Signature") == field(trimmed.headers["Authorization"], "Signature"));
  }
}

TEST(AWSAuth, RedirectsOnlyToTheStore) {
  struct Case {
    std::string scheme, host;
    bool accepted;
  } cases[] = {
      {"https", "bucket.s3.amazonaws.com", true},
      {"https", "bucket.s3.eu-west-2.amazonaws.com", true},
      {"https", "s3-eu-west-1.amazonaws.com", true},
      {"http", "bucket.s3.amazonaws.com", false},
      {"https", "evil.example", false},
      {"https", "s3.amazonaws.com.evil.example", false},
      {"https", "ec2.amazonaws.com", false},
  };
  testutil::TempDir dir;
  testutil::writeFile(dir.file("c"), "[default]\naws_access_key_id=AK\naws_secret_access_key=SK\n");
  setenv("AWS_SHARED_CREDENTIALS_FILE", dir.file("c").c_str(), 1);
  AWSCredentials credentials(AWSCredentials::kSharedFiles | AWSCredentials::kEnvironment, "default");
  unsetenv("AWS_SHARED_CREDENTIALS_FILE");
  AWSAuth auth(credentials, "s3");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HTTPRequest next;
    next.scheme = c.scheme;
    next.host = c.host;
    next.path = "/k";
    std::string why;
    EXPECT_EQ(c.accepted, auth.acceptRedirect(next, why));
    if (!c.accepted) {
      EXPECT_NE(std::string::npos, why.find(c.host)) << why;
    }
  }
}

TEST(AWSAuth, IniSections) {
  testutil::TempDir dir;
  const std::string path = dir.file("credentials");
  testutil::writeFile(path,
                      "top = ignored\n"
                      "[ other ]\n"
                      "no equals sign here\n"
                      "[  prof  ]\n"
                      "  aws_access_key_id   =   AKID   # the key\n"
                      "aws_secret_access_key=S=ECRET\n"
                      "aws_access_key_id = AKID2\n"
                      "# a comment\n"
                      "\n"
                      "[prof2]\n"
                      "key without value\n");
  struct Case {
    std::string section;
    int result;
    std::map<std::string, std::string> pairs;
  } cases[] = {
      {"prof", 0, {{"aws_access_key_id", "AKID2"}, {"aws_secret_access_key", "S=ECRET"}}},
      {"other", -1, {}},
      {"prof2", -1, {}},
      {"missing", 0, {}},
      {"Prof", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    std::map<std::string, std::string> got;
    EXPECT_EQ(c.result, loadIniSection(path, c.section, got, nullptr));
    EXPECT_EQ(c.pairs, got);
  }
  std::map<std::string, std::string> got;
  EXPECT_EQ(-1, loadIniSection(dir.file("none"), "prof", got, nullptr));
  // A recorded time at most 300 s old: the file is not even looked at.
  aws::setClock(fakeClock);
  g_fakeNow = 1000000;
  int64_t recorded = 1000000 - 300;
  EXPECT_EQ(1, loadIniSection(dir.file("none"), "prof", got, &recorded));
  recorded = 1000000 - 301;
  EXPECT_EQ(-1, loadIniSection(dir.file("none"), "prof", got, &recorded));
  aws::setClock(nullptr);
}

// The environment of one credentials case, restored afterwards.
class Environment {
 public:
  Environment() {
    for (const char* n : kNames) {
      const char* v = getenv(n);
      if (v) saved_[n] = v;
      unsetenv(n);
    }
  }
  ~Environment() {
    for (const char* n : kNames) {
      unsetenv(n);
      auto it = saved_.find(n);
      if (it != saved_.end()) setenv(n, it->second.c_str(), 1);
    }
  }
  void set(const std::map<std::string, std::string>& vars) {
    for (const auto& v : vars) setenv(v.first.c_str(), v.second.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"HOME", "AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
                                           "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                                           "AWS_DEFAULT_REGION", "KELMARON_AWS_METADATA"};
  std::map<std::string, std::string> saved_;
};

// The instance-metadata service, as a loopback mock.
class MetadataMock {
 public:
  MetadataMock()
      : server_([this](const std::string& request) {
          const std::string line = request.substr(0, request.find("\r\n"));
          std::lock_guard<std::mutex> lock(mutex_);
          std::string body = "";
          int status = 404;
          if (line == "GET /latest/meta-data/iam/security-credentials/ HTTP/1.1") {
            status = 200;
            body = role;
          } else if (line == "GET /latest/meta-data/iam/security-credentials/" + role + " HTTP/1.1") {
            status = 200;
            body = document;
          } else if (line == "GET /latest/meta-data/placement/availability-zone HTTP/1.1") {
            status = zone.empty() ? 404 : 200;
            body = zone;
          }
          return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body;
        }) {}
  std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  size_t requests() const { return server_.requests().size(); }
  std::string role = "role-1";
  std::string document;
  std::string zone = "eu-central-1b";

 private:
  std::mutex mutex_;
  LoopbackServer server_;
};

std::string metadataDocument(const std::string& code, const std::string& expiry) {
  return "{\"Code\":\"" + code + "\",\"AccessKeyId\":\"MDKEY\",\"SecretAccessKey\":\"MDSECRET\",\"Token\":\"MDTOKEN\","
         "\"Expiration\":\"" + expiry + "\",\"Other\":3}";
}

TEST(AWSCredentials, SourcesInOrder) {
  testutil::TempDir home;
  mkdir(home.file(".aws").c_str(), 0700);
  const std::string config = home.file(".aws/config"), creds = home.file(".aws/credentials");
  const std::string configText =
      "[default]\nregion = us-west-2\naws_access_key_id = CFGKEY\naws_secret_access_key = CFGSECRET\n"
      "[profile p1]\nregion = ap-south-1\n";
  const std::string credsText =
      "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = FILESECRET\naws_session_token = FILETOKEN\n"
      "[p1]\naws_access_key_id = P1KEY\naws_secret_access_key = P1SECRET\n";
  MetadataMock metadata;
  metadata.document = metadataDocument("Success", "2099-01-01T00:00:00Z");
  const std::string closed = "127.0.0.1:" + std::to_string(closedLoopbackPort());

  struct Case {
    std::string name;
    bool configFile, credsFile;
    std::map<std::string, std::string> env;  // HOME and the metadata address are added
    bool useMetadata;
    std::string error;  // or the keys as "id secret token region source"
  } cases[] = {
      {"credentials file over config", true, true, {}, false, "FILEKEY FILESECRET FILETOKEN us-west-2 file"},
      {"config alone", true, false, {}, false, "CFGKEY CFGSECRET - us-west-2 -"},
      {"profile", true, true, {{"AWS_PROFILE", "p1"}}, false, "P1KEY P1SECRET - ap-south-1 file"},
      {"environment wins", true, true, {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "ENVSECRET"}},
       true, "ENVKEY ENVSECRET - us-west-2 -"},
      {"environment token and region", false, false,
       {{"AWS_ACCESS_KEY_ID", "E"}, {"AWS_SECRET_ACCESS_KEY", "S"}, {"AWS_SESSION_TOKEN", "T"},
        {"AWS_DEFAULT_REGION", "sa-east-1"}},
       true, "E S T sa-east-1 -"},
      {"metadata last", false, false, {}, true, "MDKEY MDSECRET MDTOKEN eu-central-1 ."},
      {"credentials file without the section", false, true, {{"AWS_PROFILE", "nobody"}}, true,
       "No aws credential configured"},
      {"nothing", false, false, {}, false, "No aws credential configured"},
      {"one environment key", false, false, {{"AWS_ACCESS_KEY_ID", "E"}}, false,
       "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set"},
      {"config file variable", false, false, {{"AWS_CONFIG_FILE", "/nonexistent/config"}}, false,
       "Failed to load from AWS_CONFIG_FILE /nonexistent/config"},
      {"credentials file variable", false, false, {{"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/c"}}, false,
       "Failed to load from AWS_SHARED_CREDENTIALS_FILE /nonexistent/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(config.c_str());
    unlink(creds.c_str());
    if (c.configFile) testutil::writeFile(config, configText);
    if (c.credsFile) testutil::writeFile(creds, credsText);
    Environment env;
    env.set(c.env);
    env.set({{"HOME", home.path()}, {"KELMARON_AWS_METADATA", c.useMetadata ? metadata.address() : closed}});
    try {
      AWSCredentials a(AWSCredentials::kAllSources, nullptr);
      const aws::Keys k = a.keys();
      std::string source = a.credentialSource();
      if (source == creds) source = "file";
      EXPECT_EQ(c.error, k.accessKeyId + " " + k.secretAccessKey + " " +
                             (k.sessionToken.empty() ? "-" : k.sessionToken) + " " + k.region + " " +
                             (source.empty() ? "-" : source));
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.error, e.what());
    }
  }
}

TEST(AWSCredentials, MetadataDocuments) {
  MetadataMock metadata;
  Environment env;
  testutil::TempDir home;
  env.set({{"HOME", home.path()}, {"KELMARON_AWS_METADATA", metadata.address()}});
  struct Case {
    std::string role, code, expiry;
    int result;
    int64_t sourceTime;
  } cases[] = {
      {"role-1", "Success", "2099-01-01T00:00:00Z", 0, int64_t(utc(2099, 1, 1, 0, 0, 0))},
      {"role-1", "Success", "20990101T000000Z", 0, int64_t(utc(2099, 1, 1, 0, 0, 0))},
      {"role-1", "Success", "soon", 0, 7},
      {"role-1", "Failure", "2099-01-01T00:00:00Z", -1, 7},
      {"../etc", "Success", "2099-01-01T00:00:00Z", -1, 7},
      {"two words", "Success", "2099-01-01T00:00:00Z", -1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + " " + c.code + " " + c.expiry);
    metadata.role = c.role;
    metadata.document = metadataDocument(c.code, c.expiry);
    std::map<std::string, std::string> got;
    int64_t sourceTime = 7;
    EXPECT_EQ(c.result, fetchInstanceCredentials(got, &sourceTime));
    EXPECT_EQ(c.sourceTime, sourceTime);
    if (c.result == 0) {
      EXPECT_EQ("MDKEY", got["AccessKeyId"]);
      EXPECT_EQ(0u, got.count("Other"));
    }
  }
  // Keys good for more than 299 s are not asked for again.
  const size_t before = metadata.requests();
  std::map<std::string, std::string> got;
  int64_t later = int64_t(time(nullptr)) + 400;
  EXPECT_EQ(1, fetchInstanceCredentials(got, &later));
  EXPECT_EQ(before, metadata.requests());
}

TEST(AWSCredentials, RefreshRereadsAChangedFileAfter300Seconds) {
  testutil::TempDir dir;
  const std::string path = dir.file("credentials");
  testutil::writeFile(path, "[default]\naws_access_key_id = OLD\naws_secret_access_key = OLDS\n");
  const time_t t0 = time(nullptr);
  struct utimbuf times = {t0 - 1000, t0 - 1000};
  utime(path.c_str(), &times);
  Environment env;
  env.set({{"AWS_SHARED_CREDENTIALS_FILE", path}});
  aws::setClock(fakeClock);
  g_fakeNow = t0;
  AWSCredentials c(AWSCredentials::kSharedFiles | AWSCredentials::kEnvironment, nullptr);
  EXPECT_EQ("OLD", c.keys().accessKeyId);
  testutil::writeFile(path, "[default]\naws_access_key_id = NEW\naws_secret_access_key = NEWS\n");
  times = {t0 - 500, t0 - 500};
  utime(path.c_str(), &times);
  g_fakeNow = t0 - 1000 + 300;  // within 300 s of the recorded time
  EXPECT_EQ(1, c.refresh());
  EXPECT_EQ("OLD", c.keys().accessKeyId);
  g_fakeNow = t0;
  EXPECT_EQ(1, c.refresh());
  EXPECT_EQ("NEW", c.keys().accessKeyId);
  unlink(path.c_str());
  g_fakeNow = t0 + 1000;
  EXPECT_EQ(0, c.refresh());
  EXPECT_EQ("NEW", c.keys().accessKeyId);
  aws::setClock(nullptr);

  // Keys from the environment are never replaced.
  testutil::writeFile(path, "[default]\naws_access_key_id = FILE\naws_secret_access_key = FILES\n");
  env.set({{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "ENVS"}});
  AWSCredentials e(AWSCredentials::kSharedFiles | AWSCredentials::kEnvironment, nullptr);
  EXPECT_EQ(1, e.refresh());
  EXPECT_EQ("ENV", e.keys().accessKeyId);
}

TEST(AWSCredentials, ConcurrentFirstUsePublishesOneObject) {
  Environment env;
  env.set({{"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "S"}, {"HOME", "/nonexistent"}});
  std::vector<std::thread> threads;
  std::vector<AWSCredentials*> seen(8, nullptr);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[size_t(i)] = &AWSCredentials::instance(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(1u, std::set<AWSCredentials*>(seen.begin(), seen.end()).size());
  EXPECT_EQ("K", seen[0]->keys().accessKeyId);
}

}  // namespace
