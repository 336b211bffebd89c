#ifndef DRIVER_READDATA_IO_S3FILE_H
#define DRIVER_READDATA_IO_S3FILE_H

// A read-only handle on an object-store object "s3://BUCKET/KEY", read as
// an HTTPFile from https://BUCKET.s3.amazonaws.com/KEY with every request
// signed (AWS Signature Version 4) from the process's AWSCredentials.
//
// The key is percent-encoded per path segment (RFC 3986 unreserved
// characters and "/" stay), so keys with blanks or reserved characters
// name the object they spell:
//
//   s3://b/runs/a b+c.bam  ->  https://b.s3.amazonaws.com/runs/a%20b%2Bc.bam
//
// Thread-safety: as HTTPFile; the credentials are shared safely.

#include <memory>
#include <string>

#include "base/http/AWSAuth.h"
#include "readdata/io/HTTPFile.h"

class S3File final : public HTTPFile {
 public:
  // Check error() afterwards: ENOENT for a URL that is not "s3://BUCKET/KEY"
  // (no port, user, query) or an object that does not exist, EACCES when
  // the store refuses, EIO otherwise, EROFS for a writing mode. Throws
  // std::runtime_error when no credentials are configured.
  S3File(const std::string& url, const char* mode);

  std::unique_ptr<IOHandle> dup() override;

  // Bucket and key ("/" first) of an accepted URL; false otherwise.
  static bool splitUrl(const std::string& url, std::string& bucket, std::string& key);
  static std::string encodeKey(const std::string& key);

 private:
  S3File(const S3File& from);

  AWSAuth signer_;
};

#endif
