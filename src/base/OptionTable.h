#ifndef DRIVER_BASE_OPTIONTABLE_H
#define DRIVER_BASE_OPTIONTABLE_H

// OptionTable: the options of one command-line segment (the driver's, or
// one algorithm's), read, checked and stored from one static table of
// typed rows, and printed as a usage block.
//
// Each row names its option, its kind, its range and default, where the
// value goes and its help text; parsing, range checks and messages come from
// the row. A table is a static array ending with a row whose name is null,
// usually a static member of the class it fills, so that the rows may name
// private members:
//
//   // Haplo.h:   static const OptionDef kOptions[];
//   using Row = OptionRows<Haplo>;
//   const OptionDef Haplo::kOptions[] = {
//       Row::text<&Haplo::dbsnp_>("dbsnp", "dbSNP file").letter('d').input(),
//       Row::number<&Haplo::opt_, &HaploOptions::minBaseQual>("min_base_qual", "Minimum base quality")
//           .range(0, 255).byDefault("10"),
//       Row::number<&Haplo::opt_, &HaploOptions::fraction>("frac").range(0.0, 1.0).byDefault("0.5"),
//       Row::choice<&Haplo::mode_>("emit_mode", kEmitModes).ignoreCase(),
//       Row::flag<&Haplo::merge_>("merge"),
//       Row::call<&Haplo::setMask>("read_flag_mask", "Modify read flag mask"),
//       Row::ignored("legacy_option", 1),
//       endOfOptions(),
//   };
//   ...
//   OptionTable table(kOptions);
//   if (helpMode()) { printUsage(kUsage, table); return; }
//   std::vector<std::string> outputs = table.parse(name(), argc, argv, this);
//
// A number is the whole value written in base 10 (a real may have a point
// and an exponent); anything else, and a number outside the row's range,
// ends parsing with OptionError naming the option and the value; so does an
// empty value of a row marked files(). A repeated
// option keeps its last value, except for the kinds that collect
// (kAppend). A row's default (byDefault) documents the value in effect when
// the option is not given; parse() checks it against the destination, so
// the table cannot drift from the code.
//
// Rows without a destination (plain {name, argument, letter, help} rows)
// are stepped through with next() by callers that handle values themselves.
//
// Not thread-safe: getopt's state is process-wide. Each segment's table must
// be new (or changed, or reset) when its parsing starts, so that parsing
// restarts at the segment's second element.

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

// What a row does with its value.
enum class OptionKind : uint8_t {
  kCustom,   // no destination: the caller (next()) or the row's handler
  kFlag,     // no value: stores the row's flag value
  kBool,     // "true" or "false" (letter case as the row says)
  kNumber,   // a whole base-10 integer or real within the row's range
  kText,     // the value as it stands
  kAppend,   // the value appended to a list; every occurrence counts
  kList,     // the value cut at the row's separator (numbers or texts)
  kChoice,   // one of the row's names, stored as its number
  kIgnored,  // accepted without effect
};

// The type of a row's destination.
enum class OptionType : uint8_t {
  kNone, kBool, kInt8, kUInt8, kInt16, kUInt16, kInt32, kUInt32, kInt64, kUInt64,
  kFloat, kDouble, kString, kStrings, kStringSet, kInts, kDoubles,
};

// The integer range and the largest real of a destination type (a list's
// items for kInts and kDoubles).
constexpr int64_t optionTypeMin(OptionType t) {
  switch (t) {
    case OptionType::kInt8: return INT8_MIN;
    case OptionType::kInt16: return INT16_MIN;
    case OptionType::kInt32: case OptionType::kInts: return INT32_MIN;
    case OptionType::kInt64: return INT64_MIN;
    default: return 0;
  }
}
constexpr int64_t optionTypeMax(OptionType t) {
  switch (t) {
    case OptionType::kBool: return 1;
    case OptionType::kInt8: return INT8_MAX;
    case OptionType::kUInt8: return UINT8_MAX;
    case OptionType::kInt16: return INT16_MAX;
    case OptionType::kUInt16: return UINT16_MAX;
    case OptionType::kInt32: case OptionType::kInts: return INT32_MAX;
    case OptionType::kUInt32: return UINT32_MAX;
    case OptionType::kInt64: case OptionType::kUInt64: return INT64_MAX;
    default: return 0;
  }
}
constexpr bool optionTypeIsReal(OptionType t) {
  return t == OptionType::kFloat || t == OptionType::kDouble || t == OptionType::kDoubles;
}
constexpr double optionTypeRealMax(OptionType t) {
  return t == OptionType::kFloat ? 3.40282346638528859812e+38 : 1.7976931348623157e308;
}

