#ifndef DRIVER_DRIVER_DRIVER_H
#define DRIVER_DRIVER_DRIVER_H

// The `driver` entry: parses the command line, answers help and version
// requests, and runs one job. Returns the process exit status.
int driverMain(int argc, char** argv);

#endif
