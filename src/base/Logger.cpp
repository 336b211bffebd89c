/*
 * Filters messages by their logger's level and passes the rest to an engine, which stamps them
 * with the local time and prints them as lines. The default engine and the list of tagged loggers
 * are created on first use, so static loggers in other units can rely on them whatever the order
 * of construction. A mutex guards the list, not the writing.
 */
#include "base/Logger.h"

#include <stdarg.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "base/ErrorFormat.h"

namespace {

// Indexed by LogLevel, so the order must follow its values.
const char* const kLevelNames[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

}  // namespace

const char* logLevelName(int level) {
  if (level < kLogError) level = kLogError;
  if (level > kLogTrace) level = kLogTrace;
  return kLevelNames[level];
}

FileLoggerEngine::~FileLoggerEngine() {
  if (file_) {
    fflush(file_);
    fclose(file_);
  }
}

void FileLoggerEngine::write(int level, const char* message, const char* tag) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  writeLogLine(file_, now, level, message, tag);
}

void writeLogLine(FILE* file, const struct timeval& when, int level, const char* message, const char* tag) {
  time_t secs = when.tv_sec;
  struct tm local;
  char stamp[64];
  // If the time cannot be converted, the line still goes out with an empty date. Microseconds are
  // zero-padded below: 52311 prints as .052311.
  if (!localtime_r(&secs, &local) || strftime(stamp, sizeof stamp, "%F/%T", &local) == 0) stamp[0] = '\0';
  fprintf(file, "%s.%06d %s %s:%s\n", stamp, (int)when.tv_usec, tag, logLevelName(level), message);
}

int defaultLogLevel() { return kLogInfo; }

LoggerEngine* globalLoggerEngine() {
  // Never destroyed: static loggers and late writers may still use it while
  // the process exits; the C library flushes standard error itself.
  static LoggerEngine* engine = [] {
    setvbuf(stderr, nullptr, _IOLBF, 0);
    return new FileLoggerEngine(stderr);
  }();
  return engine;
}

namespace {

struct TaggedLoggers {
  std::mutex mutex;
  std::vector<const Logger*> list;
};

// Never destroyed: static loggers leave it while the process exits.
TaggedLoggers& taggedLoggerList() {
  static TaggedLoggers* loggers = new TaggedLoggers;
  return *loggers;
}

// Sets the defaults up during start-up, before main and its threads, even
// when no static logger asks for them first.
LoggerEngine* const g_startupEngine = globalLoggerEngine();

}  // namespace

Logger::Logger(const char* tag) : level_(defaultLogLevel()), engine_(globalLoggerEngine()), tag_(tag) {
  if (!tag) {
    setvbuf(stderr, nullptr, _IOLBF, 0);
    struct timeval now;
    gettimeofday(&now, nullptr);
    writeLogLine(stderr, now, kLogError, "Initial logger with NULL tag.", "INIT");
    exit(-1);
  }
  TaggedLoggers& all = taggedLoggerList();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.list.push_back(this);
}

// A logger made on another engine was never listed; for it the search finds nothing and the erase
// removes nothing.
Logger::~Logger() {
  TaggedLoggers& all = taggedLoggerList();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.list.erase(std::remove(all.list.begin(), all.list.end(), this), all.list.end());
}

std::vector<const Logger*> taggedLoggers() {
  TaggedLoggers& all = taggedLoggerList();
  std::lock_guard<std::mutex> lock(all.mutex);
  // The copy is made under the lock, but its pointers are valid only while their loggers live.
  return all.list;
}

// Stays out of the tagged list, so taggedLoggers() does not return it.
Logger::Logger(const char* tag, LoggerEngine* engine, int level) : level_(level), engine_(engine), tag_(tag) {}

void Logger::write(int level, const char* message) const {
  // Lower numbers are more severe: a logger at INFO (2) passes WARN (1) and drops DEBUG (3).
  if (level_ >= level && engine_) engine_->write(level, message, tag_);
}

void Logger::logf(int level, const char* format, ...) const {
  // Tested before formatting, so a dropped message costs no formatting.
  if (level_ < level || !engine_) return;
  va_list ap;
  va_start(ap, format);
  const std::string text = vprintfText(format, ap);
  va_end(ap);
  engine_->write(level, text.c_str(), tag_);
}
