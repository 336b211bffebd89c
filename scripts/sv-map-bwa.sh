#!/bin/sh
# Mapper for the structural-variant detector's sv_map_cmd: FASTQ on standard
# input, SAM on standard output, the reference (indexed with "bwa index")
# as the one argument the detector appends.
exec bwa mem -v 0 "$1" -
