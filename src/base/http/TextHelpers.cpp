#include "base/http/TextHelpers.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cctype>
#include <climits>
#include <memory>

namespace {

struct BioChainFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioChain = std::unique_ptr<BIO, BioChainFree>;

}  // namespace

std::string base64Encode(const void* bytes, uint32_t length, bool noLineBreaks) {
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* sink = BIO_new(BIO_s_mem());
  if (!b64 || !sink) {
    BIO_free(b64);
    BIO_free(sink);
    return std::string();
  }
  BioChain chain(BIO_push(b64, sink));
  if (noLineBreaks) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  const char* p = static_cast<const char*>(bytes);
  uint32_t left = length;
  while (left > 0) {
    const int piece = static_cast<int>(left > (1u << 30) ? (1u << 30) : left);
    const int n = BIO_write(b64, p, piece);
    if (n <= 0) return std::string();
    p += n;
    left -= static_cast<uint32_t>(n);
  }
  if (BIO_flush(b64) != 1) return std::string();
  char* data = nullptr;
  const long size = BIO_get_mem_data(sink, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

int base64Decode(const std::string& text, std::vector<uint8_t>& out) {
  out.resize(text.size());
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return 0;
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!b64 || !source) {
    BIO_free(b64);
    BIO_free(source);
    return 0;
  }
  BioChain chain(BIO_push(b64, source));
  if (text.find('\n') == std::string::npos) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  // The filter hands out what it has decoded in pieces; collect them all.
  int total = 0;
  while (static_cast<size_t>(total) < out.size()) {
    const int n = BIO_read(b64, out.data() + total, static_cast<int>(out.size()) - total);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

std::vector<std::string> splitAtChar(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find(separator, at);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(at));
      return pieces;
    }
    pieces.push_back(text.substr(at, end - at));
    at = end + 1;
  }
}

std::string joinStrings(const std::vector<std::string>& pieces, char separator) {
  std::string out;
  for (const std::string& p : pieces) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

std::string toLower(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string toUpper(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string trimBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}
