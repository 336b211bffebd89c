#include "readdata/io/S3File.h"

#include <cerrno>
#include <cctype>

#include "base/http/AWSCredentials.h"

bool S3File::splitUrl(const std::string& url, std::string& bucket, std::string& key) {
  std::string scheme, port, user, password, query;
  parseUrl(url, scheme, bucket, port, user, password, key, query);
  if (scheme != "s3" || bucket.empty() || key.empty() || !port.empty() || !user.empty() || !password.empty() ||
      !query.empty() || url.find('?') != std::string::npos || url.find('#') != std::string::npos)
    return false;
  // The bucket becomes part of a host name.
  for (char c : bucket)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  return true;
}

std::string S3File::encodeKey(const std::string& key) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : key) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += char(c);
    } else {
      // A percent sign is encoded too, so the key must come in unencoded. A plus sign, 0x2B, takes
      // digits 2 and 11 and becomes %2B.
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

S3File::S3File(const std::string& url, const char* mode)
    : HTTPFile(defaultHTTPClient(), signer_), signer_(AWSCredentials::instance(), "s3") {
  if (mode && mode[0] == 'w') {
    errno = errorCode_ = EROFS;
    return;
  }
  std::string bucket, key;
  if (!splitUrl(url, bucket, key)) {
    errno = errorCode_ = ENOENT;
    return;
  }
  request_.method = "GET";
  request_.scheme = "https";
  request_.host = bucket + "." + aws::kStoreDomain;
  request_.path = encodeKey(key);
  request_.headers["Connection"] = "close";
  probe();
}

// The base gets the copy's own signer, not that of the source handle, which may be destroyed
// first.
S3File::S3File(const S3File& from) : HTTPFile(from, signer_), signer_(AWSCredentials::instance(), "s3") {}

std::unique_ptr<IOHandle> S3File::dup() { return std::unique_ptr<IOHandle>(new S3File(*this)); }
