#ifndef DRIVER_BASE_ENVSETTING_H
#define DRIVER_BASE_ENVSETTING_H

// Numeric settings read from the environment (time limits, size caps, cache
// tuning). A variable that is set is meant to change the run, so a value the
// setting cannot take is refused, never replaced by the default in silence:
// std::invalid_argument naming the variable, the values it takes and what it
// was given, e.g.
//
//   "KELMARON_REMOTE_TIMEOUT must be a whole number of seconds from 1 to 86400, not abc"
//
// Unset or empty: the default. Otherwise the whole text is one base-10 whole
// number (a minus the only sign; no blank or trailing text), for sizes
// optionally followed by K, M or G (either case: 2^10, 2^20, 2^30), and must
// lie in [min, max].
// Switches that are only "set or not" and debug levels are no such settings.
//
// Reentrant; callers that read a setting once per process keep the value.

#include <cstdint>

// The setting of variable name: its value in the environment. unit: the
// noun after "whole number" ("seconds"), or null.
int64_t envWholeNumber(const char* name, int64_t def, int64_t min, int64_t max, const char* unit = nullptr);
int64_t envByteSize(const char* name, int64_t def, int64_t min, int64_t max);

// The same rules over a given text (null: unset), for readers that take the
// text apart from the environment.
int64_t wholeNumberSetting(const char* name, const char* text, int64_t def, int64_t min, int64_t max,
                           const char* unit = nullptr);
int64_t byteSizeSetting(const char* name, const char* text, int64_t def, int64_t min, int64_t max);
// A size whose 0 or less means the default: up to max, else refused.
int64_t byteSizeOrDefaultSetting(const char* name, const char* text, int64_t def, int64_t max);

#endif
