#ifndef DRIVER_READDATA_VCF_GVCFHEADERLINES_H
#define DRIVER_READDATA_VCF_GVCFHEADERLINES_H

// The header lines that make a VCF a gVCF: the callers write them in gVCF
// mode, and the joint genotyper takes an input as a gVCF only when its header
// holds all three kinds:
//
//   ##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">
//   ##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">
//   ##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)      one per GQ band

#include <cstring>
#include <string_view>

constexpr const char* kNonRefDescription = "\"Represents any possible alternative allele at this location\"";
constexpr const char* kEndDescription = "\"Stop position of the interval\"";
constexpr const char* kGvcfBlockKey = "GVCFBlock";  // the key of a band's line begins with it

// Whether a header line is a GQ band's: line is its text after the "##".
inline bool isGvcfBlockLine(std::string_view line) {
  return line.substr(0, std::strlen(kGvcfBlockKey)) == kGvcfBlockKey;
}

#endif
