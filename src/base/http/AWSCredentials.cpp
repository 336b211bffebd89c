/*
 * Gathers the object-store keys from INI files, the environment and an HTTP metadata service, and
 * renews them on request. The constructor tries the sources in turn and leaves two marks: source_,
 * where a refresh looks, and sourceTime_, a file's modification time or the keys' expiry,
 * depending on source_. refresh() gives both back to the loaders the constructor used, whose
 * results 1, 0 and -1 mean still current, newly read and failed. After construction the keys
 * change only under mutex_.
 */
#include "base/http/AWSCredentials.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/http/TextHelpers.h"

namespace {

const char kDefaultMetadataAddress[] = "169.254.169.254:80";
// A GET here returns the role's name; the name is then appended directly, so the final slash has
// to stay.
const char kCredentialsPath[] = "/latest/meta-data/iam/security-credentials/";
const char kZonePath[] = "/latest/meta-data/placement/availability-zone";
constexpr int64_t kRecheckSeconds = 300;

std::atomic<AWSCredentials*> g_instance{nullptr};
std::mutex g_publishMutex;

const char* env(const char* name) { return getenv(name); }

// An absent key reads as empty, so a re-read section without a session token clears the one held
// before.
std::string value(const std::map<std::string, std::string>& m, const char* key) {
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::string trimSpace(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// A role name is one token: letters, digits and "+=,.@_-".
bool isRoleName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && !strchr("+=,.@_-", c)) return false;
  return true;
}

// An expiry in ISO 8601 form ("2026-12-13T06:00:00Z", as the service
// writes it) or in the compact form "20261213T060000Z"; -1 otherwise.
int64_t parseExpiry(const std::string& text) {
  // strptime sets only the fields it parses, hence the zeroed tm, and the whole text must match:
  // "1970-01-01T00:01:00Z" gives 60, while a fraction of a second gives -1.
  for (const char* form : {"%Y-%m-%dT%H:%M:%SZ", "%Y%m%dT%H%M%SZ"}) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    const char* end = strptime(text.c_str(), form, &tm);
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return -1;
}

// One GET on the metadata service, never through a proxy and with a short
// connect time-out: off the cloud nothing answers there.
bool metadataGet(HTTPClient& client, const std::string& path, std::string& body) {
  HTTPRequest request;
  request.method = "GET";
  request.scheme = "http";
  const std::string address = metadataServiceAddress();
  const size_t colon = address.rfind(':');
  request.host = colon == std::string::npos ? address : address.substr(0, colon);
  request.port = colon == std::string::npos ? "80" : address.substr(colon + 1);
  request.path = path;
  request.noProxy = 1;
  HTTPResponse response;
  HTTPAuth plain;
  if (!client.request(request, response, plain) || response.status != 200) return false;
  body = response.body;
  return true;
}

HTTPClientSettings metadataSettings() {
  HTTPClientSettings s;
  s.connectTimeoutMs = 1000;
  s.ioTimeoutMs = 5000;
  return s;
}

}  // namespace

std::string metadataServiceAddress() {
  const char* v = env("KELMARON_AWS_METADATA");
  return v && *v ? std::string(v) : std::string(kDefaultMetadataAddress);
}

int loadIniSection(const std::string& path, const std::string& section, std::map<std::string, std::string>& out,
                   int64_t* mtime) {
  if (mtime) {
    // The wait counts from the recorded modification time: with *mtime 1000, calls up to 1300
    // return 1, and from 1301 on the file is examined.
    if (aws::now() <= *mtime + kRecheckSeconds) return 1;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    if (int64_t(st.st_mtime) <= *mtime) return 1;
    *mtime = int64_t(st.st_mtime);
  }
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return -1;
  char buf[1024];
  bool inside = false;
  while (fgets(buf, sizeof buf, f)) {
    std::string line(buf);
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trimSpace(line);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      inside = trimSpace(line.substr(1, line.size() - 2)) == section;
      continue;
    }
    // Lines of other sections are skipped before the check for "=", so a malformed line there does
    // no harm. An absent section gives 0 with nothing added to out.
    if (!inside) continue;
    // Only the first "=" separates, so a value may hold more of them: "k = ab==" stores "ab==".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      fclose(f);
      return -1;
    }
    std::string key = line.substr(0, eq);
    while (!key.empty() && isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    size_t v = eq + 1;
    while (v < line.size() && isspace(static_cast<unsigned char>(line[v]))) ++v;
    out[key] = line.substr(v);
  }
  fclose(f);
  return 0;
}

