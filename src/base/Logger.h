#ifndef DRIVER_BASE_LOGGER_H
#define DRIVER_BASE_LOGGER_H

// Tagged, levelled diagnostics written as time-stamped lines:
//
//   2024-03-05/14:07:09.052311 Haplotyper WARN :message text
//
// (local date/time, microseconds, tag, five-character level name, message).
//
// Usage: one static Logger per component, constructed during start-up:
//
//   static Logger logger("Trimmer");
//   logger.logf(kLogWarn, "region %s:%u-%u trimmed to nothing", ...);
//
// Thread-safety: loggers are shared by all threads and never changed after
// start-up. FileLoggerEngine writes each line with one formatted print on its
// stream, so lines of different threads never interleave within a line.

#include <sys/time.h>

#include <cstdio>
#include <vector>

enum LogLevel : int {
  kLogError = 0,
  kLogWarn = 1,
  kLogInfo = 2,
  kLogDebug = 3,
  kLogTrace = 4,
};

// The five-character name printed for a level ("ERROR", "WARN ", "INFO ",
// "DEBUG", "TRACE"); levels outside the range print as the nearest one.
const char* logLevelName(int level);

// Back-end that puts one message somewhere.
class LoggerEngine {
 public:
  virtual ~LoggerEngine() = default;
  virtual void write(int level, const char* message, const char* tag) = 0;
};

// Writes lines to a FILE it owns: the destructor flushes and closes it.
class FileLoggerEngine final : public LoggerEngine {
 public:
  explicit FileLoggerEngine(FILE* file) : file_(file) {}
  ~FileLoggerEngine() override;
  FileLoggerEngine(const FileLoggerEngine&) = delete;
  FileLoggerEngine& operator=(const FileLoggerEngine&) = delete;

  void write(int level, const char* message, const char* tag) override;

 private:
  FILE* file_;
};

// Writes one log line for the given time to file in a single print. Write
// errors are ignored: a line is never retried.
void writeLogLine(FILE* file, const struct timeval& when, int level, const char* message, const char* tag);

// Process-wide defaults, created on first use and never destroyed (loggers may
// write while the process exits): level INFO, and an engine on standard
// error, which is switched to line buffering when the engine is created.
int defaultLogLevel();
LoggerEngine* globalLoggerEngine();

class Logger {
 public:
  // tag must outlive the logger (a string literal). A null tag is a
  // programming error: it prints an ERROR line tagged INIT and exits with 255.
  explicit Logger(const char* tag);
  // A logger on another engine (tests, special outputs); engine and tag are
  // borrowed and must outlive the logger.
  Logger(const char* tag, LoggerEngine* engine, int level);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  int level() const { return level_; }
  void setLevel(int level) { level_ = level; }
  const char* tag() const { return tag_; }
  bool enabled(int level) const { return level_ >= level; }

  // Hands message to the engine when the logger's level admits it.
  void write(int level, const char* message) const;
  // Formats into a 1024-byte buffer (longer texts are cut), then write().
  void logf(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

 private:
  int level_;
  LoggerEngine* engine_;
  const char* tag_;
};

// The loggers made with the one-argument constructor that exist now, in the
// order they were made: after start-up, every component's static logger.
std::vector<const Logger*> taggedLoggers();

#endif