// One name of a choice row and the number it stores; a list of them ends
// with a null name.
struct OptionChoice {
  const char* name;
  int64_t value;
};

// Error texts of a row or table that replace the standard wording. Each is a
// template: "{owner}" (the algorithm's name), "{option}", "{value}",
// "{range}" (the range's description) and "{arg}" (the argument that was
// not understood) are replaced; everything else is kept as written. A row's
// text without "{value}" gets " (--OPTION VALUE)" before its final period,
// so that every refusal says what was refused.
struct OptionTexts {
  const char* invalid = nullptr;  // the value is not of the row's kind
  const char* range = nullptr;    // a number outside the range
  const char* above = nullptr;    // a number above it, when that is said apart
};

// Texts of a count (OptionDef::countUpTo) whose refusal below 1 keeps the
// standard wording while the bound above it is told as a range.
constexpr const char kCountBelowOneText[] = "Error: {owner}: {option} val {value} is not an integer >= 1";
constexpr const char kCountAboveText[] = "Error: {owner}: {option} val {value} is {range}";

enum OptionRowFlag : uint8_t {
  kOptionAboveMin = 1,       // the minimum itself is refused (x > min)
  kOptionBelowMax = 2,       // the maximum itself is refused (x < max)
  kOptionIgnoreCase = 4,     // choice and true/false names in any letter case
  kOptionRefuseEmpty = 8,    // a list item may not be empty
  kOptionSentences = 16,     // end row: standard messages end with "." ("value" for "val")
  // Row or end row: numbers as the C library reads them: an integer takes
  // its base from its prefix (0x hexadecimal, 0 octal), and whatever follows
  // the number is ignored ("20x" is 20, "1.5" for an integer is 1).
  kOptionLooseNumbers = 32,
  kOptionLineEnd = 64,       // end row: standard messages end with "\n"
  // End row: a long option is spelled in full; an abbreviation that getopt
  // would take for the one option it begins is an unknown option.
  kOptionFullNames = 128,
};

struct OptionDef {
  const char* name;  // long name without "--"; null ends a table
  int argument;      // 0 none, 1 required, 2 optional (getopt_long's has_arg)
  int shortName;     // one-letter short option, or 0
  const char* help;  // may hold "\n"; null hides the row from usage()
  // The option names a file or changes what the run reads or writes
  // (inputs, outputs, configuration files, merging): options that come from
  // outside the command line, such as a model file's, may not use it. Its
  // value may not be empty.
  bool touchesFiles = false;
  // The option names a file the run writes (besides its positional output):
  // a sharded run's part of its own, whose name may differ from part to part.
  bool writesFile = false;
  // The option's values are inputs of the run as the words after its
  // positional output are, read before those (a joint caller's -v): a
  // sharded job's parts may give one file either way.
  bool listsInputs = false;
  // The option's value names a file the run reads (known sites, a table, a
  // model, a target list): parse() registers each value as it meets it
  // with the run's OutputFiles (addInput), so that no output of the run,
  // declared before or after, may be that file or one of its index files.
  bool readsFile = false;

