#ifndef DRIVER_BASE_OPTIONPARSE_H
#define DRIVER_BASE_OPTIONPARSE_H

// Option-value parsers and text splitters.
//
// Parsers return 0, EINVAL (no number / no boolean in the text) or ERANGE (a
// number was read but clamped to its range, or the conversion overflowed).
// They never print or throw; callers word the error. Integer parsers take
// their base from the text (0x hexadecimal, leading 0 octal, else decimal)
// and ignore characters after the number. All are reentrant.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

int parseBool(const char* text, bool* result);
int parseInt(const char* text, int32_t* result);
int parseIntInRange(const char* text, int32_t min, int32_t max, int32_t* result);
int parseUnsigned(const char* text, uint32_t* result);
int parseLong(const char* text, int64_t* result);
int parseDouble(const char* text, double* result);
int parseDoubleInRange(const char* text, double min, double max, double* result);

// Texts for the ERANGE messages of the in-range parsers, e.g.
// "not an integer >= 1" or "out of range [0.000000, 1.000000]".
std::string describeIntRange(int32_t min, int32_t max);
std::string describeDoubleRange(double min, double max);

// Splitters append to the caller's container and never clear it. Pieces
// between separators may be empty; an empty last piece is dropped. The
// separator must not be empty.
void splitInPlace(char* text, const char* sep, std::vector<char*>* pieces);
void splitString(const std::string& text, const std::string& sep, std::vector<std::string>* pieces);

// Items cut as by splitString, each cut at its first key/value separator
// ("k=v=w" is k -> "v=w"; an item without one is a key with an empty value).
void parseKeyValueList(const std::string& text, const std::string& itemSep, const std::string& kvSep,
                       std::vector<std::pair<std::string, std::string>>* pairs);
void parseKeyValueMap(const std::string& text, const std::string& itemSep, const std::string& kvSep,
                      std::map<std::string, std::string>* map);

// Option values as a user writes them: the whole text is one base-10 number
// and nothing else (no blanks, no trailing text, no "0x", no inf or nan).
// parseDecimalInteger takes an optional sign and digits; parseDecimalReal
// also a decimal point and an exponent ("1e-3", "-.5", "2."). Both return
// 0, EINVAL (not such a number, or empty) or ERANGE (it does not fit 64 bits,
// or overflows a double; the result is then untouched). A real that
// underflows reads as the nearest value strtod gives (0 or a denormal).
int parseDecimalInteger(const char* text, int64_t* result);
int parseDecimalReal(const char* text, double* result);

// A base-10 count with an optional K, M or G suffix (either case) meaning
// 2^10, 2^20, 2^30; characters after the suffix letter are ignored (2GB is
// 2 GiB). Returns false when the text does not start with digits (an
// optional sign first), when anything else follows them, or when the count
// does not fit 64 bits.
bool parseSizeWithSuffix(const char* text, int64_t* result);

// parseDecimalInteger into 32 bits: false when it is not one or does not fit.
bool parseStrictInt(const char* text, int32_t* result);

#endif
