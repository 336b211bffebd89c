#include "readdata/io/HTTPFile.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int kTries = 3;

bool parseInt64(const std::string& text, int64_t& v) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const long long n = strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  v = n;
  return true;
}

}  // namespace

int64_t HTTPFile::parseHttpDate(const std::string& text) {
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S %Z", "%A, %d-%b-%y %H:%M:%S %Z", "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    const char* end = strptime(text.c_str(), form, &tm);
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return -1;
}

HTTPFile::HTTPFile(const std::string& url, const char* mode, HTTPClient& client, HTTPAuth& auth)
    : HTTPFile(client, auth) {
  if (mode && mode[0] == 'w') {
    errno = errorCode_ = EROFS;
    return;
  }
  request_.setUrl(url);
  probe();
}

HTTPFile::HTTPFile(HTTPClient& client, HTTPAuth& auth)
    : BufferIOHandle(false, kMinBuffer), client_(client), auth_(auth) {}

HTTPFile::HTTPFile(const HTTPFile& from, HTTPAuth& auth)
    : BufferIOHandle(false, kMinBuffer, true),
      request_(from.request_),
      client_(from.client_),
      auth_(auth),
      objectSize_(from.objectSize_),
      mtime_(from.mtime_) {}

void HTTPFile::probe() {
  const std::string method = request_.method;
  request_.method = "HEAD";
  request_.headers.erase("Range");
  HTTPResponse response;
  bool ok = false;
  for (int t = 0; t < kTries && !ok; ++t) {
    response = HTTPResponse();
    ok = client_.request(request_, response, auth_) && response.status == 200;
  }
  if (!ok) request_.dump(response);
  request_.method = method;
  if (!ok) {
    errno = errorCode_ = response.status == 404 ? ENOENT : response.status == 403 ? EACCES : EIO;
    return;
  }
  const auto length = response.headers.find("content-length");
  if (length == response.headers.end() || !parseInt64(length->second, objectSize_)) {
    // Taking the object as empty would silently lose the input.
    fprintf(stderr, "HTTPFile: %s: the server gives no size for the object\n", request_.redactedUrl().c_str());
    errno = errorCode_ = EIO;
    return;
  }
  const auto modified = response.headers.find("last-modified");
  if (modified != response.headers.end()) mtime_ = parseHttpDate(modified->second);
}

int HTTPFile::fill() {
  cursor_ = buffer_.get();
  left_ = 0;
  const int64_t end = std::min<int64_t>(objectSize_, offset_ + static_cast<int64_t>(size_));
  if (offset_ >= end) return 0;
  const int64_t want = end - offset_;
  char range[64];
  snprintf(range, sizeof range, "bytes=%" PRId64 "-%" PRId64, offset_, end - 1);
  request_.headers["Range"] = range;
  HTTPResponse response;
  for (int t = 0; t < kTries; ++t) {
    response = HTTPResponse();
    if (!client_.request(request_, response, auth_)) continue;
    const std::string& body = response.body;
    if (response.status == 206) {
      // The answer must be the range asked for, whole.
      const auto cr = response.headers.find("content-range");
      char expected[96];
      snprintf(expected, sizeof expected, "bytes %" PRId64 "-%" PRId64 "/", offset_, end - 1);
      if (cr == response.headers.end() || cr->second.compare(0, strlen(expected), expected) != 0 ||
          static_cast<int64_t>(body.size()) != want)
        continue;
    } else if (response.status == 200) {
      // The whole object: usable only from its start.
      if (offset_ != 0 || static_cast<int64_t>(body.size()) != objectSize_) continue;
    } else {
      continue;
    }
    memcpy(buffer_.get(), body.data(), static_cast<size_t>(want));
    left_ = want;
    offset_ += want;
    return 0;
  }
  request_.dump(response);
  errorCode_ = EIO;
  return -1;
}

std::unique_ptr<IOHandle> HTTPFile::dup() { return std::unique_ptr<IOHandle>(new HTTPFile(*this, auth_)); }

std::unique_ptr<IOHandle> HTTPFile::open(const char* path, const char* mode) { return openIOHandle(path, mode); }

int HTTPFile::close() { return errorCode_ != 0 ? -1 : 0; }

int HTTPFile::setbuf(size_t size) { return BufferIOHandle::setbuf(size == 0 ? 0 : std::max(size, kMinBuffer)); }

int64_t HTTPFile::seek(int64_t offset, int whence) {
  if (whence == SEEK_CUR && offset == 0) return tell();
  int64_t target = offset;
  if (whence == SEEK_CUR) target = offset + tell();
  if (whence == SEEK_END) target = offset + objectSize_;
  if (target < 0 || target > objectSize_) {
    errorCode_ = EINVAL;
    return -1;
  }
  reposition(target);
  return target;
}

int HTTPFile::flush() {
  errorCode_ = EBADF;
  return -1;
}
