// Loaded with LD_PRELOAD into a driver run: sends the process the signal
// named by DRIVER_TEST_SIGNAL_AT_LOAD (a number) as the library is loaded,
// that is while the program starts, before its main() has set any handler.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void signalAtLoad() {
  const char* sig = getenv("DRIVER_TEST_SIGNAL_AT_LOAD");
  if (sig != nullptr) kill(getpid(), atoi(sig));
}

}  // namespace
