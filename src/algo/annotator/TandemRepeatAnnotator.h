#ifndef DRIVER_ALGO_ANNOTATOR_TANDEMREPEATANNOTATOR_H
#define DRIVER_ALGO_ANNOTATOR_TANDEMREPEATANNOTATOR_H

// The repeat-unit search of the tandem-repeat annotator (RU, RPA, STR), which
// registers itself; callers use the annotator through the registry. The
// unit search and the counts serve the callers' own tandem-repeat annotators.

#include <cstdint>

// The length of the smallest unit whose repetition makes up s[0, n): the
// least d in 1 .. n / 2 dividing n with s[j] == s[j + d] everywhere, else n.
// "CACA" gives 2, "CAC" 3, "AAAA" 1.
int repeatUnitLength(const char* s, int n);

class AnnotationContext;
struct Allele;

// The context's reference from the base after the site's anchor to the end
// of its window, with its length in length; null (length 0) when the window
// holds none of it.
const char* referenceAfterAnchor(const AnnotationContext& c, int64_t& length);

// The tandem repeat of one indel: the unit (unitLength bases at unit, inside
// the longer allele), how often it repeats in the reference allele and in the
// alternate allele, each counted from the base after the anchor and, where
// the allele is a pure repeat, on into the reference context that follows
// it. altCount may be negative for an alternate that is not a pure repeat.
struct TandemRepeat {
  const char* unit = nullptr;
  int unitLength = 0;
  int64_t refCount = 0;
  int64_t altCount = 0;
};

// The repeat of ref and alt over context[0, contextLength) (the reference
// from the base after the anchor); false when the alleles have one length or
// either count is 0.
bool findTandemRepeat(const Allele& ref, const Allele& alt, const char* context, int64_t contextLength,
                      TandemRepeat& out);

#endif
