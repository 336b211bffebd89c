/*
 * Turns a command text into words, runs them as a child process with its standard streams bound to
 * files, and condenses the outcome into a result. The words are checked at splitting, where a bad
 * text throws, while a failed run comes back as a value with a one-line error. A run goes strictly
 * in order: open the files, describe the child, spawn, block until it ends, judge its status and
 * output size. Descriptors sit in scope-bound holders, so an early return or an exception closes
 * them too.
 */
#include "algo/sv/SvMapper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"

extern char** environ;

namespace sv {

// Walks the text once with two pieces of state: the open quote, if there is one, and whether a
// word has begun. Adjacent pieces fuse, so a"b c"d gives the single word ab cd.
std::vector<std::string> SplitCommandWords(const std::string& command, const std::string& component) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else word += c;
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else if (c == '\\' && i + 1 < command.size() && (command[i + 1] == '"' || command[i + 1] == '\\')) word += command[++i];
      else word += c;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      // Set before the quote test, so that an empty pair of quotes still yields an empty word,
      // which `word` alone could not show.
      inWord = true;
      if (c == '\'' || c == '"') quote = c;
      else word += c;
    }
  }
  if (quote)
    throw std::invalid_argument(
        formatError("%s: Invalid sv_map_cmd value %s: unclosed %c quote", component.c_str(), command.c_str(), quote));
  if (inWord) words.push_back(word);
  if (words.empty() || words[0].empty())
    throw std::invalid_argument(
        formatError("%s: Invalid sv_map_cmd value '%s': no program named", component.c_str(), command.c_str()));
  return words;
}

namespace {

// Closes a descriptor however the run ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Quotes the words for the error text only; the child gets the unquoted argv.
std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) {
    if (!s.empty()) s += ' ';
    bool plain = !w.empty() && w.find_first_of(" \t\n'\"\\;|&$`<>(){}*?[]#~") == std::string::npos;
    if (plain) {
      s += w;
      continue;
    }
    s += '\'';
    // A single quote cannot be escaped within single quotes, so it closes them, adds an escaped
    // quote and reopens: it's becomes 'it'\''s'.
    for (char c : w) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    s += '\'';
  }
  return s;
}

// The last few non-empty lines of a file, joined on one line.
std::string lastLines(const std::string& path, int lines = 3) {
  if (path.empty()) return std::string();
  Fd in;
  in.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return std::string();
  struct stat st;
  if (fstat(in.fd, &st) != 0) return std::string();
  // At most the last 2048 bytes are read, so a long log costs little, though the earliest line
  // found may lack its beginning.
  off_t from = st.st_size > 2048 ? st.st_size - 2048 : 0;
  std::string text(size_t(st.st_size - from), '\0');
  ssize_t got;
  do {
    got = pread(in.fd, &text[0], text.size(), from);
  } while (got < 0 && errno == EINTR);
  text.resize(got > 0 ? size_t(got) : 0);
  std::vector<std::string> found;
  size_t end = text.size();
  while (end > 0 && int(found.size()) < lines) {
    // Searches backwards from before `end`, which is the text's size or the newline closing the
    // current line. For "a\nb\n" it meets an empty piece, then b, then a; inserting at the front
    // restores file order.
    size_t begin = text.rfind('\n', end - 1);
    size_t start = begin == std::string::npos ? 0 : begin + 1;
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) found.insert(found.begin(), line);
    if (begin == std::string::npos) break;
    end = begin;
  }
  std::string out;
  for (const std::string& l : found) out += (out.empty() ? "" : " | ") + l;
  return out;
}

off_t fileSize(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : 0;
}

}  // namespace

MapperRun RunMapper(const std::vector<std::string>& words, const std::string& reference, const MapperFiles& files) {
  MapperRun run;
  std::vector<std::string> argv = words;
  argv.push_back(reference);
  const std::string command = joined(argv);
  auto fail = [&](const std::string& how) {
    run.ok = false;
    run.error = "mapper command " + command + " failed: " + how;
    std::string tail = lastLines(files.errors);
    if (!tail.empty()) run.error += "; its standard error ends: " + tail;
    return run;
  };
  if (words.empty() || words[0].empty()) return fail("no program named");

  // A file the system's limits refuse is no fault of the mapper: the run
  // ends as that refusal, not without its realignment.
  Fd in, out, err;
  in.fd = open(files.input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) {
    // Comes before the ordinary failure because a refusal by the system's limits leaves by
    // exception instead of a failed MapperRun.
    refuseFileLimit(files.input, errno);
    return fail("cannot open " + files.input + ": " + std::strerror(errno));
  }
  out.fd = OutputFiles::run().openToWrite(files.output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out.fd < 0) {
    refuseFileLimit(files.output, errno);
    return fail("cannot create " + files.output + ": " + std::strerror(errno));
  }
  if (!files.errors.empty()) {
    err.fd = OutputFiles::run().openToWrite(files.errors, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err.fd < 0) {
      refuseFileLimit(files.errors, errno);
      return fail("cannot create " + files.errors + ": " + std::strerror(errno));
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made by dup2 stay open across exec, even though the input descriptor itself was
  // opened close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, in.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd, 1);
  if (err.fd >= 0) posix_spawn_file_actions_adddup2(&actions, err.fd, 2);
  // The mapper starts with default signal handling and nothing blocked,
  // whatever the engine's threads have set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE must be reset explicitly; caught
  // signals return to default by themselves.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  // These pointers reach into the strings of `argv`, which must not change or go away before the
  // spawn call returns.
  for (std::string& a : argv) args.push_back(&a[0]);
  args.push_back(nullptr);
  pid_t pid = 0;
  // Looks the program up in PATH when its name has no slash. The error is the return value, not
  // errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("cannot start " + argv[0] + ": " + std::strerror(rc));

  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return fail(std::string("cannot wait for it: ") + std::strerror(errno));
  if (WIFSIGNALED(status)) return fail("killed by signal " + std::to_string(WTERMSIG(status)));
  if (!WIFEXITED(status)) return fail("ended abnormally");
  // exec failures that the spawn could not report end with status 127.
  if (WEXITSTATUS(status) != 0) return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  // Reached only after exit status 0. Both descriptors are still open here, so the sizes are those
  // of the very files the child used; an empty input may give an empty output.
  if (fileSize(out.fd) == 0 && fileSize(in.fd) > 0) return fail("wrote no output");
  run.ok = true;
  return run;
}

}  // namespace sv
