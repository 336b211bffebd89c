#ifndef DRIVER_ALGO_ANNOTATOR_TANDEMREPEATANNOTATOR_H
#define DRIVER_ALGO_ANNOTATOR_TANDEMREPEATANNOTATOR_H

// The repeat-unit search of the tandem-repeat annotator (RU, RPA, STR), which
// registers itself; callers use the annotator through the registry.

// The length of the smallest unit whose repetition makes up s[0, n): the
// least d in 1 .. n / 2 dividing n with s[j] == s[j + d] everywhere, else n.
// "CACA" gives 2, "CAC" 3, "AAAA" 1.
int repeatUnitLength(const char* s, int n);

#endif
