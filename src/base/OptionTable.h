#ifndef DRIVER_BASE_OPTIONTABLE_H
#define DRIVER_BASE_OPTIONTABLE_H

// OptionTable: the rows of one command-line segment's options, stepped through
// with the C library's getopt_long and printed as a usage block.
//
// A table is built from static `OptionDef` arrays ending with a row whose name
// is null. It interprets no values and raises no errors: callers handle the
// returned option, convert optarg and word their own messages.
//
// Not thread-safe: getopt's state is process-wide. Each segment's table must
// be new (or changed, or reset) when its parsing starts, so that parsing
// restarts at the segment's second element.

#include <getopt.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct OptionDef {
  const char* name;  // long name without "--"; null ends a table
  int argument;      // 0 none, 1 required, 2 optional (getopt_long's has_arg)
  int shortName;     // one-letter short option, or 0
  const char* help;  // may hold "\n"; null hides the row from usage()
  // The option names a file or changes what the run reads or writes
  // (inputs, outputs, configuration files, merging): options that come from
  // outside the command line, such as a model file's, may not use it.
  bool touchesFiles = false;
};

class OptionTable {
 public:
  OptionTable() = default;
  explicit OptionTable(const OptionDef* table) { add(table); }
  OptionTable(const OptionTable&) = delete;
  OptionTable& operator=(const OptionTable&) = delete;

  // Appends every row up to the null-named one.
  void add(const OptionDef* table);
  // Appends one row.
  void add(const OptionDef& row);
  // Discards the built getopt tables; the next parse() restarts the segment.
  void reset();

  // One getopt_long step over argv (argv[0] is the program or algorithm
  // name): the row's letter, 0 for a row without one (its index stored in
  // *longIndex), '?' for an unknown option or missing value, -1 at the end.
  int parse(int argc, char* const* argv, int* longIndex);

  // Name of the row at index (as stored by parse()).
  const char* name(int index) const { return rows_[index].name; }
  // The row of a long name or of a short letter; null when there is none.
  const OptionDef* find(const std::string& longName) const;
  const OptionDef* find(int shortName) const;
  size_t size() const { return rows_.size(); }

  // Prints the usage block: the optional printf-style header, then each row
  // with help text. Prints nothing at all for an empty table.
  void usage(FILE* out, const char* headerFormat = nullptr, ...) const
      __attribute__((format(printf, 3, 4)));

 private:
  void build();

  std::vector<OptionDef> rows_;
  std::string shortOptions_;
  std::unique_ptr<struct option[]> longOptions_;
};

#endif
