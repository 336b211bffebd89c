#include "readdata/io/ModelFile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"
#include "base/ResourceFailure.h"
#include "base/http/TextHelpers.h"
#include "readdata/io/IOHandle.h"

// The built-in pair (generated from keys/*.der).
extern const unsigned char kBuiltinModelCert[];
extern const unsigned long kBuiltinModelCert_size;
extern const unsigned char kBuiltinModelKey[];
extern const unsigned long kBuiltinModelKey_size;

namespace {

constexpr uint64_t kDefaultMaxBytes = uint64_t(2) << 30;
constexpr size_t kWindow = 4096;
constexpr size_t kLinePiece = 4095;
constexpr int kIvLength = 16;

void printError(const char* message) { std::fputs(message, stderr); }

// The size cap of documents and bodies; false (message printed) when the
// setting is not a positive whole number.
bool maxModelBytes(uint64_t& limit) {
  const char* setting = std::getenv("KELMARON_MODEL_MAX_BYTES");
  limit = kDefaultMaxBytes;
  if (!setting || !*setting) return true;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(setting, &end, 10);
  if (errno || *end || v == 0 || setting[0] == '-') {
    std::fprintf(stderr, errorText("KELMARON_MODEL_MAX_BYTES must be a positive whole number of bytes, not %s\n"),
                 setting);
    return false;
  }
  limit = v;
  return true;
}

// The DER bytes of the key half named by setting, or the built-in half when
// the setting is unset. False (message printed) when the named file cannot be
// read.
bool keyBytes(const char* setting, const unsigned char* builtin, unsigned long builtinSize,
              std::vector<unsigned char>& bytes, const char*& file) {
  file = std::getenv(setting);
  if (!file || !*file) {
    file = nullptr;
    bytes.assign(builtin, builtin + builtinSize);
    return true;
  }
  FILE* f = std::fopen(file, "rb");
  if (!f) {
    refuseFileLimit(file, errno);
    std::fprintf(stderr, errorText("%s names %s, which cannot be read: %s\n"), setting, file, std::strerror(errno));
    return false;
  }
  bytes.clear();
  unsigned char buf[kWindow];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() < (1u << 20)) bytes.insert(bytes.end(), buf, buf + n);
  bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) {
    std::fprintf(stderr, errorText("%s names %s, which cannot be read: %s\n"), setting, file, std::strerror(EIO));
    return false;
  }
  return true;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// The public key of the certificate in use; null with a message printed.
PkeyPtr sealingKey() {
  std::vector<unsigned char> der;
  const char* file;
  if (!keyBytes("KELMARON_MODEL_CERT", kBuiltinModelCert, kBuiltinModelCert_size, der, file)) return nullptr;
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* key = cert ? X509_get_pubkey(cert) : nullptr;
  X509_free(cert);
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    if (file)
      std::fprintf(stderr, errorText("%s names %s, which is not a DER certificate of an RSA key\n"),
                   "KELMARON_MODEL_CERT", file);
    else
      printError(errorText("Failed to encode model data\n"));
    return nullptr;
  }
  return PkeyPtr(key);
}

// The private key in use, and in file the setting's file (null for the
// built-in key); null with a message printed.
PkeyPtr openingKey(const char*& file) {
  std::vector<unsigned char> der;
  if (!keyBytes("KELMARON_MODEL_KEY", kBuiltinModelKey, kBuiltinModelKey_size, der, file)) return nullptr;
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (!key) {
    if (file)
      std::fprintf(stderr, errorText("%s names %s, which is not a DER private key\n"), "KELMARON_MODEL_KEY", file);
    else
      printError(errorText("Failed to decode model data\n"));
    return nullptr;
  }
  return PkeyPtr(key);
}

