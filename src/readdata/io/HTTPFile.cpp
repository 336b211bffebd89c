/*
 * Presents a remote object as a seekable, read-only buffered file. probe() learns the size with a
 * HEAD request; fill() then fetches one buffer's worth at offset_ with a ranged GET and checks
 * that the answer is exactly that range. Both send the shared request_, so probe() puts its method
 * back afterwards. A failure in probe() is printed and left in errorCode_ and errno, while fill()
 * records EIO and throws. Seeking only moves the position, and the next fill() sends the request.
 */
#include "readdata/io/HTTPFile.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "base/ErrorFormat.h"

namespace {

// A failed request is tried once more, never more: a server that stops
// sending must not hold the run for long.
constexpr int kTries = 2;

bool parseInt64(const std::string& text, int64_t& v) {
  // strtoll alone would take "-5", " 12" or "12abc"; only plain digits pass here. On failure v
  // keeps its value, as with 99999999999999999999, which overflows.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const long long n = strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  v = n;
  return true;
}

// What went wrong with a request that failed its last try, for messages:
// never the body, which may be anything.
std::string whatFailed(const HTTPResponse& response, int timeoutMs) {
  // A stall is named first, even when a status had already arrived. A timeoutMs of 1500 prints as
  // "1.5 s".
  if (response.stalled) {
    char text[128];
    snprintf(text, sizeof text, "the server stopped sending (nothing for %g s; KELMARON_REMOTE_TIMEOUT allows longer)",
             timeoutMs / 1000.0);
    return text;
  }
  if (response.answered)
    return "the server answered " + std::to_string(response.status) + " " + response.reason;
  std::string why = response.reason.empty() ? std::string("no answer") : response.reason;
  // The client's own failure text (never the server's bytes) says why.
  if (!response.answered && !response.body.empty()) {
    std::string detail = response.body.substr(0, response.body.find('\n'));
    if (!detail.empty()) why += ": " + detail;
  }
  return why;
}

}  // namespace

int64_t HTTPFile::parseHttpDate(const std::string& text) {
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S %Z", "%A, %d-%b-%y %H:%M:%S %Z", "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    struct tm tm;
    // Cleared for each form, since strptime leaves alone what the form does not name and a failed
    // form may have filled some fields.
    memset(&tm, 0, sizeof tm);
    const char* end = strptime(text.c_str(), form, &tm);
    // The whole text must match the form. timegm reads the fields as UTC, so "Thu, 01 Jan 1970
    // 00:01:00 GMT" gives 60.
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

// Size and time are copied, so a duplicate sends no HEAD request; an error recorded in from is not
// carried over.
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
  if (!ok) {
    if (response.stalled) client_.noteStalled(request_);
    fprintf(stderr, "HTTPFile: HEAD %s: %s\n", request_.redactedUrl().c_str(),
            whatFailed(response, client_.settings().ioTimeoutMs).c_str());
  }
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
  // A missing or unreadable date is no failure; mtime_ is then -1.
  if (modified != response.headers.end()) mtime_ = parseHttpDate(modified->second);
}

int HTTPFile::fill() {
  cursor_ = buffer_.get();
  // Emptied first, so that neither the end of the object nor a throw leaves stale bytes to be
  // read.
  left_ = 0;
  const int64_t end = std::min<int64_t>(objectSize_, offset_ + static_cast<int64_t>(size_));
  if (offset_ >= end) return 0;
  const int64_t want = end - offset_;
  char range[64];
  // HTTP ranges include their last byte, hence end - 1. With an object of 2500000 bytes, size_
  // 1048576 and offset_ 2097152, end is 2500000, want is 402848 and the range is
  // bytes=2097152-2499999.
  snprintf(range, sizeof range, "bytes=%" PRId64 "-%" PRId64, offset_, end - 1);
  request_.headers["Range"] = range;
  // A server that ignores the range sends the whole object: it is not read.
  request_.maxBody = static_cast<uint64_t>(objectSize_ == want && offset_ == 0 ? objectSize_ : want);
  HTTPResponse response;
  bool rangeIgnored = false;
  for (int t = 0; t < kTries && !rangeIgnored; ++t) {
    response = HTTPResponse();
    const bool read = client_.request(request_, response, auth_);
    // A 200 carries the object from its start, so it can serve only a fill at offset 0 whose limit
    // the whole object fits: a 500-byte object answered with 500 bytes passes. Any other 200 with
    // a body too large or of the wrong size ends the loop without another try.
    rangeIgnored = response.status == 200 && (offset_ != 0 || response.bodyTooLarge ||
                                              (read && static_cast<int64_t>(response.body.size()) != objectSize_));
    if (!read) continue;
    const std::string& body = response.body;
    if (response.status == 206) {
      // The answer must be the range asked for, whole.
      const auto cr = response.headers.find("content-range");
      char expected[96];
      snprintf(expected, sizeof expected, "bytes %" PRId64 "-%" PRId64 "/", offset_, end - 1);
      if (cr == response.headers.end() || cr->second.compare(0, strlen(expected), expected) != 0 ||
          static_cast<int64_t>(body.size()) != want)
        continue;
    } else if (response.status != 200 || rangeIgnored) {
      continue;
    }
    memcpy(buffer_.get(), body.data(), static_cast<size_t>(want));
    left_ = want;
    // offset_ is where the next request starts, not where the reader stands, which is left_ bytes
    // earlier.
    offset_ += want;
    return 0;
  }
  errorCode_ = EIO;
  if (response.stalled) client_.noteStalled(request_);
  // The readers above would take a failed read for a cut or damaged file;
  // what happened is said here instead.
  if (rangeIgnored)
    throw std::runtime_error(
        formatError("the server does not support range requests: %s\n", request_.redactedUrl().c_str()));
  if (response.status == 206 || (response.status == 200 && !response.stalled))
    throw std::runtime_error(formatError("the server's answer to %s is not that range: %s\n", range,
                                         request_.redactedUrl().c_str()));
  throw std::runtime_error(formatError("Failed to read %s: %s\n", request_.redactedUrl().c_str(),
                                       whatFailed(response, client_.settings().ioTimeoutMs).c_str()));
}

std::unique_ptr<IOHandle> HTTPFile::dup() { return std::unique_ptr<IOHandle>(new HTTPFile(*this, auth_)); }

std::unique_ptr<IOHandle> HTTPFile::open(const char* path, const char* mode) { return openIOHandle(path, mode); }

int HTTPFile::close() { return errorCode_ != 0 ? -1 : 0; }

// Sizes below 1 MiB are raised, so setbuf(65536) asks for 1048576; 0 goes to the base unchanged.
int HTTPFile::setbuf(size_t size) { return BufferIOHandle::setbuf(size == 0 ? 0 : std::max(size, kMinBuffer)); }

int64_t HTTPFile::seek(int64_t offset, int whence) {
  if (whence == SEEK_CUR && offset == 0) return tell();
  int64_t target = offset;
  if (whence == SEEK_CUR) target = offset + tell();
  if (whence == SEEK_END) target = offset + objectSize_;
  // The end itself is a valid target, where fill() returns 0. In an object of 500 bytes, SEEK_END
  // with -100 gives 400, while SEEK_END with 1 is refused and the position stays.
  if (target < 0 || target > objectSize_) {
    errorCode_ = EINVAL;
    return -1;
  }
  reposition(target);
  return target;
}

int HTTPFile::flush() {
  // A reading handle has nothing to hand down, so the call is refused, and the code recorded makes
  // a later close() return -1.
  errorCode_ = EBADF;
  return -1;
}