int fetchInstanceCredentials(std::map<std::string, std::string>& out, int64_t* sourceTime) {
  // With *sourceTime 10000 the last call answered without asking is at 9700; at 9701 the sum
  // reaches 10000 and new keys are fetched. A time of 0 asks at once.
  if (aws::now() + 299 < *sourceTime) return 1;
  HTTPClient client(metadataSettings());
  std::string role, document;
  if (!metadataGet(client, kCredentialsPath, role)) return -1;
  role = trimSpace(role);
  if (!isRoleName(role)) return -1;
  if (!metadataGet(client, std::string(kCredentialsPath) + role, document)) return -1;
  const nlohmann::json json = nlohmann::json::parse(document, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return -1;
  // The fields reach out before "Code" is looked at, so out is meaningful only when the result is
  // 0.
  for (const auto& item : json.items())
    if (item.value().is_string()) out[item.key()] = item.value().get<std::string>();
  if (value(out, "Code") != "Success") return -1;
  const std::string expiry = value(out, "Expiration");
  if (!expiry.empty()) {
    const int64_t t = parseExpiry(expiry);
    if (t >= 0) *sourceTime = t;
  }
  return 0;
}

AWSCredentials& AWSCredentials::instance() {
  // Acquire pairs with the release store below: whoever sees the pointer also sees the finished
  // object.
  if (AWSCredentials* c = g_instance.load(std::memory_order_acquire)) return *c;
  // Loading reads files and may ask the network: done unlocked; the first
  // to finish publishes, the others drop theirs.
  std::unique_ptr<AWSCredentials> mine(new AWSCredentials(kAllSources, nullptr));
  std::lock_guard<std::mutex> lock(g_publishMutex);
  // Another thread may have published while this one was loading. Its object wins, and mine is
  // deleted on return, after the lock is released.
  if (AWSCredentials* c = g_instance.load(std::memory_order_acquire)) return *c;
  g_instance.store(mine.get(), std::memory_order_release);
  return *mine.release();
}

AWSCredentials::AWSCredentials(uint32_t sources, const char* profile) : sources_(sources) {
  const bool useEnv = sources & kEnvironment, useFiles = sources & kSharedFiles, useMetadata = sources & kMetadata;
  const char* named = profile ? profile : useEnv ? env("AWS_PROFILE") : nullptr;
  if (named) {
    profile_ = named;
    // For the name "dev" the configuration file's section is "profile dev", but the credentials
    // file's is plain "dev".
    configSection_ = "profile " + profile_;
  } else {
    profile_ = configSection_ = "default";
  }

  bool haveHome = false;
  std::string home;
  if (useEnv && env("HOME")) {
    home = env("HOME");
    haveHome = true;
  } else if (const struct passwd* pw = getpwuid(geteuid())) {
    if (pw->pw_dir) {
      home = pw->pw_dir;
      haveHome = true;
    }
  }

  if (useFiles) {
    std::map<std::string, std::string> config;
    const char* path = useEnv ? env("AWS_CONFIG_FILE") : nullptr;
    // A file named by a variable has to load, or the constructor throws; one at the usual place
    // may be missing.
    if (path) {
      configPath_ = path;
      if (loadIniSection(configPath_, configSection_, config, nullptr) < 0)
        throw std::runtime_error("Failed to load from AWS_CONFIG_FILE " + configPath_);
    } else if (haveHome) {
      configPath_ = home + "/.aws/config";
      if (loadIniSection(configPath_, configSection_, config, nullptr) < 0) configPath_.clear();
    }
    if (!config.empty()) {
      keys_.accessKeyId = value(config, "aws_access_key_id");
      keys_.secretAccessKey = value(config, "aws_secret_access_key");
      keys_.sessionToken = value(config, "aws_session_token");
      keys_.region = value(config, "region");
    }

    std::map<std::string, std::string> credentials;
    path = useEnv ? env("AWS_SHARED_CREDENTIALS_FILE") : nullptr;
    if (path) {
      // sourceTime_ is still 0 here, so the file is read now and its modification time kept for
      // refresh() to compare with.
      if (loadIniSection(path, profile_, credentials, &sourceTime_) < 0)
        throw std::runtime_error(std::string("Failed to load from AWS_SHARED_CREDENTIALS_FILE ") + path);
      source_ = path;
    } else if (haveHome) {
      const std::string p = home + "/.aws/credentials";
      if (loadIniSection(p, profile_, credentials, &sourceTime_) >= 0) source_ = p;
    }
    if (!credentials.empty()) {
      // The three values are replaced as one set, even by empty ones, so a token from the
      // configuration file never goes with keys from this file. The region stays.
      keys_.accessKeyId = value(credentials, "aws_access_key_id");
      keys_.secretAccessKey = value(credentials, "aws_secret_access_key");
      keys_.sessionToken = value(credentials, "aws_session_token");
    }
  }

  // Keys from the environment are final: nothing replaces them later.
  bool fromEnvironment = false;
  // One variable alone is an error; completing it from a file could pair an id with another key's
  // secret.
  if (useEnv && (env("AWS_ACCESS_KEY_ID") || env("AWS_SECRET_ACCESS_KEY"))) {
    if (!env("AWS_ACCESS_KEY_ID") || !env("AWS_SECRET_ACCESS_KEY"))
      throw std::runtime_error(
          "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set");
    keys_.accessKeyId = env("AWS_ACCESS_KEY_ID");
    keys_.secretAccessKey = env("AWS_SECRET_ACCESS_KEY");
    keys_.sessionToken = env("AWS_SESSION_TOKEN") ? env("AWS_SESSION_TOKEN") : "";
    source_.clear();
    fromEnvironment = true;
  }

  // The metadata service is the last resort: off the cloud asking it only
  // costs time.
  if (useMetadata && !fromEnvironment && source_.empty() && keys_.accessKeyId.empty() &&
      keys_.secretAccessKey.empty()) {
    std::map<std::string, std::string> document;
    if (fetchInstanceCredentials(document, &sourceTime_) == 0) {
      source_ = ".";
      keys_.accessKeyId = value(document, "AccessKeyId");
      keys_.secretAccessKey = value(document, "SecretAccessKey");
      keys_.sessionToken = value(document, "Token");
    }
  }

  if (keys_.accessKeyId.empty() || keys_.secretAccessKey.empty())
    throw std::runtime_error("No aws credential configured");

  if (useEnv && env("AWS_DEFAULT_REGION")) keys_.region = env("AWS_DEFAULT_REGION");
  if (keys_.region.empty() && useMetadata && source_ == ".") {
    HTTPClient client(metadataSettings());
    std::string zone;
    if (metadataGet(client, kZonePath, zone)) {
      // "eu-west-1a" becomes "eu-west-1"; a text without a digit shrinks to nothing, and the fixed
      // default below applies.
      zone = trimSpace(zone);
      while (!zone.empty() && !isdigit(static_cast<unsigned char>(zone.back()))) zone.pop_back();
      keys_.region = zone;
    }
  }
  if (keys_.region.empty()) keys_.region = "us-east-1";
}

int AWSCredentials::refresh() {
  // Held through the file or network read, so keys() waits for a running refresh, and a second
  // refresh starts from the new sourceTime_.
  std::lock_guard<std::mutex> lock(mutex_);
  if (source_.empty()) return 1;
  std::map<std::string, std::string> fresh;
  const bool metadata = source_ == ".";
  const int r = metadata ? fetchInstanceCredentials(fresh, &sourceTime_)
                         : loadIniSection(source_, profile_, fresh, &sourceTime_);
  // A failed loader may have filled part of fresh, but keys_ is assigned only after both early
  // returns, so the old keys stay whole.
  if (r < 0) return 0;
  if (r > 0) return 1;
  // The region is not renewed; it stays as the constructor set it.
  keys_.accessKeyId = value(fresh, metadata ? "AccessKeyId" : "aws_access_key_id");
  keys_.secretAccessKey = value(fresh, metadata ? "SecretAccessKey" : "aws_secret_access_key");
  keys_.sessionToken = value(fresh, metadata ? "Token" : "aws_session_token");
  return 1;
}

aws::Keys AWSCredentials::keys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_;
}

std::string AWSCredentials::credentialSource() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return source_;
}