// The cipher calls take int lengths: feed them in pieces.
template <typename Update>
bool cipherPieces(const unsigned char* in, size_t size, unsigned char* out, size_t& produced, Update update) {
  produced = 0;
  while (size > 0) {
    int n = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
    int got = 0;
    if (update(out + produced, &got, in, n) != 1) return false;
    produced += static_cast<size_t>(got);
    in += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool sealEnvelope(EVP_PKEY* key, const std::vector<unsigned char>& plain, std::vector<unsigned char>& envelope) {
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  int n = EVP_PKEY_get_size(key);
  if (!ctx || n <= 0) return false;
  envelope.assign(4 + size_t(n) + kIvLength + plain.size() + kIvLength, 0);
  for (int i = 0; i < 4; ++i) envelope[size_t(i)] = static_cast<unsigned char>(uint32_t(n) >> (8 * i));
  unsigned char* sealedKey = envelope.data() + 4;
  unsigned char* iv = sealedKey + n;
  int sealedLength = 0;
  EVP_PKEY* keys[1] = {key};
  if (EVP_SealInit(ctx.get(), EVP_aes_128_cbc(), &sealedKey, &sealedLength, iv, keys, 1) != 1 || sealedLength != n)
    return false;
  unsigned char* out = iv + kIvLength;
  size_t produced = 0;
  if (!cipherPieces(plain.data(), plain.size(), out, produced,
                    [&](unsigned char* o, int* got, const unsigned char* in, int len) {
                      return EVP_SealUpdate(ctx.get(), o, got, in, len);
                    }))
    return false;
  int last = 0;
  if (EVP_SealFinal(ctx.get(), out + produced, &last) != 1) return false;
  envelope.resize(4 + size_t(n) + kIvLength + produced + size_t(last));
  return true;
}

// Why an envelope did not open.
enum class Sealing {
  kOpened,
  kNoEnvelope,  // too short for its length field, or a bad length field
  kOtherKey,    // the session key does not open with the key in use
  kDamaged,     // the ciphertext does not decrypt (bad padding)
};

// Opens the envelope. A session key that does not open means another key
// pair as a rule: damage would have to hit those few hundred bytes alone.
Sealing openEnvelope(const std::vector<unsigned char>& envelope, EVP_PKEY* key, std::vector<unsigned char>& plain) {
  if (envelope.size() < 4) return Sealing::kNoEnvelope;
  uint32_t raw = 0;
  for (int i = 0; i < 4; ++i) raw |= uint32_t(envelope[size_t(i)]) << (8 * i);
  int32_t n = static_cast<int32_t>(raw);
  if (n <= 0 || uint64_t(n) + 4 + kIvLength > envelope.size()) return Sealing::kNoEnvelope;
  const unsigned char* sealedKey = envelope.data() + 4;
  const unsigned char* iv = sealedKey + n;
  const unsigned char* cipher = iv + kIvLength;
  size_t cipherSize = envelope.size() - (4 + size_t(n) + kIvLength);
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Sealing::kDamaged;
  if (EVP_OpenInit(ctx.get(), EVP_aes_128_cbc(), sealedKey, n, iv, key) != 1) return Sealing::kOtherKey;
  plain.assign(cipherSize + kIvLength, 0);
  size_t produced = 0;
  if (!cipherPieces(cipher, cipherSize, plain.data(), produced,
                    [&](unsigned char* o, int* got, const unsigned char* in, int len) {
                      return EVP_OpenUpdate(ctx.get(), o, got, in, len);
                    }))
    return Sealing::kDamaged;
  int last = 0;
  if (EVP_OpenFinal(ctx.get(), plain.data() + produced, &last) != 1) return Sealing::kDamaged;
  plain.resize(produced + size_t(last));
  return Sealing::kOpened;
}

// Refills the stream's input from [next, next + left) once it is used up
// (zlib counts in 32 bits) and points its output at an empty window.
void nextWindow(z_stream& zs, const unsigned char*& next, size_t& left, unsigned char* window) {
  if (zs.avail_in == 0 && left > 0) {
    zs.next_in = const_cast<unsigned char*>(next);
    zs.avail_in = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
    next += zs.avail_in;
    left -= zs.avail_in;
  }
  zs.next_out = window;
  zs.avail_out = kWindow;
}

// Inflates a zlib stream, ignoring bytes after its end; false when the stream
// does not end or (overLimit set) the document would exceed limit.
bool inflateDocument(const std::vector<unsigned char>& in, uint64_t limit, std::string& out, bool& overLimit) {
  overLimit = false;
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit(&zs) != Z_OK) return false;
  const unsigned char* next = in.data();
  size_t left = in.size();
  unsigned char window[kWindow];
  int ret = Z_OK;
  out.clear();
  for (;;) {
    nextWindow(zs, next, left, window);
    ret = inflate(&zs, Z_NO_FLUSH);
    size_t got = kWindow - zs.avail_out;
    out.append(reinterpret_cast<const char*>(window), got);
    if (ret == Z_STREAM_END || out.size() > limit) break;
    if (ret != Z_OK && !(ret == Z_BUF_ERROR && got > 0)) break;
  }
  inflateEnd(&zs);
  overLimit = out.size() > limit;
  return ret == Z_STREAM_END && !overLimit;
}

// A temporary name in path's directory, created empty (mode 0666 before the
// umask); "" with errno set when none could be made.
std::string createTemporary(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process's mark: a later run writing the model removes what a
    // killed one left.
    std::string name = path + OutputFiles::temporaryMark() + "-" + std::to_string(counter++) + ".tmp";
    const int fd = OutputFiles::run().openToWrite(name, O_WRONLY | O_CREAT | O_EXCL);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) return std::string();
  }
  errno = EEXIST;
  return std::string();
}