  OptionKind kind = OptionKind::kCustom;
  OptionType type = OptionType::kNone;
  uint8_t flags = 0;
  // The destination inside the object parse() fills, and the class that
  // object must be (a tag); or a handler method called with the value (null
  // for a flag).
  void* (*field)(void*) = nullptr;
  void (*handler)(void*, const char*) = nullptr;
  // With a field: converts the value into the destination itself, given the
  // row's flag value as its parameter (values with a syntax of their own).
  void (*convert)(void*, const char*, int64_t) = nullptr;
  const void* target = nullptr;
  // Range of numbers (and of list items): integers in imin..imax, reals in
  // min..max; each is the destination type's whole range unless narrowed.
  int64_t imin = 0, imax = 0;
  double min = 0, max = 0;
  const char* defaultText = nullptr;   // the value in effect without the option
  const OptionChoice* choices = nullptr;
  const char* separator = nullptr;     // list items
  int64_t flagValue = 1;               // what a flag stores
  OptionTexts texts = {};              // row: bad values
  const char* unknownText = nullptr;   // end row: an option not in the table

  // Modifiers, for rows written as OptionRows<T>::... expressions.
  constexpr OptionDef letter(int c) const { OptionDef r = *this; r.shortName = c; return r; }
  constexpr OptionDef files() const { OptionDef r = *this; r.touchesFiles = true; return r; }
  constexpr OptionDef output() const { OptionDef r = files(); r.writesFile = true; return r; }
  constexpr OptionDef input() const { OptionDef r = files(); r.readsFile = true; return r; }
  constexpr OptionDef inputs() const { OptionDef r = input(); r.listsInputs = true; return r; }
  constexpr OptionDef hidden() const { OptionDef r = *this; r.help = nullptr; return r; }
  constexpr OptionDef byDefault(const char* text) const { OptionDef r = *this; r.defaultText = text; return r; }
  constexpr OptionDef value(int64_t v) const { OptionDef r = *this; r.flagValue = v; return r; }
  constexpr OptionDef ignoreCase() const { OptionDef r = *this; r.flags |= kOptionIgnoreCase; return r; }
  constexpr OptionDef looseNumbers() const { OptionDef r = *this; r.flags |= kOptionLooseNumbers; return r; }
  constexpr OptionDef refuseEmpty() const { OptionDef r = *this; r.flags |= kOptionRefuseEmpty; return r; }
  constexpr OptionDef invalidText(const char* t) const { OptionDef r = *this; r.texts.invalid = t; return r; }
  constexpr OptionDef rangeText(const char* t) const { OptionDef r = *this; r.texts.range = t; return r; }
  constexpr OptionDef aboveText(const char* t) const { OptionDef r = *this; r.texts.above = t; return r; }
  // One text for both kinds of bad value.
  constexpr OptionDef message(const char* t) const { return invalidText(t).rangeText(t); }
  // Narrows the range to [lo, hi] (within the destination type's).
  constexpr OptionDef range(int64_t lo, int64_t hi) const {
    if (optionTypeIsReal(type)) return range(double(lo), double(hi));
    OptionDef r = *this;
    r.imin = lo > imin ? lo : imin;
    r.imax = hi < imax ? hi : imax;
    r.min = double(r.imin);
    r.max = double(r.imax);
    return r;
  }
  constexpr OptionDef range(int lo, int hi) const { return range(int64_t(lo), int64_t(hi)); }
  constexpr OptionDef range(double lo, double hi) const {
    if (!optionTypeIsReal(type)) {
      // Integer rows: the whole numbers inside [lo, hi].
      const double l = lo > double(imin) ? lo : double(imin);
      const double h = hi < double(imax) ? hi : double(imax);
      int64_t il = int64_t(l), ih = int64_t(h);
      if (double(il) < l) ++il;
      if (double(ih) > h) --ih;
      return range(il, ih);
    }
    OptionDef r = *this;
    r.min = lo > min ? lo : min;
    r.max = hi < max ? hi : max;
    return r;
  }
  constexpr OptionDef atLeast(int64_t lo) const { return optionTypeIsReal(type) ? range(double(lo), max) : range(lo, imax); }
  constexpr OptionDef atLeast(int lo) const { return atLeast(int64_t(lo)); }
  constexpr OptionDef atLeast(double lo) const { return range(lo, max); }
  constexpr OptionDef atMost(int64_t hi) const { return optionTypeIsReal(type) ? range(min, double(hi)) : range(imin, hi); }
  constexpr OptionDef atMost(int hi) const { return atMost(int64_t(hi)); }
  constexpr OptionDef atMost(double hi) const { return range(min, hi); }
  // A count from 1 to hi; a value above hi is told the range.
  constexpr OptionDef countUpTo(int64_t hi) const {
    return range(int64_t(1), hi).rangeText(kCountBelowOneText).aboveText(kCountAboveText);
  }
  // Reals: the bound itself is refused.
  constexpr OptionDef above(double lo) const { OptionDef r = range(lo, max); r.flags |= kOptionAboveMin; return r; }
  constexpr OptionDef below(double hi) const { OptionDef r = range(min, hi); r.flags |= kOptionBelowMax; return r; }
};

