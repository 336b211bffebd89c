/*
 * Parses command lines from tables of option rows, each saying how a value is converted and where
 * it is stored. The add methods collect rows, and build turns them into the arrays getopt_long
 * wants. parseInto matches rows to target objects and checks their defaults, then takes each
 * option through next and apply, which converts the text completely before storing it. Bad user
 * input is thrown as OptionError with a text made from the row, mistakes in the table itself as
 * std::logic_error. given_ and lastValues_ keep what the latest pass saw, for count and lastValue.
 * Since getopt_long works through process-wide variables (optind, optarg), two passes must not run
 * at the same time.
 */
#include "base/OptionTable.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/OptionParse.h"
#include "base/OutputFiles.h"

namespace {

// A value converted by its row, before it is stored.
struct Value {
  // Integers stay 64 bits wide here whatever the destination, so limits are compared before
  // anything is narrowed.
  int64_t i = 0;
  double d = 0;
  // The text itself, or for a choice the name as the row spells it.
  std::string s;
  std::vector<std::string> texts;
  std::vector<int64_t> ints;
  std::vector<double> reals;
};

bool sameName(const char* a, const char* b, bool ignoreCase) {
  return ignoreCase ? strcasecmp(a, b) == 0 : strcmp(a, b) == 0;
}

// Casts without a range check, so v must already fit: convertNumber has compared parsed numbers
// with the row's limits, while flag and choice values come from the table as they are. An
// unchecked 300 would land in a uint8_t as 44. List and string types have no case here and throw.
void storeInt(void* p, OptionType t, int64_t v) {
  switch (t) {
    case OptionType::kBool: *static_cast<bool*>(p) = v != 0; break;
    case OptionType::kInt8: *static_cast<int8_t*>(p) = int8_t(v); break;
    case OptionType::kUInt8: *static_cast<uint8_t*>(p) = uint8_t(v); break;
    case OptionType::kInt16: *static_cast<int16_t*>(p) = int16_t(v); break;
    case OptionType::kUInt16: *static_cast<uint16_t*>(p) = uint16_t(v); break;
    case OptionType::kInt32: *static_cast<int32_t*>(p) = int32_t(v); break;
    case OptionType::kUInt32: *static_cast<uint32_t*>(p) = uint32_t(v); break;
    case OptionType::kInt64: *static_cast<int64_t*>(p) = v; break;
    case OptionType::kUInt64: *static_cast<uint64_t*>(p) = uint64_t(v); break;
    case OptionType::kFloat: *static_cast<float*>(p) = float(v); break;
    case OptionType::kDouble: *static_cast<double*>(p) = double(v); break;
    default: throw std::logic_error("OptionTable: not a number destination");
  }
}

// The inverse of storeInt for integer destinations, used to compare and print defaults. A uint64_t
// above INT64_MAX comes back negative, just as storeInt would have received it.
int64_t loadInt(const void* p, OptionType t) {
  switch (t) {
    case OptionType::kBool: return *static_cast<const bool*>(p);
    case OptionType::kInt8: return *static_cast<const int8_t*>(p);
    case OptionType::kUInt8: return *static_cast<const uint8_t*>(p);
    case OptionType::kInt16: return *static_cast<const int16_t*>(p);
    case OptionType::kUInt16: return *static_cast<const uint16_t*>(p);
    case OptionType::kInt32: return *static_cast<const int32_t*>(p);
    case OptionType::kUInt32: return *static_cast<const uint32_t*>(p);
    case OptionType::kInt64: return *static_cast<const int64_t*>(p);
    case OptionType::kUInt64: return int64_t(*static_cast<const uint64_t*>(p));
    default: throw std::logic_error("OptionTable: not an integer destination");
  }
}

double loadReal(const void* p, OptionType t) {
  if (t == OptionType::kFloat) return *static_cast<const float*>(p);
  if (t == OptionType::kDouble) return *static_cast<const double*>(p);
  return double(loadInt(p, t));
}

// "%f" as the range texts have always read, unless that loses the number
// (very small or very large bounds), then "%g" with every digit needed.
std::string formatBound(double v) {
  char buf[512];
  const double a = std::fabs(v);
  if (a == 0 || (a >= 1e-4 && a < 1e15)) {
    snprintf(buf, sizeof buf, "%f", v);
    // Keeps the "%f" text only when it reads back as the same number: 0.5 stays "0.500000", but
    // 0.1234567 would print as 0.123457 and so goes on to formatOptionNumber.
    if (strtod(buf, nullptr) == v) return buf;
  }
  return formatOptionNumber(v);
}

// Words the limits for a refused value, leaving out an end that the destination type sets anyway.
// A real row with minimum 0, kOptionAboveMin and no maximum gives "not a double > 0.000000"; one
// limited to above 0 and up to 1 gives "out of range (0.000000, 1.000000]".
std::string describeRange(const OptionDef& row) {
  if (optionTypeIsReal(row.type)) {
    const double top = optionTypeRealMax(row.type);
    // An exclusive bound at the very end of the type still counts as a bound, because it refuses
    // that end value.
    const bool noMin = row.min <= -top && !(row.flags & kOptionAboveMin);
    const bool noMax = row.max >= top && !(row.flags & kOptionBelowMax);
    const std::string lo = formatBound(row.min), hi = formatBound(row.max);
    if (noMin && noMax) return "out of range";  // of the destination type
    if (noMax) return std::string("not a double ") + (row.flags & kOptionAboveMin ? "> " : ">= ") + lo;
    if (noMin) return std::string("not a double ") + (row.flags & kOptionBelowMax ? "< " : "<= ") + hi;
    return std::string("out of range ") + (row.flags & kOptionAboveMin ? "(" : "[") + lo + ", " + hi +
           (row.flags & kOptionBelowMax ? ")" : "]");
  }
  const bool noMin = row.imin == optionTypeMin(row.type);
  const bool noMax = row.imax == optionTypeMax(row.type);
  // A plain int or long out of its type's range, as its parser says it; a
  // narrower destination names its range.
  const bool wide = row.type == OptionType::kInt32 || row.type == OptionType::kInts ||
                    row.type == OptionType::kInt64 || row.type == OptionType::kUInt64;
  if (noMin && noMax && wide) return "out of range";
  if (noMax && !noMin) return "not an integer >= " + std::to_string(row.imin);
  if (noMin && !noMax) return "not an integer <= " + std::to_string(row.imax);
  // Reached with both ends limited, or with neither when the type is not a wide one.
  return "out of range [" + std::to_string(row.imin) + ", " + std::to_string(row.imax) + "]";
}

// Replaces the {tokens} of a row's or table's own text.
std::string expand(const char* text, const std::string& owner, const char* option, const char* value,
                   const std::string& range, const char* arg) {
  // Goes through the text once and does not look at inserted text again, so a user's value that
  // contains "{range}" appears as typed. Braces that match no token are copied.
  std::string out;
  for (const char* p = text; *p; ++p) {
    struct Token {
      const char* name;
      std::string value;
    } tokens[] = {{"{owner}", owner},
                  {"{option}", option ? option : ""},
                  {"{value}", value ? value : ""},
                  {"{range}", range},
                  {"{arg}", arg ? arg : ""}};
    bool replaced = false;
    for (const Token& t : tokens) {
      const size_t n = strlen(t.name);
      if (strncmp(p, t.name, n) == 0) {
        out += t.value;
        // Moves to the token's last character; the loop's own ++p steps past it.
        p += n - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += *p;
  }
  return out;
}


}  // namespace

// Tries more digits until the text reads back as the same double: 0.1 stops at 6 digits, 1/3 needs
// 16. Seventeen are enough for any finite double, so the loop's end loses nothing.
std::string formatOptionNumber(double v) {
  char buf[64];
  for (int digits = 6; digits <= 17; ++digits) {
    snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (strtod(buf, nullptr) == v) break;
  }
  return buf;
}

// Prints whole numbers without an exponent: a million is "1000000" here, where formatOptionNumber
// gives "1e+06". The limit is 2^53, below which a double holds each whole number exactly.
// Fractions, larger values and infinities go to formatOptionNumber.
std::string formatCount(double v) {
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  return formatOptionNumber(v);
}

// Copies rows up to the one with a null name. That closing row carries the settings of the table:
// its unknownText, if set, replaces an earlier one, and its flags are added to those of tables
// added before.
void OptionTable::add(const OptionDef* table) {
  const OptionDef* row = table;
  for (; row->name; ++row) rows_.push_back(*row);
  if (row->unknownText) unknownText_ = row->unknownText;
  tableFlags_ |= row->flags;
  reset();
}

// Adds a row alone: its flags apply to that row and do not join tableFlags_.
void OptionTable::add(const OptionDef& row) {
  rows_.push_back(row);
  reset();
}

// Drops the arrays made from rows_. The next call of next() then builds them again and, through
// build, starts at the first argument, so this is needed after a change of rows and before each
// new pass.
void OptionTable::reset() {
  longOptions_.reset();
  shortOptions_.clear();
}

// Entry i of the long options describes rows_[i], which lets parseInto use getopt_long's index on
// rows_ directly. The letter is the value getopt_long returns, so a row without one returns 0.
void OptionTable::build() {
  longOptions_.reset(new struct option[rows_.size() + 1]);
  shortOptions_.clear();
  for (size_t i = 0; i < rows_.size(); ++i) {
    const OptionDef& row = rows_[i];
    int letter = row.shortName & 0xff;
    if (letter != 0) {
      shortOptions_ += char(letter);
      // One colon makes a value required, two make it optional; getopt takes an optional one only
      // from the same word, as in "-x5".
      if (row.argument == 1) shortOptions_ += ":";
      if (row.argument == 2) shortOptions_ += "::";
    }
    longOptions_[i] = {row.name, row.argument, nullptr, letter};
  }
  // getopt_long finds the end of the array by this all-zero entry, the extra one allocated above.
  longOptions_[rows_.size()] = {nullptr, 0, nullptr, 0};
  // 0 rather than 1: glibc then also forgets a half-consumed cluster of
  // short options left over from an earlier segment, and starts at argv[1].
  optind = 0;
}

// Returns what getopt_long returns: a row's letter, 0 for a long option without a letter, '?' for
// an option it refuses, -1 at the end. *longIndex is set only when a long option matched, so it
// may be left over from an earlier call.
int OptionTable::next(int argc, char* const* argv, int* longIndex) {
  if (!longOptions_) build();
  return getopt_long(argc, argv, shortOptions_.c_str(), longOptions_.get(), longIndex);
}

std::string OptionTable::valueError(const std::string& owner, const OptionDef& row, const char* value,
                                    Refusal refusal) const {
  const bool outOfRange = refusal != Refusal::kInvalid;
  // A value that is too high uses the row's text for that side if it has one, else the general
  // range text. With no text of its own for the case, the row gets the standard wording further
  // down.
  const char* own = refusal == Refusal::kAbove && row.texts.above ? row.texts.above
                    : outOfRange                                  ? row.texts.range
                                                                  : row.texts.invalid;
  const bool numeric = row.kind == OptionKind::kNumber || row.type == OptionType::kInts || row.type == OptionType::kDoubles;
  const std::string range = numeric ? describeRange(row) : "";
  if (own) {
    std::string text = expand(own, owner, row.name, value, range, nullptr);
    // A row text that does not quote the value gets it appended, in front of a closing period:
    // "Bad depth." for --depth x becomes "Bad depth (--depth x).".
    if (!strstr(own, "{value}")) {
      const std::string what = std::string(" (--") + row.name + " " + (value ? value : "") + ")";
      const bool period = !text.empty() && text.back() == '.';
      text.insert(period ? text.size() - 1 : text.size(), what);
    }
    return text;
  }
  // kOptionSentences is looked at first and so wins over kOptionLineEnd when both are set.
  const bool sentences = tableFlags_ & kOptionSentences;
  const bool lineEnd = tableFlags_ & kOptionLineEnd;
  if (!outOfRange) {
    if (sentences) return formatError("%s: Invalid %s value %s.", owner.c_str(), row.name, value);
    return lineEnd ? formatError("%s: Invalid %s value %s\n", owner.c_str(), row.name, value)
                   : formatError("%s: Invalid %s value %s", owner.c_str(), row.name, value);
  }
  if (sentences) return formatError("%s: %s value %s is %s.", owner.c_str(), row.name, value, range.c_str());
  return lineEnd ? formatError("%s: %s val %s is %s\n", owner.c_str(), row.name, value, range.c_str())
                 : formatError("%s: %s val %s is %s", owner.c_str(), row.name, value, range.c_str());
}

std::string OptionTable::emptyError(const std::string& owner, const OptionDef& row) const {
  if (tableFlags_ & kOptionSentences) return formatError("%s: --%s was given an empty value.", owner.c_str(), row.name);
  return (tableFlags_ & kOptionLineEnd) ? formatError("%s: --%s was given an empty value\n", owner.c_str(), row.name)
                                        : formatError("%s: --%s was given an empty value", owner.c_str(), row.name);
}

// Fills in only {owner} and {arg}; the other tokens become empty text, and so does {arg} when arg
// is null.
std::string OptionTable::unknownError(const std::string& owner, const char* arg) const {
  return expand(unknownText_ ? unknownText_ : "{owner}: unknown option", owner, nullptr, nullptr, "", arg);
}

namespace {

// Whether the word of the long option getopt_long just returned (with its
// value in the same word after "=", in the next word, or none) is the
// option's whole name rather than an abbreviation of it.
bool spelledInFull(int argc, char** argv, const char* name) {
  // Compares pointers, not text: optarg is the start of the previous word only when the value
  // stood alone. For "--depth 5" the option is then two words back, for "--depth=5" one.
  const bool separateValue = optarg && optind >= 2 && optind - 1 < argc && optarg == argv[optind - 1];
  const int i = separateValue ? optind - 2 : optind - 1;
  if (i < 1 || i >= argc) return true;
  const char* word = argv[i];
  if (strncmp(word, "--", 2) != 0) return true;
  const size_t n = strlen(name);
  // The character after the name is read only once the whole name has matched, so a short word
  // such as "--dep" is not read past its end.
  return strncmp(word + 2, name, n) == 0 && (word[2 + n] == '\0' || word[2 + n] == '=');
}

// Converts one number for row (an option value or a list item); throws the
// row's message.
void convertNumber(const OptionTable& table, const std::string& owner, const OptionDef& row, OptionType type,
                   const char* item, const char* whole, int64_t* i, double* d) {
  using Refusal = OptionTable::Refusal;
  // Either the row or its table can ask for the lenient parsers, which take "0x10" as 16 and
  // ignore text after the number. The strict ones refuse both. In either case item is what gets
  // converted, and whole is what the message quotes.
  const bool loose = (row.flags | table.flags()) & kOptionLooseNumbers;
  // An overflowing number is out on the side of its sign.
  const Refusal overflow = item[0] == '-' ? Refusal::kBelow : Refusal::kAbove;
  if (optionTypeIsReal(type)) {
    const int rc = loose ? parseDouble(item, d) : parseDecimalReal(item, d);
    if (rc == EINVAL) throw OptionError(OptionError::kValue, table.valueError(owner, row, whole, Refusal::kInvalid));
    if (rc == ERANGE) throw OptionError(OptionError::kValue, table.valueError(owner, row, whole, overflow));
    // Written as negated comparisons so that a NaN, which the lenient parser lets through, fails
    // them and is refused.
    const bool low = (row.flags & kOptionAboveMin) ? !(*d > row.min) : !(*d >= row.min);
    const bool high = (row.flags & kOptionBelowMax) ? !(*d < row.max) : !(*d <= row.max);
    if (low) throw OptionError(OptionError::kValue, table.valueError(owner, row, whole, Refusal::kBelow));
    if (high) throw OptionError(OptionError::kValue, table.valueError(owner, row, whole, Refusal::kAbove));
    return;
  }
  const int rc = loose ? parseLong(item, i) : parseDecimalInteger(item, i);
  if (rc == EINVAL) throw OptionError(OptionError::kValue, table.valueError(owner, row, whole, Refusal::kInvalid));
  if (rc == ERANGE) throw OptionError(OptionError::kValue, table.valueError(owner, row, whole, overflow));
  if (*i < row.imin) throw OptionError(OptionError::kValue, table.valueError(owner, row, whole, Refusal::kBelow));
  if (*i > row.imax) throw OptionError(OptionError::kValue, table.valueError(owner, row, whole, Refusal::kAbove));
}

// Makes a Value from the text without touching the destination, so a refused value leaves the
// target as it was. Flag, ignored and custom rows do not read text, which may be null for them;
// the other kinds need it.
Value convert(const OptionTable& table, const std::string& owner, const OptionDef& row, const char* text) {
  Value v;
  const bool ignoreCase = row.flags & kOptionIgnoreCase;
  switch (row.kind) {
    case OptionKind::kFlag:
      v.i = row.flagValue;
      v.d = double(row.flagValue);
      break;
    case OptionKind::kBool:
      if (sameName(text, "true", ignoreCase))
        v.i = 1;
      else if (sameName(text, "false", ignoreCase))
        v.i = 0;
      else
        throw OptionError(OptionError::kValue, table.valueError(owner, row, text, OptionTable::Refusal::kInvalid));
      break;
    case OptionKind::kNumber:
      convertNumber(table, owner, row, row.type, text, text, &v.i, &v.d);
      break;
    case OptionKind::kText:
      v.s = text;
      break;
    case OptionKind::kAppend:
      if (row.type == OptionType::kInts || row.type == OptionType::kDoubles)
        convertNumber(table, owner, row, row.type, text, text, &v.i, &v.d);
      else
        v.s = text;
      break;
    case OptionKind::kList: {
      std::vector<std::string> items;
      splitString(text, row.separator, &items);
      const size_t n = strlen(row.separator);
      // splitString drops an empty last piece, so "1,2," would look the same as "1,2". The
      // trailing separator is noted here and judged after the loop.
      const bool trailing = strlen(text) >= n && n > 0 && strcmp(text + strlen(text) - n, row.separator) == 0;
      const bool numbers = row.type == OptionType::kInts || row.type == OptionType::kDoubles;
      for (const std::string& item : items) {
        // An empty item is an error in a number list or under kOptionRefuseEmpty; otherwise it is
        // skipped, so "a,,b" gives a and b.
        if (item.empty()) {
          if (numbers || (row.flags & kOptionRefuseEmpty))
            throw OptionError(OptionError::kValue, table.valueError(owner, row, text, OptionTable::Refusal::kInvalid));
          continue;
        }
        if (row.type == OptionType::kInts) {
          int64_t i = 0;
          // The null pointer for the real result is never written as long as optionTypeIsReal is
          // false for kInts; the kDoubles branch likewise needs it to be true. The message quotes
          // the whole list, not just the item.
          convertNumber(table, owner, row, row.type, item.c_str(), text, &i, nullptr);
          v.ints.push_back(i);
        } else if (row.type == OptionType::kDoubles) {
          double d = 0;
          convertNumber(table, owner, row, row.type, item.c_str(), text, nullptr, &d);
          v.reals.push_back(d);
        } else {
          v.texts.push_back(item);
        }
      }
      // Empty text has no items at all. A text list that allows it becomes an empty list, which
      // clears the destination when stored.
      if ((trailing || items.empty()) && (numbers || (row.flags & kOptionRefuseEmpty)))
        throw OptionError(OptionError::kValue, table.valueError(owner, row, text, OptionTable::Refusal::kInvalid));
      break;
    }
    // The choices end at a null name, and a row without choices refuses every text. Storing
    // c->name rather than the user's text gives one spelling even when case is ignored.
    case OptionKind::kChoice: {
      const OptionChoice* c = row.choices;
      while (c && c->name && !sameName(text, c->name, ignoreCase)) ++c;
      if (!c || !c->name)
        throw OptionError(OptionError::kValue, table.valueError(owner, row, text, OptionTable::Refusal::kInvalid));
      v.i = c->value;
      v.s = c->name;
      break;
    }
    case OptionKind::kIgnored:
    case OptionKind::kCustom:
      break;
  }
  return v;
}

// Writes through casts that nothing checks, so p must point to exactly the type row.type names. A
// repeated option replaces the earlier value for the other storing kinds, but kAppend rows add to
// it.
void store(const OptionDef& row, const Value& v, void* p) {
  switch (row.kind) {
    case OptionKind::kChoice:
      if (row.type == OptionType::kString)
        *static_cast<std::string*>(p) = v.s;
      else
        storeInt(p, row.type, v.i);
      break;
    case OptionKind::kFlag:
    case OptionKind::kBool:
      storeInt(p, row.type, v.i);
      break;
    case OptionKind::kNumber:
      if (optionTypeIsReal(row.type)) {
        if (row.type == OptionType::kFloat)
          *static_cast<float*>(p) = float(v.d);
        else
          *static_cast<double*>(p) = v.d;
      } else {
        storeInt(p, row.type, v.i);
      }
      break;
    case OptionKind::kText:
      *static_cast<std::string*>(p) = v.s;
      break;
    // Adds behind whatever the vector already holds, including elements it had before parsing.
    case OptionKind::kAppend:
      if (row.type == OptionType::kInts)
        static_cast<std::vector<int>*>(p)->push_back(int(v.i));
      else if (row.type == OptionType::kDoubles)
        static_cast<std::vector<double>*>(p)->push_back(v.d);
      else
        static_cast<std::vector<std::string>*>(p)->push_back(v.s);
      break;
    case OptionKind::kList:
      if (row.type == OptionType::kStrings) {
        *static_cast<std::vector<std::string>*>(p) = v.texts;
      } else if (row.type == OptionType::kStringSet) {
        *static_cast<std::set<std::string>*>(p) = std::set<std::string>(v.texts.begin(), v.texts.end());
      } else if (row.type == OptionType::kInts) {
        auto* out = static_cast<std::vector<int>*>(p);
        out->clear();
        // Narrows to int without a test; the row's limits, applied to each item in convertNumber,
        // must lie within int.
        for (int64_t i : v.ints) out->push_back(int(i));
      } else {
        *static_cast<std::vector<double>*>(p) = v.reals;
      }
      break;
    case OptionKind::kIgnored:
    case OptionKind::kCustom:
      break;
  }
}

// Whether the destination holds v (for the defaults of rows).
bool holds(const OptionDef& row, const Value& v, const void* p) {
  switch (row.kind) {
    case OptionKind::kChoice:
      if (row.type == OptionType::kString) return *static_cast<const std::string*>(p) == v.s;
      return loadInt(p, row.type) == v.i;
    case OptionKind::kBool:
      return loadInt(p, row.type) == v.i;
    case OptionKind::kNumber:
      // Compares in float: 0.1 read as a double differs from 0.1 stored in a float, so a
      // comparison in double would report a false mismatch.
      if (row.type == OptionType::kFloat) return *static_cast<const float*>(p) == float(v.d);
      if (row.type == OptionType::kDouble) return *static_cast<const double*>(p) == v.d;
      return loadInt(p, row.type) == v.i;
    case OptionKind::kText:
      return *static_cast<const std::string*>(p) == v.s;
    case OptionKind::kList:
      if (row.type == OptionType::kStrings) return *static_cast<const std::vector<std::string>*>(p) == v.texts;
      if (row.type == OptionType::kStringSet)
        return *static_cast<const std::set<std::string>*>(p) == std::set<std::string>(v.texts.begin(), v.texts.end());
      if (row.type == OptionType::kInts) {
        const auto& have = *static_cast<const std::vector<int>*>(p);
        return std::vector<int64_t>(have.begin(), have.end()) == v.ints;
      }
      return *static_cast<const std::vector<double>*>(p) == v.reals;
    // Flag, append, ignored and custom rows are not compared, so their defaults count as held.
    default:
      return true;
  }
}

std::string describeField(const OptionDef& row, const void* p) {
  switch (row.kind) {
    case OptionKind::kNumber:
      return optionTypeIsReal(row.type) ? formatOptionNumber(loadReal(p, row.type))
                                        : std::to_string(loadInt(p, row.type));
    case OptionKind::kBool:
    case OptionKind::kChoice:
      return std::to_string(loadInt(p, row.type));
    case OptionKind::kText:
      return "\"" + *static_cast<const std::string*>(p) + "\"";
    default:
      return "another value";
  }
}

}  // namespace

// Custom rows bypass convert and store: the row's own convert function or handler gets the raw
// text. The other rows are converted even without a target, so a bad value is refused on a pass
// that stores nothing.
void OptionTable::apply(const std::string& owner, const OptionDef& row, const char* value, void* target) const {
  if (row.kind == OptionKind::kCustom) {
    // Without an object there is nothing to hand to the row's function, so a custom value is not
    // examined at all.
    if (!target) return;
    if (row.convert) {
      row.convert(row.field(target), value, row.flagValue);
      return;
    }
    if (!row.handler) throw std::logic_error(owner + ": option " + row.name + " has no destination");
    if (target) row.handler(target, value);
    return;
  }
  const Value v = convert(*this, owner, row, value);
  if (target && row.field) store(row, v, row.field(target));
}

// Compares the default stated in the row with what the object really holds. It must run before
// options are applied: once a field with a defaultText has been changed by an option, another
// storing pass into the same object throws here.
void OptionTable::checkDefault(const std::string& owner, const OptionDef& row, void* target) const {
  if (!row.defaultText || !row.field) return;
  const void* p = row.field(target);
  Value v;
  try {
    v = convert(*this, owner, row, row.defaultText);
  } catch (const OptionError& e) {
    // The text came from the table and not from the user, so the OptionError becomes a
    // logic_error.
    throw std::logic_error(owner + ": the default " + row.defaultText + " of option " + row.name +
                           " is not a value of the option: " + e.what());
  }
  if (!holds(row, v, p))
    throw std::logic_error(owner + ": the default " + row.defaultText + " of option " + row.name +
                           " is not the value in effect, " + describeField(row, p));
}

std::vector<std::string> OptionTable::parseInto(const std::string& owner, int argc, char** argv,
                                                const Target* targets, size_t count, bool store) {
  // Runs parallel to rows_. With store false the pointers stay null, and apply then converts
  // without writing.
  std::vector<void*> objects(rows_.size(), nullptr);
  for (size_t i = 0; store && i < rows_.size(); ++i) {
    const OptionDef& row = rows_[i];
    if (!row.field && !row.handler) continue;
    // Takes the first target whose tag is the row's. A row with a field or handler but no matching
    // object is a mistake in the set-up and throws before any option is read.
    for (size_t t = 0; t < count && !objects[i]; ++t)
      if (targets[t].tag == row.target) objects[i] = targets[t].object;
    if (!objects[i]) throw std::logic_error(owner + ": option " + row.name + " belongs to no object parsed");
    checkDefault(owner, row, objects[i]);
  }
  // Forces next to build again, which also sets optind back for this argv.
  reset();
  given_.assign(rows_.size(), 0);
  lastValues_.assign(rows_.size(), std::string());
  int index = 0, c;
  while ((c = next(argc, argv, &index)) != -1) {
    // index is used only when c is 0, the one case where it surely belongs to this option. '?'
    // covers an unknown or ambiguous name as well as a missing value, and all end in the
    // unknown-option message.
    const OptionDef* row = c == 0 ? &rows_[size_t(index)] : c == '?' ? nullptr : find(c);
    if (row && c == 0 && (tableFlags_ & kOptionFullNames) && !spelledInFull(argc, argv, row->name)) row = nullptr;
    if (!row) {
      const char* arg = optind > 0 && optind <= argc ? argv[optind - 1] : nullptr;
      throw OptionError(OptionError::kUnknown, unknownError(owner, arg));
    }
    // An empty file name would be taken for no file at all: the option
    // would be dropped without a word.
    if (row->touchesFiles && row->argument != 0 && optarg && !*optarg)
      throw OptionError(OptionError::kValue, emptyError(owner, *row));
    // Registers the path as an input only when storing, so a checking pass leaves the run's list
    // of inputs alone.
    if (store && row->readsFile && optarg) OutputFiles::run().addInput(optarg);
    const size_t at = size_t(row - rows_.data());
    apply(owner, *row, optarg, objects[at]);
    // Counted after apply, so an option whose value throws is not recorded as given.
    ++given_[at];
    lastValues_[at] = optarg ? optarg : "";
  }
  std::vector<std::string> positional;
  // GNU getopt_long normally moves words that are not options behind the options, so argv may come
  // back reordered and the rest starts at optind.
  for (int i = optind; i < argc; ++i) positional.push_back(argv[i]);
  return positional;
}

// Runs the same loop without objects: unknown options, empty file names and values that do not
// convert throw as they would in a storing pass. given_ and lastValues_ are overwritten too.
void OptionTable::check(const std::string& owner, int argc, char** argv) {
  parseInto(owner, argc, argv, nullptr, 0, false);
  reset();
}

// Prints the optional printf-style header, then one entry for each row that has help text; rows
// without it stay hidden.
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
    // Keeps at least one blank before the help. Both forms put 8 characters before the name, so 15
    // letters end at 23 and fit, while 16 reach 24 and push the help to the next line.
    if (c > kHelpColumn - 1) {
      fputc('\n', out);
      c = 0;
    }
    fprintf(out, "%*s", kHelpColumn - c, "");
    const char* text = row.help;
    const char* nl = strchr(text, '\n');
    fprintf(out, "%.*s\n", int(nl ? nl - text : strlen(text)), text);
    // Further lines of the help text are indented to the same column.
    while (nl) {
      text = nl + 1;
      nl = strchr(text, '\n');
      fprintf(out, "%*s%.*s\n", kHelpColumn, "", int(nl ? nl - text : strlen(text)), text);
    }
  }
}

