#ifndef DRIVER_BASE_HTTP_AWSCREDENTIALS_H
#define DRIVER_BASE_HTTP_AWSCREDENTIALS_H

// AWSCredentials: the one set of object-store keys of the process (access
// key id, secret access key, optional session token, region), found on
// first use in this order, later sources overriding earlier ones:
//
//   1. the shared configuration file, section "profile NAME" or "default"
//      (AWS_CONFIG_FILE, else ~/.aws/config): keys and region;
//   2. the shared credentials file, section NAME or "default"
//      (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials): keys;
//   3. the environment (AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY, and
//      AWS_SESSION_TOKEN): keys that are final, never refreshed;
//   4. only when nothing above gave keys and no credentials file was read:
//      the instance-metadata service (its address is the setting
//      KELMARON_AWS_METADATA, "host:port", default 169.254.169.254:80),
//      asked with a 1 s connect time-out.
// NAME is AWS_PROFILE, else "default". The region is AWS_DEFAULT_REGION,
// else the configuration file's, else (metadata keys) the instance's
// availability zone without its letter, else "us-east-1".
//
// refresh() re-reads the source of the keys: the credentials file when it
// has changed (looked at no more often than every 300 s), or the metadata
// service shortly before its keys expire.
//
// Key values are never printed or put in a message.
//
// Thread-safety: instance() publishes one object, lock-free for readers;
// refresh() and keys() may run in any thread (one mutex per object).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/http/AWSAuth.h"

class AWSCredentials {
 public:
  enum Sources : uint32_t { kMetadata = 1, kSharedFiles = 2, kEnvironment = 4, kAllSources = 7 };

  // The process's credentials, loaded on the first call (which throws
  // std::runtime_error when none are configured; a later call tries again).
  // Never destroyed.
  static AWSCredentials& instance();

  // Loads from the sources flagged; profile null: AWS_PROFILE or "default".
  // Throws std::runtime_error: "Failed to load from AWS_CONFIG_FILE PATH",
  // "Failed to load from AWS_SHARED_CREDENTIALS_FILE PATH", "Both
  // environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to
  // be set", "No aws credential configured".
  AWSCredentials(uint32_t sources, const char* profile);
  AWSCredentials(const AWSCredentials&) = delete;
  AWSCredentials& operator=(const AWSCredentials&) = delete;

  // 1 when the keys are current (unchanged or re-read), 0 when their source
  // could not be read again (the keys held stay).
  int refresh();
  // A consistent copy of the keys and region.
  aws::Keys keys() const;

  // Where the keys came from: a credentials file's path, "." for the
  // metadata service, empty for keys that are never re-read.
  std::string credentialSource() const;
  const std::string& profile() const { return profile_; }
  const std::string& configPath() const { return configPath_; }

 private:
  mutable std::mutex mutex_;
  aws::Keys keys_;
  std::string configPath_;
  std::string configSection_;
  std::string source_;
  std::string profile_;
  int64_t sourceTime_ = 0;
  uint32_t sources_ = 0;
};

// Reads the pairs "key = value" of one section of an INI file into out
// (never cleared; a later line with a key replaces its value). With mtime:
// returns 1 without looking at the file when aws::now() is at most *mtime +
// 300, or when the file's modification time is not later than *mtime; else
// records the new time and reads. 0 when read, -1 when the file cannot be
// examined or opened, or a line of the section lacks "=".
int loadIniSection(const std::string& path, const std::string& section, std::map<std::string, std::string>& out,
                   int64_t* mtime);

// Asks the instance-metadata service for its role's keys ("AccessKeyId",
// "SecretAccessKey", "Token", "Expiration", "Code", ... into out). 1 when the
// keys expiring at *sourceTime are still good for 299 s (nothing asked), 0
// when fetched (*sourceTime := their expiry when given), -1 on failure.
int fetchInstanceCredentials(std::map<std::string, std::string>& out, int64_t* sourceTime);

// The metadata service's "host:port" (KELMARON_AWS_METADATA or the default).
std::string metadataServiceAddress();

#endif
