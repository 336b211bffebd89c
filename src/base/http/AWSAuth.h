#ifndef DRIVER_BASE_HTTP_AWSAUTH_H
#define DRIVER_BASE_HTTP_AWSAUTH_H

// AWS Signature Version 4, header form ("AWS4-HMAC-SHA256"), for requests
// to the object store.
//
// The canonical request signs the method, the path and query exactly as
// stored (callers percent-encode keys before), the headers "host",
// "content-type" and "x-amz-*" (names lower-cased, values trimmed of outer
// blanks), and the SHA-256 of the body:
//
//   GET\n/\nmax-keys=2&prefix=J\nhost:examplebucket.s3.amazonaws.com\n
//   x-amz-content-sha256:e3b0...b855\nx-amz-date:20130524T000000Z\n\n
//   host;x-amz-content-sha256;x-amz-date\ne3b0...b855
//
// The signing key chains HMAC-SHA256 over the date, region, service and
// "aws4_request", starting from "AWS4" + secret. Secrets never leave this
// file except inside the Authorization header.
//
// Thread-safety: signing works on the caller's request; the clock and the
// credentials are safe to share.

#include <cstdint>
#include <ctime>
#include <string>

#include "base/http/HTTPClient.h"

class AWSCredentials;

namespace aws {

// The domain of the object store's virtual-hosted endpoints.
extern const char* const kStoreDomain;  // "s3.amazonaws.com"

// Whether host is one of the object store's own endpoints (the global one,
// a regional one, or a bucket under either): where a signed request may go.
bool isStoreHost(const std::string& host);

// Seconds since the epoch, UTC; tests may replace the clock (null restores
// the system's).
time_t now();
void setClock(time_t (*clock)());

// What one signature uses, copied from the credentials at once.
struct Keys {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty: none
  std::string region;
};

// Lower-case hexadecimal of bytes.
std::string hex(const unsigned char* bytes, size_t n);
std::string sha256Hex(const std::string& data);
// The signing key for a secret, a date (YYYYMMDD), a region and a service,
// in lower-case hexadecimal.
std::string signingKeyHex(const std::string& secret, const std::string& date, const std::string& region,
                          const std::string& service);

}  // namespace aws

// Completes request in place as of time t: upper-cases the method and sets
// X-Amz-Date, X-Amz-Content-SHA256, Host (without port), X-Amz-Security-Token
// (only with a token) and Authorization, each replacing an earlier value.
void signV4RequestAt(HTTPRequest& request, const std::string& service, const aws::Keys& keys, time_t t);
// The same now, with the credentials' current keys and region.
void signV4Request(HTTPRequest& request, const std::string& service, AWSCredentials& credentials);

// Signs every request of one object-store handle. Redirects are followed
// only over https to the store's own hosts: a signed request, with its
// security token, goes nowhere else.
class AWSAuth final : public HTTPAuth {
 public:
  // credentials must outlive the authenticator.
  AWSAuth(AWSCredentials& credentials, const std::string& service) : credentials_(credentials), service_(service) {}
  // Refreshes the credentials (a failed refresh signs with the keys held),
  // then signs.
  void sign(HTTPRequest& request) override;
  bool acceptRedirect(const HTTPRequest& next, std::string& why) override;

 private:
  AWSCredentials& credentials_;
  std::string service_;
};

#endif
