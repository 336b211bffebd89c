/*
 * Gives the process-wide debug level its single definition, starting at 0.
 */
#include "algo/cnv/CnvDebug.h"

int cnvDebugLevel = 0;