// The row ending a table; it may carry the table's own wording: the text for
// an option not in the table (default "{owner}: unknown option"),
// kOptionSentences for tables whose standard messages are full sentences and
// kOptionLineEnd for those that end theirs with a line break,
// kOptionLooseNumbers for the whole table and kOptionFullNames for tables
// whose long names may not be abbreviated.
constexpr OptionDef endOfOptions(const char* unknownText = nullptr, uint8_t flags = 0) {
  OptionDef r{nullptr, 0, 0, nullptr};
  r.unknownText = unknownText;
  r.flags = flags;
  return r;
}

// An option error: a value that is not what its row takes, an option not in
// the table, or a missing value. Raised before anything is stored for the
// option.
class OptionError : public std::invalid_argument {
 public:
  enum Reason { kUnknown, kValue };
  OptionError(Reason reason, const std::string& text) : std::invalid_argument(text), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

namespace option_detail {

template <class T>
struct Tag {
  static constexpr char id = 0;
};

template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

template <class T, auto... Path>
struct Field;
// The last step of a path is a member of T, or a variable of the program
// (a pointer to it) that the option sets whatever object is parsed.
template <class P>
struct Destination;
template <class C, class M>
struct Destination<M C::*> {
  using Type = M;
};
template <class M>
struct Destination<M*> {
  using Type = M;
};

template <class T, auto Last>
struct Field<T, Last> {
  using Type = typename Destination<decltype(Last)>::Type;
  static void* get(void* obj) {
    if constexpr (std::is_member_object_pointer<decltype(Last)>::value)
      return &(static_cast<T*>(obj)->*Last);
    else
      return Last;
  }
};

template <class T, auto First, auto Next, auto... Rest>
struct Field<T, First, Next, Rest...> {
  // A member on the way may be an object or a pointer to one.
  using Member = typename MemberOf<decltype(First)>::Type;
  using Inner = std::remove_pointer_t<Member>;
  using Type = typename Field<Inner, Next, Rest...>::Type;
  static void* get(void* obj) {
    auto& m = static_cast<T*>(obj)->*First;
    if constexpr (std::is_pointer<Member>::value)
      return Field<Inner, Next, Rest...>::get(m);
    else
      return Field<Inner, Next, Rest...>::get(&m);
  }
};

template <class T, auto Method>
void callHandler(void* obj, const char* value) {
  (static_cast<T*>(obj)->*Method)(value);
}

template <class V, auto Convert>
void callConverter(void* destination, const char* value, int64_t parameter) {
  Convert(static_cast<V*>(destination), value, parameter);
}

// The OptionType of a destination, and its range.
template <class V>
constexpr OptionType typeOf() {
  using U = std::conditional_t<std::is_enum<V>::value, std::underlying_type<V>, std::common_type<V>>;
  using W = typename U::type;
  if constexpr (std::is_same<W, bool>::value) return OptionType::kBool;
  else if constexpr (std::is_same<W, float>::value) return OptionType::kFloat;
  else if constexpr (std::is_same<W, double>::value) return OptionType::kDouble;
  else if constexpr (std::is_same<W, std::string>::value) return OptionType::kString;
  else if constexpr (std::is_integral<W>::value) {
    constexpr bool s = std::is_signed<W>::value;
    if constexpr (sizeof(W) == 1) return s ? OptionType::kInt8 : OptionType::kUInt8;
    else if constexpr (sizeof(W) == 2) return s ? OptionType::kInt16 : OptionType::kUInt16;
    else if constexpr (sizeof(W) == 4) return s ? OptionType::kInt32 : OptionType::kUInt32;
    else return s ? OptionType::kInt64 : OptionType::kUInt64;
  } else {
    return OptionType::kNone;
  }
}

}  // namespace option_detail

// Row makers for a table that fills objects of class T. Path is the chain of
// members from T to the destination: &T::field, or &T::settings,
// &Settings::field.
template <class T>
struct OptionRows {
  // An integer or real option; the kind follows the destination's type.
  // A std::vector<int> or std::vector<double> destination collects one
  // number per occurrence.
  template <auto... Path>
  static constexpr OptionDef number(const char* name, const char* help = nullptr) {
    using V = typename option_detail::Field<T, Path...>::Type;
    constexpr OptionType listed = listType<V>();
    constexpr bool many = listed == OptionType::kInts || listed == OptionType::kDoubles;
    constexpr OptionType type = many ? listed : option_detail::typeOf<V>();
    static_assert(type != OptionType::kNone && type != OptionType::kBool && type != OptionType::kString,
                  "a number option needs an integer or real destination");
    return make(name, 1, help, many ? OptionKind::kAppend : OptionKind::kNumber, type,
                &option_detail::Field<T, Path...>::get);
  }
  // No value; stores 1 (true), or the number given with value().
  template <auto... Path>
  static constexpr OptionDef flag(const char* name, const char* help = nullptr) {
    using V = typename option_detail::Field<T, Path...>::Type;
    return make(name, 0, help, OptionKind::kFlag, option_detail::typeOf<V>(), &option_detail::Field<T, Path...>::get);
  }
  // "true" or "false" into a bool.
  template <auto... Path>
  static constexpr OptionDef boolean(const char* name, const char* help = nullptr) {
    using V = typename option_detail::Field<T, Path...>::Type;
    static_assert(std::is_same<V, bool>::value, "a true/false option needs a bool destination");
    return make(name, 1, help, OptionKind::kBool, OptionType::kBool, &option_detail::Field<T, Path...>::get);
  }
  // The value as it stands into a std::string (a repeat replaces it), or
  // appended to a std::vector<std::string> (every occurrence is kept).
  template <auto... Path>
  static constexpr OptionDef text(const char* name, const char* help = nullptr) {
    using V = typename option_detail::Field<T, Path...>::Type;
    constexpr bool many = std::is_same<V, std::vector<std::string>>::value;
    static_assert(many || std::is_same<V, std::string>::value, "a text option needs a string or a list of strings");
    return make(name, 1, help, many ? OptionKind::kAppend : OptionKind::kText,
                many ? OptionType::kStrings : OptionType::kString, &option_detail::Field<T, Path...>::get);
  }
  // The value cut at separator into a list of texts (vector or set of
  // strings) or of numbers (vector of int or double, each item checked
  // against the row's range); a repeat replaces the list.
  template <auto... Path>
  static constexpr OptionDef list(const char* name, const char* separator, const char* help = nullptr) {
    using V = typename option_detail::Field<T, Path...>::Type;
    constexpr OptionType type = listType<V>();
    static_assert(type != OptionType::kNone, "a list option needs a vector of strings, ints or doubles, or a set of strings");
    OptionDef r = make(name, 1, help, OptionKind::kList, type, &option_detail::Field<T, Path...>::get);
    r.separator = separator;
    return r;
  }
  // One of the names of choices (ending with a null name); stores its number,
  // or into a std::string the name as the table writes it.
  template <auto... Path>
  static constexpr OptionDef choice(const char* name, const OptionChoice* choices, const char* help = nullptr) {
    using V = typename option_detail::Field<T, Path...>::Type;
    OptionDef r = make(name, 1, help, OptionKind::kChoice, option_detail::typeOf<V>(),
                       &option_detail::Field<T, Path...>::get);
    r.choices = choices;
    return r;
  }
  // Calls (object.*Method)(value) for every occurrence, the value null for
  // argument 0: for options whose effect is more than storing a value.
  template <auto Method>
  static constexpr OptionDef call(const char* name, int argument, const char* help = nullptr) {
    OptionDef r{name, argument, 0, help};
    r.handler = &option_detail::callHandler<T, Method>;
    r.target = &option_detail::Tag<T>::id;
    return r;
  }
  // Hands the value to Convert(destination, value, parameter), a function
  // of the layer that knows the value's syntax, e.g.
  //   Row::converted<readFlagMaskOption, &X::mask_>("read_flag_mask").value(kLocked)
  template <auto Convert, auto... Path>
  static constexpr OptionDef converted(const char* name, const char* help = nullptr) {
    using V = typename option_detail::Field<T, Path...>::Type;
    OptionDef r = make(name, 1, help, OptionKind::kCustom, OptionType::kNone, &option_detail::Field<T, Path...>::get);
    r.convert = &option_detail::callConverter<V, Convert>;
    r.flagValue = 0;
    return r;
  }
  // Accepted (with argument values taken as they are) without effect.
  static constexpr OptionDef ignored(const char* name, int argument, const char* help = nullptr) {
    OptionDef r{name, argument, 0, help};
    r.kind = OptionKind::kIgnored;
    return r;
  }

