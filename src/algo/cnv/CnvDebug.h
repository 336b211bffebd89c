#ifndef DRIVER_ALGO_CNV_CNVDEBUG_H
#define DRIVER_ALGO_CNV_CNVDEBUG_H

// The debug level of the copy-number code, one per process, default 0. At 0
// only progress lines and summaries reach standard error; at 1 and above the
// detail lines and debug files are added; 2 and 3 add more lines still.
// Set once while options are parsed, before any worker reads it.
extern int cnvDebugLevel;

#endif
