// Loaded with LD_PRELOAD into a driver run: kills the process outright
// (SIGKILL) as soon as it has made a folder whose name begins with
// DRIVER_TEST_KILL_AFTER_MKDIR, as a kill -9 may come in that instant.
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
