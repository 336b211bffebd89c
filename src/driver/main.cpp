#include "base/OutputFiles.h"
#include "driver/Driver.h"

namespace {

// The program's first code, before the shared libraries' initialisers and
// its own, which take several milliseconds: a TERM or INT in that time waits
// for the run's handlers instead of being lost (see
// OutputFiles::holdStopSignals).
void holdStopSignalsFirst(int, char**, char**) { OutputFiles::holdStopSignals(); }
__attribute__((section(".preinit_array"), used)) void (*const kHoldStopSignals)(int, char**, char**) =
    holdStopSignalsFirst;

}  // namespace

int main(int argc, char** argv) { return driverMain(argc, argv); }
