#ifndef DRIVER_ALGO_GENOTYPE_INVARIANT_H
#define DRIVER_ALGO_GENOTYPE_INVARIANT_H

// Internal-consistency checks of the callers: a broken one is a defect of
// the calling code, never of user input, and stops the process with a line
// naming the unit, the function and the condition, in every build type.

// Prints "UNIT:FUNCTION: Assertion `CONDITION' failed." and aborts.
[[noreturn]] void invariantFailed(const char* unit, const char* function, const char* condition);

inline void checkInvariant(bool ok, const char* unit, const char* function, const char* condition) {
  if (!ok) invariantFailed(unit, function, condition);
}

#endif  // DRIVER_ALGO_GENOTYPE_INVARIANT_H
