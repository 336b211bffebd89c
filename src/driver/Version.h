/*
 * Defines one inline version string, shared by the sources including it.
 */
#ifndef DRIVER_DRIVER_VERSION_H
#define DRIVER_DRIVER_VERSION_H

inline constexpr const char kVersionString[] = "kelmaron-genomics-201808.03";

#endif