bool writeAll(IOHandle* out, const std::string& text) {
  return text.empty() || out->write(text.data(), text.size()) == static_cast<int64_t>(text.size());
}

}  // namespace

bool deflateModelText(const void* data, size_t size, std::vector<unsigned char>& out) {
  out.clear();
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
  const unsigned char* next = static_cast<const unsigned char*>(data);
  size_t left = size;
  unsigned char window[kWindow];
  int ret;
  do {
    nextWindow(zs, next, left, window);
    ret = deflate(&zs, left > 0 ? Z_NO_FLUSH : Z_FINISH);
    out.insert(out.end(), window, window + (kWindow - zs.avail_out));
  } while (ret == Z_OK || (ret == Z_BUF_ERROR && left > 0));
  deflateEnd(&zs);
  return ret == Z_STREAM_END;
}

std::string modelCreatedLine() {
  std::time_t now = std::time(nullptr);
  std::tm local;
  localtime_r(&now, &local);
  char line[96];
  std::snprintf(line, sizeof line, "##Created on %d-%d-%d by Kelmaron Inc \n", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return line;
}

bool writeModelFile(const std::string& path, const std::string& header, const std::string& text) {
  uint64_t limit;
  if (!maxModelBytes(limit)) return false;
  std::vector<unsigned char> compressed, envelope;
  if (text.size() > limit) {
    std::fprintf(stderr,
                 errorText("Failed to encode model data: the model for %s is %llu bytes, over "
                           "KELMARON_MODEL_MAX_BYTES (%llu); raise it\n"),
                 path.c_str(), static_cast<unsigned long long>(text.size()), static_cast<unsigned long long>(limit));
    return false;
  }
  if (!deflateModelText(text.data(), text.size(), compressed)) {
    printError(errorText("Failed to encode model data\n"));
    return false;
  }
  PkeyPtr key = sealingKey();
  if (!key) return false;
  if (!sealEnvelope(key.get(), compressed, envelope) || envelope.size() > UINT32_MAX) {
    printError(errorText("Failed to encode model data\n"));
    return false;
  }
  std::string body = base64Encode(envelope.data(), static_cast<uint32_t>(envelope.size()), false);

  // A regular file is written under a temporary name beside it and renamed
  // into place, so a failed write leaves nothing half-written under the name;
  // a device or FIFO is written in place. An output the run declared is
  // written at the run's temporary name, which the run puts in place only
  // when it succeeds; standard output ("-") at the name the run gives it.
  const std::string declared = OutputFiles::run().writePath(path);
  struct stat st;
  const bool inPlace = declared != path || (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode));
  const std::string target = inPlace ? declared : createTemporary(path);
  std::unique_ptr<IOHandle> out;
  if (!target.empty()) {
    try {
      out = openIOHandle(target.c_str(), "w");
    } catch (const std::exception& e) {
      if (isResourceFailure(e)) {
        if (!inPlace) ::unlink(target.c_str());
        throw;
      }
      errno = EINVAL;
    }
  }
  if (!out) {
    int error = errno;
    if (!inPlace && !target.empty()) ::unlink(target.c_str());
    refuseFileLimit(path, error);
    std::fprintf(stderr, errorText("Failed to create model file %s: %s\n"), path.c_str(), std::strerror(error));
    return false;
  }
  bool ok = writeAll(out.get(), header);
  if (ok && !header.empty() && header.back() != '\n') ok = writeAll(out.get(), "\n");
  ok = ok && writeAll(out.get(), body);
  ok = ok && out->close() == 0;
  if (!ok) {
    const int error = out->systemError();
    const std::string text = out->error() ? out->strerror() : std::strerror(EIO);
    out->close();
    if (!inPlace) ::unlink(target.c_str());
    refuseFileLimit(path, error);
    std::fprintf(stderr, errorText("Failed to write to model file %s: %s\n"), path.c_str(), text.c_str());
    return false;
  }
  if (!inPlace && std::rename(target.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(target.c_str());
    refuseFileLimit(path, error);
    std::fprintf(stderr, errorText("Failed to write to model file %s: %s\n"), path.c_str(), std::strerror(error));
    return false;
  }
  return true;
}

bool readModelFile(const std::string& path, std::string& header, std::string& text) {
  uint64_t limit;
  if (!maxModelBytes(limit)) return false;
  std::unique_ptr<IOHandle> in;
  std::string openError;
  try {
    in = openIOHandle(path.c_str(), "r");
    if (!in) openError = std::strerror(errno);
  } catch (const std::exception& e) {
    if (isResourceFailure(e)) throw;
    openError = e.what();
  }
  if (!in) {
    std::fprintf(stderr, errorText("Failed to open model file %s: %s\n"), path.c_str(), openError.c_str());
    return false;
  }
  // Lines go to the header while they begin with '#' and no body line has
  // been read; the first piece of a line decides for the whole line.
  std::string body;
  char piece[kLinePiece];
  bool lineStart = true, toHeader = false;
  for (;;) {
    int64_t n = in->read_until(piece, sizeof piece, '\n');
    if (n < 0) {
      std::fprintf(stderr, errorText("Failed to read model file %s: %s\n"), path.c_str(), in->strerror());
      in->close();
      return false;
    }
    if (n == 0) break;
    if (lineStart) toHeader = piece[0] == '#' && body.empty();
    (toHeader ? header : body).append(piece, static_cast<size_t>(n));
    lineStart = piece[n - 1] == '\n';
    if (header.size() + body.size() > limit) {
      const int64_t size = in->size();
      in->close();
      if (size > 0)
        std::fprintf(stderr,
                     errorText("Failed to decode model data: %s is %lld bytes, over KELMARON_MODEL_MAX_BYTES (%llu); "
                               "raise it\n"),
                     path.c_str(), static_cast<long long>(size), static_cast<unsigned long long>(limit));
      else
        std::fprintf(stderr,
                     errorText("Failed to decode model data: %s is over KELMARON_MODEL_MAX_BYTES (%llu bytes); "
                               "raise it\n"),
                     path.c_str(), static_cast<unsigned long long>(limit));
      return false;
    }
  }
  in->close();

  // Lines of any length, and CRLF line ends, decode alike: the text is
  // decoded as one line.
  std::string joined;
  joined.reserve(body.size());
  for (char c : body)
    if (c != '\n' && c != '\r') joined += c;
  std::vector<unsigned char> envelope;
  int decoded = base64Decode(joined, envelope);
  if (decoded >= 1)
    envelope.resize(static_cast<size_t>(decoded));
  else
    envelope.assign(body.begin(), body.end());

  const char* keyFile = nullptr;
  PkeyPtr key = openingKey(keyFile);
  if (!key) return false;
  std::vector<unsigned char> plain;
  bool overLimit = false;
  switch (openEnvelope(envelope, key.get(), plain)) {
    case Sealing::kOpened:
      if (inflateDocument(plain, limit, text, overLimit)) return true;
      if (overLimit)
        std::fprintf(stderr,
                     errorText("Failed to decode model data: %s holds a model of more than %llu bytes, over "
                               "KELMARON_MODEL_MAX_BYTES; raise it\n"),
                     path.c_str(), static_cast<unsigned long long>(limit));
      else
        std::fprintf(stderr, errorText("Failed to decode model data: %s is damaged: its model does not decompress\n"),
                     path.c_str());
      return false;
    case Sealing::kNoEnvelope:
      std::fprintf(stderr,
                   errorText("Failed to decode model data: %s holds no sealed model after its # lines (empty, cut "
                             "short or not a model file)\n"),
                   path.c_str());
      return false;
    case Sealing::kOtherKey:
      if (keyFile)
        std::fprintf(stderr,
                     errorText("Failed to decode model data: %s is not sealed to the key in KELMARON_MODEL_KEY (%s); "
                               "set KELMARON_MODEL_KEY to the private key of the pair it was sealed to, or unset it "
                               "for the built-in one\n"),
                     path.c_str(), keyFile);
      else
        std::fprintf(stderr,
                     errorText("Failed to decode model data: %s is sealed to a site's key, not the built-in one; set "
                               "KELMARON_MODEL_KEY to the key file (the DER private key of that pair)\n"),
                     path.c_str());
      return false;
    case Sealing::kDamaged:
      break;
  }
  std::fprintf(stderr, errorText("Failed to decode model data: %s is damaged: its model does not decrypt\n"),
               path.c_str());
  return false;
}
