#ifndef DRIVER_ALGO_SV_IUPACBASES_H
#define DRIVER_ALGO_SV_IUPACBASES_H

// The 16 IUPAC base letters as 4-bit codes, their complements and reverse
// complements, for the breakend solver's haplotypes (which may hold
// ambiguity codes, unlike the packed sequences of the detector).
//
// Code = position in "=ACMGRSVTWYHKDBN" ("=" 0, A 1, C 2, G 4, T 8, N 15);
// lower-case letters code as their upper-case forms. Every other byte codes
// as 0, and so complements to "=", which matches no base letter.
//
//   iupacReverseComplement("ACgTRn") == "NYACGT"
//
// Tables are constant; every function is safe from any thread.

#include <cstdint>
#include <string>

namespace sv {

uint8_t iupacCode(char c);
// The complement letter (upper case): A<->T, C<->G, M<->K, R<->Y, B<->V,
// D<->H; S, W, N and "=" stay.
char iupacComplement(char c);
std::string iupacReverseComplement(const std::string& text);
// Upper-case letters of text (bytes outside a-z unchanged).
std::string iupacUpper(const std::string& text);

}  // namespace sv

#endif
