// Loaded with LD_PRELOAD into a driver run: stops the process at an instant
// a signal may come in.
//
//   DRIVER_TEST_KILL_AFTER_MKDIR=PREFIX  kills it outright (SIGKILL) as soon
//     as it has made a folder whose name begins with PREFIX.
//   DRIVER_TEST_SIGNAL_AT_LINK=SIG:SUFFIX  sends it signal SIG as it is about
//     to link a file to a name ending with SUFFIX, between making a file and
//     putting it in place, and waits there for the signal to end it (a stop
//     signal's cleanup runs on a thread of its own).
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int mkdir(const char* path, mode_t mode) {
  using Mkdir = int (*)(const char*, mode_t);
  static const Mkdir real = reinterpret_cast<Mkdir>(dlsym(RTLD_NEXT, "mkdir"));
  const int made = real(path, mode);
  const char* prefix = getenv("DRIVER_TEST_KILL_AFTER_MKDIR");
  const char* slash = strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  if (made == 0 && prefix && *prefix && strncmp(name, prefix, strlen(prefix)) == 0) kill(getpid(), SIGKILL);
  return made;
}

extern "C" int link(const char* from, const char* to) {
  using Link = int (*)(const char*, const char*);
  static const Link real = reinterpret_cast<Link>(dlsym(RTLD_NEXT, "link"));
  const char* spec = getenv("DRIVER_TEST_SIGNAL_AT_LINK");
  char* colon = nullptr;
  const long sig = spec ? strtol(spec, &colon, 10) : 0;
  if (sig > 0 && colon && *colon == ':') {
    const char* suffix = colon + 1;
    const size_t n = strlen(to), m = strlen(suffix);
    if (n >= m && strcmp(to + n - m, suffix) == 0) {
      kill(getpid(), int(sig));
      for (;;) pause();
    }
  }
  return real(from, to);
}
