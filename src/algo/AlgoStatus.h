#ifndef DRIVER_ALGO_ALGOSTATUS_H
#define DRIVER_ALGO_ALGOSTATUS_H

// The exit status an algorithm asks the run to end with, for results that
// are not errors but leave nothing to report (no usable data). An algorithm
// sets it in its finish(), and leaves its own outputs as they were before
// the run (OutputFiles::keepEarlier), as a failed run does; the driver lets
// every algorithm finish, puts the other outputs in place, and then ends
// with the first non-zero status in algorithm order. Thread-safe: finish()
// of different algorithms may run at once.

class Algo;

void setAlgoExitStatus(const Algo* algo, int status);
// 0 when the algorithm set none.
int algoExitStatus(const Algo* algo);

#endif
