#include "base/OptionTable.h"

#include <cstdarg>
#include <cstring>

void OptionTable::add(const OptionDef* table) {
  for (const OptionDef* row = table; row->name; ++row) rows_.push_back(*row);
  reset();
}

void OptionTable::add(const OptionDef& row) {
  rows_.push_back(row);
  reset();
}

void OptionTable::reset() {
  longOptions_.reset();
  shortOptions_.clear();
}

void OptionTable::build() {
  longOptions_.reset(new struct option[rows_.size() + 1]);
  shortOptions_.clear();
  for (size_t i = 0; i < rows_.size(); ++i) {
    const OptionDef& row = rows_[i];
    int letter = row.shortName & 0xff;
    if (letter != 0) {
      shortOptions_ += char(letter);
      if (row.argument == 1) shortOptions_ += ":";
      if (row.argument == 2) shortOptions_ += "::";
    }
    longOptions_[i] = {row.name, row.argument, nullptr, letter};
  }
  longOptions_[rows_.size()] = {nullptr, 0, nullptr, 0};
  // 0 rather than 1: glibc then also forgets a half-consumed cluster of
  // short options left over from an earlier segment, and starts at argv[1].
  optind = 0;
}

int OptionTable::parse(int argc, char* const* argv, int* longIndex) {
  if (!longOptions_) build();
  return getopt_long(argc, argv, shortOptions_.c_str(), longOptions_.get(), longIndex);
}

void OptionTable::usage(FILE* out, const char* headerFormat, ...) const {
  if (rows_.empty()) return;
  if (headerFormat) {
    va_list ap;
    va_start(ap, headerFormat);
    vfprintf(out, headerFormat, ap);
    va_end(ap);
  }
  const int kHelpColumn = 24;
  for (const OptionDef& row : rows_) {
    if (!row.help) continue;
    int c;
    int letter = row.shortName & 0xff;
    if (letter != 0)
      c = fprintf(out, "  -%c, --%s", letter, row.name);
    else
      c = fprintf(out, "      --%s", row.name);
    if (c > kHelpColumn - 1) {
      fputc('\n', out);
      c = 0;
    }
    fprintf(out, "%*s", kHelpColumn - c, "");
    const char* text = row.help;
    const char* nl = strchr(text, '\n');
    fprintf(out, "%.*s\n", int(nl ? nl - text : strlen(text)), text);
    while (nl) {
      text = nl + 1;
      nl = strchr(text, '\n');
      fprintf(out, "%*s%.*s\n", kHelpColumn, "", int(nl ? nl - text : strlen(text)), text);
    }
  }
}

const OptionDef* OptionTable::find(const std::string& longName) const {
  for (const OptionDef& row : rows_)
    if (longName == row.name) return &row;
  return nullptr;
}

const OptionDef* OptionTable::find(int shortName) const {
  for (const OptionDef& row : rows_)
    if (shortName != 0 && row.shortName == shortName) return &row;
  return nullptr;
}
