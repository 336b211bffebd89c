#ifndef DRIVER_BASE_INPUTERROR_H
#define DRIVER_BASE_INPUTERROR_H

// A refusal of the run's input data (a damaged or malformed file, a sample
// missing from a file, too few samples or targets left): a set-up error like
// the driver's own, so the run ends with status 1 wherever it is found (an
// algorithm's stage or a worker's traversal), where any other failure ends
// it with 255. Readers below the algorithms throw it for data they refuse.

#include <stdexcept>

class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

#endif
