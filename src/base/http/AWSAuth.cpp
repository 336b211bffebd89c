/*
 * Signs HTTP requests with AWS Signature Version 4 and decides which redirects a signed request
 * may follow. AWSAuth::sign refreshes the credentials, then signV4Request hands their keys and the
 * current time to signV4RequestAt, which sets the signed headers, builds the canonical text from
 * them and stores the signature in Authorization. The time comes from now(), which a function
 * given to setClock replaces.
 */
#include "base/http/AWSAuth.h"

#include <openssl/evp.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/http/AWSCredentials.h"
#include "base/http/TextHelpers.h"

namespace aws {

const char* const kStoreDomain = "s3.amazonaws.com";

namespace {

std::atomic<time_t (*)()> g_clock{nullptr};

// HMAC-SHA256 of data under key (32 raw bytes).
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &n))
    throw std::runtime_error("AWSAuth: HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string signingKey(const std::string& secret, const std::string& date, const std::string& region,
                       const std::string& service) {
  // Works from the inside out: day, region, service, then the fixed ending, each raw HMAC being
  // the key of the next. The result therefore signs only for that one scope.
  return hmac(hmac(hmac(hmac("AWS4" + secret, date), region), service), "aws4_request");
}

std::string hexOf(const std::string& raw) {
  return hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

}  // namespace

bool isStoreHost(const std::string& host) {
  const std::string h = toLower(host);
  const std::string tail = ".amazonaws.com";
  // The size test comes first because the subtraction would wrap for a shorter host. The leading
  // dot of tail turns away a name such as myamazonaws.com.
  if (h.size() <= tail.size() || h.compare(h.size() - tail.size(), tail.size(), tail) != 0) return false;
  // One label of the endpoint names the store: "s3", or "s3-REGION" in
  // the older form.
  for (const std::string& label : splitAtChar(h.substr(0, h.size() - tail.size()), '.'))
    if (label == "s3" || label.compare(0, 3, "s3-") == 0) return true;
  return false;
}

time_t now() {
  // Loaded once, so a setClock(nullptr) between the test and the call cannot lead to calling null.
  time_t (*clock)() = g_clock.load();
  return clock ? clock() : time(nullptr);
}

void setClock(time_t (*clock)()) { g_clock.store(clock); }

std::string hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::string sha256Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr))
    throw std::runtime_error("AWSAuth: SHA-256 failed");
  return hex(out, n);
}

std::string signingKeyHex(const std::string& secret, const std::string& date, const std::string& region,
                          const std::string& service) {
  return hexOf(signingKey(secret, date, region, service));
}

}  // namespace aws

void signV4RequestAt(HTTPRequest& request, const std::string& service, const aws::Keys& keys, time_t t) {
  struct tm utc;
  gmtime_r(&t, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  // The day is cut from the same stamp, so the scope and X-Amz-Date agree even around midnight.
  const std::string time = stamp, date = time.substr(0, 8);
  const std::string payload = aws::sha256Hex(request.body);

  // These headers must be in place before the canonical list is gathered below, which picks them
  // up by name.
  request.headers["X-Amz-Date"] = time;
  request.headers["X-Amz-Content-SHA256"] = payload;
  request.headers["Host"] = request.host;
  if (!keys.sessionToken.empty()) request.headers["X-Amz-Security-Token"] = keys.sessionToken;
  request.method = toUpper(request.method);

  // Lower-cased names in byte order; of two headers with one lower-cased
  // name the later in the map's order gives the value.
  std::map<std::string, std::string> canonical;
  // Other headers stay unsigned, among them an Authorization left by an earlier signing, which is
  // simply replaced at the end.
  for (const auto& h : request.headers) {
    const std::string name = toLower(h.first);
    if (name == "host" || name == "content-type" || name.compare(0, 6, "x-amz-") == 0)
      canonical[name] = trimBlanks(h.second);
  }
  std::string lines, signedHeaders;
  for (const auto& h : canonical) {
    lines += h.first + ":" + h.second + "\n";
    signedHeaders += (signedHeaders.empty() ? "" : ";") + h.first;
  }
  // Each header line already ends in a newline, so the extra one makes the blank line the format
  // requires. Path and query go in as they stand, so the caller must have them encoded, and the
  // query sorted, beforehand.
  const std::string canonicalRequest = request.method + "\n" + request.path + "\n" + request.query + "\n" + lines +
                                       "\n" + signedHeaders + "\n" + payload;
  const std::string scope = date + "/" + keys.region + "/" + service + "/aws4_request";
  const std::string toSign = "AWS4-HMAC-SHA256\n" + time + "\n" + scope + "\n" + aws::sha256Hex(canonicalRequest);
  const std::string signature =
      aws::hexOf(aws::hmac(aws::signingKey(keys.secretAccessKey, date, keys.region, service), toSign));
  request.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=" + keys.accessKeyId + "/" + scope +
                                     ", SignedHeaders=" + signedHeaders + ", Signature=" + signature;
}

void signV4Request(HTTPRequest& request, const std::string& service, AWSCredentials& credentials) {
  signV4RequestAt(request, service, credentials.keys(), aws::now());
}

void AWSAuth::sign(HTTPRequest& request) {
  // Must precede signing, which reads the keys right after.
  credentials_.refresh();
  signV4Request(request, service_, credentials_);
}

// The scheme is compared exactly, so it must be in lower case, while the host may have any case.
// On acceptance why is left untouched.
bool AWSAuth::acceptRedirect(const HTTPRequest& next, std::string& why) {
  if (next.scheme == "https" && aws::isStoreHost(next.host)) return true;
  why = "Refused redirect of a signed request to " + next.redactedUrl() +
        ": only https to the object store's own hosts is followed\n";
  return false;
}