 private:
  template <class V>
  static constexpr OptionType listType() {
    if constexpr (std::is_same<V, std::vector<std::string>>::value) return OptionType::kStrings;
    else if constexpr (std::is_same<V, std::vector<int>>::value) return OptionType::kInts;
    else if constexpr (std::is_same<V, std::vector<double>>::value) return OptionType::kDoubles;
    else if constexpr (std::is_same<V, std::set<std::string>>::value) return OptionType::kStringSet;
    else return OptionType::kNone;
  }
  static constexpr OptionDef make(const char* name, int argument, const char* help, OptionKind kind, OptionType type,
                                  void* (*field)(void*)) {
    OptionDef r{name, argument, 0, help};
    r.kind = kind;
    r.type = type;
    r.field = field;
    r.target = &option_detail::Tag<T>::id;
    r.imin = optionTypeMin(type);
    r.imax = optionTypeMax(type);
    r.min = optionTypeIsReal(type) ? -optionTypeRealMax(type) : double(r.imin);
    r.max = optionTypeIsReal(type) ? optionTypeRealMax(type) : double(r.imax);
    return r;
  }
};

class OptionTable {
 public:
  OptionTable() = default;
  explicit OptionTable(const OptionDef* table) { add(table); }
  OptionTable(const OptionTable&) = delete;
  OptionTable& operator=(const OptionTable&) = delete;

