#ifndef DRIVER_BASE_HTTP_TEXTHELPERS_H
#define DRIVER_BASE_HTTP_TEXTHELPERS_H

// Small text helpers shared by the HTTP client, request signing and the
// model-file container: Base64 (standard alphabet, "=" padding) and
// splitting, joining, case and blank handling of byte strings. Case
// conversion is per byte in the "C" locale (ASCII letters only). All are
// re-entrant.

#include <cstdint>
#include <string>
#include <vector>

// Base64 of length bytes. Without noLineBreaks every line of 64 characters,
// and the last line, ends with "\n"; with it there are no line breaks. Empty
// input gives an empty text.
std::string base64Encode(const void* bytes, uint32_t length, bool noLineBreaks);

// Decodes text into out and returns the number of bytes decoded (<= 0 when
// nothing was decoded). out is left at the length of text, an upper bound;
// the caller trims it to the count. Text with "\n" is read as lines.
int base64Decode(const std::string& text, std::vector<uint8_t>& out);

// Pieces of text between separators, empty ones included: "" gives {""},
// "a," gives {"a", ""}.
std::vector<std::string> splitAtChar(const std::string& text, char separator);

// The pieces joined with separator; a separator goes before a piece only when
// the result so far is not empty, so leading empty pieces leave none.
std::string joinStrings(const std::vector<std::string>& pieces, char separator);

std::string toLower(const std::string& text);
std::string toUpper(const std::string& text);

// text without its leading and trailing spaces and tabs.
std::string trimBlanks(const std::string& text);

#endif
