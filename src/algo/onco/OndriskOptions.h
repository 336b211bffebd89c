#ifndef DRIVER_ALGO_ONCO_ONDRISKOPTIONS_H
#define DRIVER_ALGO_ONCO_ONDRISKOPTIONS_H

// The "Ondrisk" command line: its 145 options, read into the settings of the
// algorithm and of its two components (the small-variant caller and the
// structural-variant evidence collector).
//
// Numbers are read as the C library reads them: an integer takes its base
// from its prefix (0x1 is 1) and text after the number is ignored (20x is
// 20). Bad values end parsing with std::invalid_argument texts:
//   "Error: Ondrisk: Invalid min_tumor_lod value abc\n"
//   "Error: Ondrisk: min_base_qual val 300 is out of range [0, 255]\n"
// and "Ondrisk: unknown option " for an option not in the table.
//
// The syn level (0 .. 4) is 4 with syn_mode; the environment variable
// syndbgmode, when set, replaces it. At levels 1 to 4 the syn-mode defaults
// apply to the options not given (min_map_qual 6, pcr_indel_model none,
// max_error_per_read 3.0, assemble_mode 4, no_mapq_cap and
// ignore_normal_lod_loc on), and the 56 syn thresholds ("snv:", "indel:",
// "snv:chrx:", "indel:chrx:" followed by a threshold name) are read; at
// level 0 they are accepted unread. The thresholds belong to the settings
// that read them, never to the process.
//
// Not thread-safe (getopt); runs on the driver's main thread.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/onco/NovoParam.h"
#include "algo/sv/TNsv.h"

class OptionTable;

struct OndriskSettings {
  OndriskParam param;
  NovoFileParam files;
  TNsv::OncoSVAlgoParam sv;
  // The evidence files of sharded and solver runs.
  std::string sv_data_tmp_output;
  std::string sv_mate_tmp_output;
  int32_t sv_mask_ext = 1000;
  bool sv_mask_ext_given = false;
  std::string sv_map_cmd;  // empty: none
  bool output_sv_pileup = false;
  bool sv_debug = false;
  int merge_mode = 0;  // 1 merge, 2 merge_sv_data, 3 merge_sv_mate
  bool sv_solver = false;
  bool keep_tmp_output = false;
  bool sv_disabled = false;   // disable_detector sv, or given
  bool snv_disabled = false;  // disable_detector snv_indel
  // What is left after the options: the output, then partial files.
  std::vector<std::string> positional;
};

// Reads argv[1..argc) (argv[0] is the algorithm's name) into a new set of
// settings; syndbgmode is the environment's value or null. Throws
// std::invalid_argument (bad option, value or detector name, or both
// detectors disabled, or sv_solver with the SV detector disabled). The
// positional arguments are not checked here.
OndriskSettings parseOndriskOptions(const std::string& name, int argc, char** argv, const char* syndbgmode);

// The option table (for the usage listing), and its rows added to table
// (for the registry's listing).
const OptionTable& ondriskOptionTable();
void addOndriskOptions(OptionTable* table);

// A number option's value in [min, max], as the table reads its numbers;
// std::invalid_argument with the table's messages for option of owner.
int32_t parseIntArg(const char* text, const char* option, const std::string& owner, int32_t min, int32_t max);
double parseDoubleArg(const char* text, const char* option, const std::string& owner, double min, double max);

#endif  // DRIVER_ALGO_ONCO_ONDRISKOPTIONS_H