  // Appends every row up to the null-named one, whose wording becomes the
  // table's.
  void add(const OptionDef* table);
  // Appends one row.
  void add(const OptionDef& row);
  // Discards the built getopt tables; the next parse() restarts the segment.
  void reset();

  // Reads every option of argv[1..argc) (argv[0] is the owner's name) into
  // target, whose class is the T of the rows' OptionRows<T>; returns the
  // arguments that are not options, in order (optind then indexes the first
  // of them in the permuted argv). Throws OptionError (texts below) for an
  // option not in the table, a missing value and a bad value, and
  // std::logic_error when a row's default is not the value in effect.
  // Registers the value of an input() row as the run's input before it is
  // stored (OutputFiles::addInput, whose refusal of a file that an output
  // of the run is it lets through).
  // A table made of several row arrays (an algorithm's own and a block
  // shared with others) takes one target per class: each row goes to the
  // target of its own OptionRows<T>.
  template <class... T>
  std::vector<std::string> parse(const std::string& owner, int argc, char** argv, T*... targets) {
    if constexpr (sizeof...(T) == 0) {
      return parseInto(owner, argc, argv, nullptr, 0);
    } else {
      const Target list[] = {{&option_detail::Tag<T>::id, static_cast<void*>(targets)}...};
      return parseInto(owner, argc, argv, list, sizeof...(T));
    }
  }
  // The same checks with nothing stored (handlers are not called): whether
  // argv would parse.
  void check(const std::string& owner, int argc, char** argv);