// Bounded by given_ as well, which is empty before the first pass and shorter than rows_ when rows
// were added after it; such rows count as not given.
size_t OptionTable::count(const char* longName) const {
  for (size_t i = 0; i < rows_.size() && i < given_.size(); ++i)
    if (strcmp(rows_[i].name, longName) == 0) return given_[i];
  return 0;
}

// Null when the option was not given or takes no value, and "" when an optional value was left
// out. The pointer lasts only until the next pass, which refills lastValues_.
const char* OptionTable::lastValue(const char* longName) const {
  for (size_t i = 0; i < rows_.size() && i < given_.size(); ++i)
    if (strcmp(rows_[i].name, longName) == 0) return given_[i] && rows_[i].argument ? lastValues_[i].c_str() : nullptr;
  return nullptr;
}

// Matches whole names only, unlike getopt_long with its abbreviations. The pointer leads into
// rows_, so adding a row may invalidate it.
const OptionDef* OptionTable::find(const std::string& longName) const {
  for (const OptionDef& row : rows_)
    if (longName == row.name) return &row;
  return nullptr;
}

// Compares two texts by what they convert to: "1e-3" and "0.001" are the same for a real row.
// Custom rows can be compared only as text, and a text that does not convert equals nothing but
// itself.
bool OptionTable::sameValue(const OptionDef& row, const char* a, const char* b) const {
  if (strcmp(a, b) == 0 || row.kind == OptionKind::kFlag || row.kind == OptionKind::kIgnored) return true;
  if (row.kind == OptionKind::kCustom) return false;
  Value x, y;
  try {
    x = convert(*this, std::string(), row, a);
    y = convert(*this, std::string(), row, b);
  } catch (const OptionError&) {
    return false;
  }
  // Two texts that round to the same float would store the same value, so they are compared after
  // rounding.
  if (row.type == OptionType::kFloat) return float(x.d) == float(y.d);
  if (row.type == OptionType::kDouble || row.type == OptionType::kDoubles)
    return x.d == y.d && x.reals == y.reals;
  return x.i == y.i && x.s == y.s && x.texts == y.texts && x.ints == y.ints;
}

// Zero means that a row has no letter, so it must not match the first such row.
const OptionDef* OptionTable::find(int shortName) const {
  for (const OptionDef& row : rows_)
    if (shortName != 0 && row.shortName == shortName) return &row;
  return nullptr;
}
