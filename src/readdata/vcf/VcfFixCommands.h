#ifndef DRIVER_READDATA_VCF_VCFFIXCOMMANDS_H
#define DRIVER_READDATA_VCF_VCFFIXCOMMANDS_H

// What messages about an input VCF say of a file that cannot be what its
// name says, or that was cut short, with the bgzip and tabix commands that
// mend it where any do. The commands write the mended file under the
// input's own name (through a temporary file beside it, so that a failed
// step leaves the input as it was); every name is one shell word
// (shellWord).

#include <string>

class IOHandle;

// For a file whose name ends in ".gz" but that does not begin with a BGZF
// block: "it is plain text, not BGZF-compressed as its name (.gz) says:
// compress it in place and index it with bgzip -c x.vcf.gz > x.vcf.gz.tmp
// && mv x.vcf.gz.tmp x.vcf.gz && tabix -f -p vcf x.vcf.gz" (for a gzip
// file of another kind, it is decompressed first). Empty for any other file
// and for one that cannot be read.
std::string notBgzfText(const std::string& path);

// Why in, open on the VCF file path, failed to read: notBgzfText where it
// applies, else in's own reason.
std::string vcfReadFailure(IOHandle* in, const std::string& path);

// For a file that ends where no whole file of its kind can: "it is cut
// short (it has no end-of-file block, which ends every whole BGZF file)" (a
// name ending in ".gz"), or "it is cut short (its last line has no line
// feed)"; empty for a file that ends as a whole one does, and for one whose
// end cannot be read (a stream).
std::string cutShortText(const std::string& path);

#endif
