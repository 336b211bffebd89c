#include "algo/assembler/AssemblerBase.h"

#include "algo/assembler/HaplotypeAlignment.h"

AssemblerBase::~AssemblerBase() { releaseAlignmentScratch(alignmentScratchCapacity, alignmentScratch); }
