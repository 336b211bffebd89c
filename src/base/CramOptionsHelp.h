#ifndef DRIVER_BASE_CRAMOPTIONSHELP_H
#define DRIVER_BASE_CRAMOPTIONSHELP_H

// Help texts of the CRAM key=value option lists (`--cram_read_options` of
// the driver, `cram_write_options` of the read-writing algorithms). They are
// the help topics "cram_read_options" and "cram_write_options", and the CRAM
// handles print them before rejecting unknown keys.

// Writes the key list for reading (write == false) or writing to standard
// error.
void printCramOptionsHelp(bool write);

// The two help-topic handlers; their arguments are unused. Return 0.
int printCramReadOptionsHelp(int argc, const char* const* argv);
int printCramWriteOptionsHelp(int argc, const char* const* argv);

#endif