  // One getopt_long step over argv, for tables whose caller handles the
  // values: the row's letter, 0 for a row without one (its index stored in
  // *longIndex), '?' for an unknown option or missing value, -1 at the end.
  int next(int argc, char* const* argv, int* longIndex);
  int parse(int argc, char* const* argv, int* longIndex) { return next(argc, argv, longIndex); }

  // Whether the last parse() met the option (by long name), how many times,
  // and its last value as written (null when not given or without a value).
  bool given(const char* longName) const { return count(longName) > 0; }
  size_t count(const char* longName) const;
  const char* lastValue(const char* longName) const;

  // Name of the row at index (as stored by next()).
  const char* name(int index) const { return rows_[index].name; }
  // The row of a long name or of a short letter; null when there is none.
  const OptionDef* find(const std::string& longName) const;
  const OptionDef* find(int shortName) const;
  // Whether two values of row are read as one: numbers of the row's type
  // as numbers ("6.30" and "6.3"), choices and true/false by the names they
  // match, lists item by item, texts and the values of rows with a handler
  // as written; every value of an ignored row is one. False when either is
  // not a value of the row.
  bool sameValue(const OptionDef& row, const char* a, const char* b) const;
  size_t size() const { return rows_.size(); }
  // The end row's flags (OptionRowFlag).
  uint8_t flags() const { return tableFlags_; }
  const OptionDef& row(size_t i) const { return rows_[i]; }

  // The message of a bad value of row (as parse() throws it); a number
  // outside the range is below or above it.
  enum class Refusal { kInvalid, kBelow, kAbove };
  std::string valueError(const std::string& owner, const OptionDef& row, const char* value, Refusal refusal) const;
  // The message of an empty value of a row that names a file (parse()
  // refuses it).
  std::string emptyError(const std::string& owner, const OptionDef& row) const;
  // The message of an option not in the table; arg is the argument.
  std::string unknownError(const std::string& owner, const char* arg) const;

  // Prints the usage block: the optional printf-style header, then each row
  // with help text. Prints nothing at all for an empty table.
  void usage(FILE* out, const char* headerFormat = nullptr, ...) const
      __attribute__((format(printf, 3, 4)));

 private:
  void build();
  struct Target {
    const void* tag;
    void* object;
  };
  // store false: check() (nothing stored, no handler called).
  std::vector<std::string> parseInto(const std::string& owner, int argc, char** argv, const Target* targets,
                                     size_t count, bool store = true);
  // Converts value for row and, with a target, stores it.
  void apply(const std::string& owner, const OptionDef& row, const char* value, void* target) const;
  void checkDefault(const std::string& owner, const OptionDef& row, void* target) const;

  std::vector<OptionDef> rows_;
  std::string shortOptions_;
  std::unique_ptr<struct option[]> longOptions_;
  const char* unknownText_ = nullptr;
  uint8_t tableFlags_ = 0;
  std::vector<size_t> given_;  // per row, the times the last parse() met it
  std::vector<std::string> lastValues_;
};

// The text form of a number as the option messages and defaults write it:
// integers in decimal, reals with "%g" (up to 17 significant digits, so
// that it reads back as the same double).
std::string formatOptionNumber(double v);

// A count a message gives (genotypes, bins): in decimal digits where it is a
// whole number a double holds exactly (below 2^53), else as
// formatOptionNumber writes it.
std::string formatCount(double v);

#endif
