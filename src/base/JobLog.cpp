/*
 * Builds the whole text in memory before writing it; an entry without values still prints its name
 * and colon.
 */
#include "base/JobLog.h"

std::string JobLog::format() const {
  std::string text;
  for (const auto& entry : entries_) {
    text += entry.first;
    text += ':';
    for (const auto& value : entry.second) {
      text += ' ';
      text += value;
    }
    text += '\n';
  }
  return text;
}

void JobLog::print(FILE* out) const {
  std::string text = format();
  fwrite(text.data(), 1, text.size(), out);
}
