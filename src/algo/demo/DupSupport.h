#ifndef DRIVER_ALGO_DEMO_DUPSUPPORT_H
#define DRIVER_ALGO_DEMO_DUPSUPPORT_H

// Small pieces shared by the two passes of duplicate marking: option values
// and the lagged read window.

#include <cstdint>
#include <string>

// The whole of value as a base-10 integer; otherwise std::invalid_argument
// "ALGO: invalid value VALUE for option --OPTION".
int32_t parseIntOption(const std::string& algo, const char* option, const char* value);

// "ALGO: unknown option ARG" for the argument getopt could not place.
[[noreturn]] void throwUnknownOption(const std::string& algo, int argc, char** argv);

// Both passes act on the positions readahead bases behind each step and keep
// reads from readbehind bases before it. Every read acted on must see the
// reads up to pairStartDistThr bases on either side of it (its near mate,
// and the reads sharing its 5' end), so readbehind must reach readahead +
// pairStartDistThr; a smaller value is raised, with a note on standard error
// naming both values. The defaults (600, 1200, 600) already satisfy it.
void ensureReadWindow(const std::string& algo, int32_t readahead, int32_t* readbehind, int32_t pairStartDistThr);

// Positions of the lagged windows: x - y and x + y on unsigned positions,
// kept within [0, 2^32 - 1].
uint32_t positionMinus(uint32_t x, int32_t y);
uint32_t positionPlus(uint32_t x, int32_t y);

#endif
