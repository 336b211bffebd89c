/*
 * Turns arithmetic text over VCF fields into a small stack program and runs it for one variant at
 * a time. Compiler appends the code of an expression to a shared Program, in which equal variables
 * get one slot; ExpressionEvaluator then checks the slots against the header and files them by
 * field name. An evaluation resets a value table to NaN, overwrites the slots whose fields the
 * variant carries, and lets run compute one number per expression from it. The Program is not
 * changed after construction and the scratch buffers are thread_local, so threads can share one
 * evaluator.
 */
#include "algo/model/VariantExpression.h"

#include "algo/model/VcfText.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Stack code: one int32 opcode, plus an operand for kPushConstant and
// kPushVariable.
enum Opcode : int32_t {
  kNegate = 0,
  kAdd = 1,
  kSubtract = 2,
  kMultiply = 3,
  kDivide = 4,  // an exact zero divisor gives 0.5
  kNop = 5,
  // The operand is an index into Program::constants here, and a slot of the value table for
  // kPushVariable.
  kPushConstant = 6,
  kPushVariable = 7,
  kStop = 8,
};

// The value stack of one evaluation never grows beyond this.
constexpr int kMaxStack = 4096;
// Parentheses nest at most this deep, which bounds the parser's recursion.
constexpr int kMaxNesting = 500;

// One distinct field reference, such as DP, AD<0> or AD<0>[1]. sample and index count only when
// their flag is set; the comparison skips them otherwise.
struct Variable {
  std::string name;
  bool hasSample = false;
  uint32_t sample = 0;
  bool hasIndex = false;
  uint32_t index = 0;

  // Fields without a sample first, then by sample, name, and index.
  bool operator<(const Variable& o) const {
    // The order is, for example, DP, AD<0>, AD<0>[1], AD<1>. Two references that differ in no
    // compared part give false both ways, which is how the map finds them equal.
    if (hasSample != o.hasSample) return !hasSample;
    if (hasSample && sample != o.sample) return sample < o.sample;
    if (int c = name.compare(o.name)) return c < 0;
    if (hasIndex != o.hasIndex) return !hasIndex;
    return hasIndex && index < o.index;
  }
};

// A variable as evaluation sees it, filed under its field name.
struct Binding {
  int32_t slot;
  bool hasSample;
  uint32_t sample;
  bool hasIndex;
  uint32_t index;
};

using NameIndex = std::map<std::string, std::vector<Binding>, std::less<>>;

struct ParseFailure {};
// Thrown for a nesting or stack beyond the limits, or for a "%" in text that otherwise parsed.
struct CompileFailure {};
struct ExpectationFailure {
  size_t offset;
  const char* what;
};

// Plain ASCII ranges do not depend on the locale, and a negative char just fails the test, where
// the <cctype> functions need an unsigned char value.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameStart(char c) { return isLetter(c) || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

// word must be lower case, since only text is folded. at may equal text.size(), but a larger value
// would wrap the subtraction below to a huge length.
bool startsWithNoCase(std::string_view text, size_t at, const char* word) {
  size_t n = std::strlen(word);
  if (text.size() - at < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The compiled program shared by all expressions of one list.
struct Program {
  std::vector<int32_t> code;
  std::vector<double> constants;
  // Slots are numbered from 0 in order of first use, so size() is both the next free slot and the
  // length of the value table.
  std::map<Variable, int32_t> slots;
  std::vector<size_t> entries;
  // Deepest stack that an expression reaches. run sizes its stack by this once and does no bounds
  // check per push.
  int stackNeed = 1;
};

// Recursive descent over one expression, emitting stack code as it goes (the
// code of an operand precedes its operator, so no tree is needed).
class Compiler {
 public:
  Compiler(std::string_view text, Program& program) : text_(text), program_(program) {}

  void compile() {
    skipSpace();
    // False here means that no operand could be read at the start, as in an empty text; a gap
    // after an operator throws an ExpectationFailure with its offset instead.
    if (!additive()) throw ParseFailure{};
    skipSpace();
    if (pos_ != text_.size()) throw ParseFailure{};
    // "%" parses at the precedence of "*" and "/" but has no arithmetic: an
    // expression using it would silently take its right operand.
    if (usesModulo_) throw CompileFailure{};
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }
  // The '\0' at the end matches none of the characters tested for, so callers need no end check of
  // their own.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void emit(int32_t op) { program_.code.push_back(op); }
  // Follows, while compiling, the stack depth that run will have at this point. It must be called
  // once per pushing opcode, and depth_ lowered by one per binary operator, or stackNeed comes out
  // wrong.
  void push() {
    if (++depth_ > program_.stackNeed) program_.stackNeed = depth_;
    if (depth_ > kMaxStack) throw CompileFailure{};
  }

  // Takes a chain of + and - from the left: "1-2-3" emits 1, 2, kSubtract, 3, kSubtract and gives
  // -4. Recursion on the right operand would group it as 1-(2-3).
  bool additive() {
    if (!multiplicative()) return false;
    for (;;) {
      skipSpace();
      char c = peek();
      if (c != '+' && c != '-') return true;
      ++pos_;
      skipSpace();
      if (!multiplicative()) throw ExpectationFailure{pos_, "an operand"};
      emit(c == '+' ? kAdd : kSubtract);
      --depth_;
    }
  }

  // Supplies the operands of additive, so its operators are emitted before the surrounding + or -:
  // "1+6/2" becomes 1, 6, 2, kDivide, kAdd and gives 4.
  bool multiplicative() {
    if (!unary()) return false;
    for (;;) {
      skipSpace();
      char c = peek();
      if (c != '*' && c != '/' && c != '%') return true;
      ++pos_;
      skipSpace();
      if (!unary()) throw ExpectationFailure{pos_, "an operand"};
      if (c == '%') {
        // No code is emitted and depth_ stays too high by one, which does not matter because
        // compile refuses the expression at its end. A syntax error further on is reported first.
        usesModulo_ = true;
      } else {
        emit(c == '*' ? kMultiply : kDivide);
        --depth_;
      }
    }
  }

  // A primary, or one sign operator before a primary. A primary is tried
  // first, so "-3" is the number -3 and "--1" negates the number -1.
  bool unary() {
    if (primary()) return true;
    // A sign gets here when primary could not take it as part of a number, as in "-DP" or
    // "-(1+2)".
    char c = peek();
    if (c != '+' && c != '-') return false;
    ++pos_;
    skipSpace();
    if (!primary()) throw ExpectationFailure{pos_, "an operand"};
    if (c == '-') emit(kNegate);
    return true;
  }

  bool primary() {
    double value;
    // Numbers are tried before names, so nan and inf are constants and not fields.
    if (number(value)) {
      emit(kPushConstant);
      // The size before the push_back is the index the constant will get, so this line must come
      // first.
      emit(static_cast<int32_t>(program_.constants.size()));
      program_.constants.push_back(value);
      push();
      return true;
    }
    if (isNameStart(peek())) {
      variable();
      return true;
    }
    if (peek() != '(') return false;
    ++pos_;
    // Tested before the recursive call: 500 open parentheses pass and the 501st is refused. The
    // count drops again at the closing one, so "(1)+(2)" reaches only a depth of one.
    if (++nesting_ > kMaxNesting) throw CompileFailure{};
    skipSpace();
    if (!additive()) throw ExpectationFailure{pos_, "an expression"};
    skipSpace();
    if (peek() != ')') throw ExpectationFailure{pos_, "')'"};
    ++pos_;
    --nesting_;
    return true;
  }

  // Optional sign; then digits with an optional fraction, or a fraction
  // alone; then an optional exponent with at least one digit. Also nan (with
  // an optional parenthesised text), inf and infinity in any letter case.
  bool number(double& value) {
    // Works on a copy of the position. A return of false leaves pos_ as it was, so primary can go
    // on to try a name or a parenthesis.
    size_t q = pos_;
    bool negative = false;
    if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) negative = text_[q++] == '-';
    if (startsWithNoCase(text_, q, "nan")) {
      q += 3;
      if (q < text_.size() && text_[q] == '(') {
        size_t close = text_.find(')', q + 1);
        if (close != std::string_view::npos) q = close + 1;
      }
      value = kNaN;
      pos_ = q;
      return true;
    }
    if (startsWithNoCase(text_, q, "inf")) {
      q += startsWithNoCase(text_, q, "infinity") ? 8 : 3;
      value = negative ? -HUGE_VAL : HUGE_VAL;
      pos_ = q;
      return true;
    }
    size_t digits = countDigits(q);
    if (digits > 0) {
      q += digits;
      // After leading digits the fraction may be empty, so "5." reads as 5, while "." alone is no
      // number.
      if (q < text_.size() && text_[q] == '.') q += 1 + countDigits(q + 1);
    } else if (q < text_.size() && text_[q] == '.' && countDigits(q + 1) > 0) {
      q += 1 + countDigits(q + 1);
    } else {
      return false;
    }
    if (q < text_.size() && (text_[q] == 'e' || text_[q] == 'E')) {
      size_t r = q + 1;
      if (r < text_.size() && (text_[r] == '+' || text_[r] == '-')) ++r;
      size_t exponentDigits = countDigits(r);
      // An "e" without digits refuses the whole number and not just the exponent, so "2e+" is not
      // read as 2.
      if (exponentDigits == 0) return false;
      q = r + exponentDigits;
    }
    // strtod needs a terminated string, which a view does not give, hence the copy of the matched
    // bytes, sign included.
    value = std::strtod(std::string(text_.substr(pos_, q - pos_)).c_str(), nullptr);
    pos_ = q;
    return true;
  }

  size_t countDigits(size_t at) const {
    size_t n = 0;
    while (at + n < text_.size() && isDigit(text_[at + n])) ++n;
    return n;
  }

  uint32_t unsignedInteger() {
    size_t digits = countDigits(pos_);
    uint64_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
      v = v * 10 + static_cast<uint64_t>(text_[pos_ + i] - '0');
      // Tested after each digit, so v is below 2^32 before the next step and cannot overflow 64
      // bits however long the text is. 4294967295 passes and 4294967296 throws.
      if (v > UINT32_MAX) throw ExpectationFailure{pos_, "an unsigned integer below 2^32"};
    }
    if (digits == 0) throw ExpectationFailure{pos_, "an unsigned integer"};
    pos_ += digits;
    return static_cast<uint32_t>(v);
  }

  void variable() {
    Variable v;
    size_t start = pos_;
    while (pos_ < text_.size() && isNameChar(text_[pos_])) ++pos_;
    v.name.assign(text_.substr(start, pos_ - start));
    // End of the last part taken. Spaces skipped while looking for "<" or "[" are given back when
    // neither follows.
    size_t afterName = pos_;
    skipSpace();
    if (peek() == '<') {
      ++pos_;
      skipSpace();
      v.hasSample = true;
      v.sample = unsignedInteger();
      skipSpace();
      if (peek() != '>') throw ExpectationFailure{pos_, "'>'"};
      ++pos_;
      afterName = pos_;
      skipSpace();
    }
    if (peek() == '[') {
      ++pos_;
      skipSpace();
      v.hasIndex = true;
      v.index = unsignedInteger();
      skipSpace();
      if (peek() != ']') throw ExpectationFailure{pos_, "']'"};
      ++pos_;
      afterName = pos_;
    }
    pos_ = afterName;
    // emplace keeps an existing entry, so the second DP in "DP/(DP+1)" gets the slot of the first.
    // A new variable takes the map's size before the insertion.
    auto inserted = program_.slots.emplace(std::move(v), static_cast<int32_t>(program_.slots.size()));
    emit(kPushVariable);
    emit(inserted.first->second);
    push();
  }

  std::string_view text_;
  Program& program_;
  size_t pos_ = 0;
  int depth_ = 0;
  int nesting_ = 0;
  bool usesModulo_ = false;
};

// Reads one value text; only the bytes of the piece are read (a bare strtod
// on the line would skip a tab into the next column).
double readNumber(const char* begin, const char* end) {
  // Up to 63 bytes and the terminator fit here, which saves an allocation for short values.
  char small[64];
  size_t n = static_cast<size_t>(end - begin);
  if (n < sizeof(small)) {
    std::memcpy(small, begin, n);
    small[n] = '\0';
    return std::strtod(small, nullptr);
  }
  return std::strtod(std::string(begin, n).c_str(), nullptr);
}

class ExpressionEvaluator final : public VariantExpression::Evaluator {
 public:
  // Compiles the list in order and checks the gathered variables afterwards, so a syntax error in
  // a later expression is reported before an unknown field in an earlier one.
  ExpressionEvaluator(const VCFHeader* header, const std::vector<std::string>& expressions) : header_(header) {
    for (const std::string& text : expressions) {
      size_t codeSize = program_.code.size();
      size_t constantCount = program_.constants.size();
      // Copied so that a CompileFailure can drop the variables this expression added, just as code
      // and constants are cut back to their old lengths.
      std::map<Variable, int32_t> slotsBefore = program_.slots;
      try {
        Compiler(text, program_).compile();
      } catch (const ParseFailure&) {
        throw std::runtime_error("Failed to parse expression " + text);
      } catch (const ExpectationFailure& e) {
        throw std::runtime_error("Syntax error in expression " + text + ": expected " + e.what + " at offset " +
                                 std::to_string(e.offset));
      } catch (const CompileFailure&) {
        program_.code.resize(codeSize);
        program_.constants.resize(constantCount);
        program_.slots = std::move(slotsBefore);
        throw std::runtime_error("Failed to compile expression " + text);
      }
      // The length of the code before compiling is where this expression begins. The kStop keeps
      // run from going on into the next one.
      program_.entries.push_back(codeSize);
      program_.code.push_back(kStop);
    }
    checkAgainstHeader();
  }

  bool evaluate(const VCFCache::Event& event, std::vector<double>& out) const override {
    // Must come before the fill steps, as it resets each slot to NaN; a field the line lacks then
    // simply keeps that value.
    std::vector<double>& values = valueTable();
    if (qualSlot_ >= 0) values[qualSlot_] = std::strtod(event.qual(), nullptr);
    fillInfoFromLine(event.info(), values);
    fillFormatFromLine(event, values);
    run(values, out);
    return true;
  }

  // Looks up the wanted names in the record, where the line version goes through the items of the
  // line and looks up their keys.
  bool evaluate(const VCFRecord& record, std::vector<double>& out) const override {
    std::vector<double>& values = valueTable();
    if (qualSlot_ >= 0) values[qualSlot_] = record.qual;
    std::vector<double>& pieces = pieceBuffer();
    for (const auto& entry : names_) {
      const std::vector<Binding>& bindings = entry.second;
      auto info = record.info.end();
      // The INFO search is made at the first binding that needs it and then reused: DP[0] and
      // DP[1] cost one search, and a name used only with samples costs none.
      bool infoLooked = false;
      for (const Binding& b : bindings) {
        const VCFRecord::Values* texts;
        if (b.hasSample) {
          texts = &getSampleFormatValues(record, header_->samples()[b.sample], entry.first);
        } else {
          if (!infoLooked) {
            info = record.info.find(entry.first);
            infoLooked = true;
          }
          if (info == record.info.end()) continue;
          texts = &info->second;
        }
        if (texts->empty()) continue;
        pieces.clear();
        for (const std::string& t : *texts) pieces.push_back(std::strtod(t.c_str(), nullptr));
        values[b.slot] = valueOf(b, pieces);
      }
    }
    run(values, out);
    return true;
  }

 private:
  void checkAgainstHeader() {
    size_t sampleCount = header_->samples().size();
    // Follows the order of Variable, not of the expressions, so with several bad fields the one
    // named in the error is the first in that order.
    for (const auto& entry : program_.slots) {
      const Variable& v = entry.first;
      const char* number = nullptr;
      const char* type = nullptr;
      const char* description = nullptr;
      if (v.hasSample) {
        if (!header_->getFormat(v.name, number, type, description))
          throw std::runtime_error("Unknown genotype field " + v.name);
        if (v.sample >= sampleCount) throw std::runtime_error("Invalid sample index " + std::to_string(v.sample));
      } else if (v.name == "QUAL") {
        // QUAL is one number; an index on it would also compete with the
        // plain QUAL for the one value the column gives.
        if (v.hasIndex) throw std::runtime_error("Subscript for scalar field " + v.name);
        // QUAL is kept out of names_, so an INFO item of that name cannot write to its slot.
        qualSlot_ = entry.second;
        continue;
      } else if (!header_->getInfo(v.name, number, type, description)) {
        throw std::runtime_error("Unknown info field " + v.name);
      }
      if (!type || (std::strcmp(type, "Integer") != 0 && std::strcmp(type, "Float") != 0))
        throw std::runtime_error("Non-numeric field " + v.name);
      if (v.hasIndex && number) {
        if (std::strcmp(number, "1") == 0) throw std::runtime_error("Subscript for scalar field " + v.name);
        // A fixed count is tested now: with Number 2, index 1 passes and index 2 is refused.
        // Counts such as "A", "R" or "." vary by record, so valueOf handles an index beyond the
        // values.
        if (isDigit(number[0]) && v.index >= std::strtoull(number, nullptr, 10))
          throw std::runtime_error("Subscript out of bound for array field " + v.name);
      }
      // One name can gather several bindings: DP, DP<0> and DP<1> all go under "DP".
      names_[v.name].push_back(Binding{entry.second, v.hasSample, v.sample, v.hasIndex, v.index});
    }
  }

  // The table of one evaluation, every value NaN; one per thread, reused.
  std::vector<double>& valueTable() const {
    // The returned reference is good until the next evaluation on the same thread, which refills
    // the table even if another evaluator makes it.
    thread_local std::vector<double> values;
    values.assign(program_.slots.size(), kNaN);
    return values;
  }
  static std::vector<double>& pieceBuffer() {
    thread_local std::vector<double> pieces;
    return pieces;
  }

  // Without an index the sum of the values; with one, that value or NaN.
  static double valueOf(const Binding& b, const std::vector<double>& pieces) {
    // For the values 10 and 4, AD<0> gives 14, AD<0>[1] gives 4 and AD<0>[2] gives NaN.
    if (!b.hasIndex) {
      double sum = 0;
      for (double p : pieces) sum += p;
      return sum;
    }
    return b.index < pieces.size() ? pieces[b.index] : kNaN;
  }

  // Splits [begin, end) at commas and reads every piece.
  static void readPieces(const char* begin, const char* end, std::vector<double>& pieces) {
    pieces.clear();
    forEachPiece(begin, end, ',', [&](const char* b, const char* e) { pieces.push_back(readNumber(b, e)); });
  }

  void setFromText(const std::vector<Binding>& bindings, bool formatField, uint32_t sample, const char* begin,
                   const char* end, std::vector<double>& values) const {
    std::vector<double>& pieces = pieceBuffer();
    bool read = false;
    for (const Binding& b : bindings) {
      // INFO and FORMAT fields of one name share this list, so bindings of the other kind or of
      // another sample are passed over.
      if (b.hasSample != formatField || (formatField && b.sample != sample)) continue;
      if (!read) {
        readPieces(begin, end, pieces);
        read = true;
      }
      values[b.slot] = valueOf(b, pieces);
    }
  }

  const std::vector<Binding>* lookup(const char* key, size_t length) const {
    auto it = names_.find(std::string_view(key, length));
    return it == names_.end() ? nullptr : &it->second;
  }

  // Items with "=" and a non-empty value; a repeated key is read again and
  // the later item wins.
  void fillInfoFromLine(const char* info, std::vector<double>& values) const {
    forEachPiece(info, info + std::strlen(info), ';', [&](const char* b, const char* e) {
      const char* eq = static_cast<const char*>(std::memchr(b, '=', static_cast<size_t>(e - b)));
      // A flag has no "=" and "DP=" has no value; both leave the slots as they are.
      if (!eq || eq + 1 >= e) return;
      if (const std::vector<Binding>* bindings = lookup(b, static_cast<size_t>(eq - b)))
        setFromText(*bindings, false, 0, eq + 1, e, values);
    });
  }

  // The k-th value of sample column i belongs to the k-th FORMAT key; values
  // beyond the keys have no key and are not read.
  void fillFormatFromLine(const VCFCache::Event& event, std::vector<double>& values) const {
    const char* format = event.format();
    if (!*format) return;
    thread_local std::vector<const std::vector<Binding>*> keys;
    keys.clear();
    bool any = false;
    forEachPiece(format, format + std::strlen(format), ':', [&](const char* b, const char* e) {
      // A null entry holds the place of a key that no expression uses, so that positions still
      // match the sample values. With "GT:AD:DP" and AD<0> alone the list is null, AD, null.
      keys.push_back(lookup(b, static_cast<size_t>(e - b)));
      any = any || keys.back();
    });
    if (!any) return;
    forEachSampleValue(event.samples(), keys.size(), header_->samples().size(),
                       [&](size_t sample, size_t key, const char* b, const char* e) {
                         if (keys[key]) setFromText(*keys[key], true, static_cast<uint32_t>(sample), b, e, values);
                       });
  }

  // Works on the filled table only. For "DP/QUAL" with 30 and 10, the code pushes 30, pushes 10,
  // and kDivide leaves 3 in the lower place.
  void run(const std::vector<double>& values, std::vector<double>& out) const {
    thread_local std::vector<double> stack;
    // Grown but not shrunk, since evaluators with different needs may use the same thread's stack.
    if (stack.size() < static_cast<size_t>(program_.stackNeed)) stack.resize(static_cast<size_t>(program_.stackNeed));
    double* st = stack.data();
    const int32_t* code = program_.code.data();
    size_t codeSize = program_.code.size();
    out.clear();
    for (size_t entry : program_.entries) {
      int sp = 0;
      for (size_t pc = entry; pc < codeSize;) {
        int32_t op = code[pc++];
        if (op == kStop) break;
        switch (op) {
          case kNegate:
            st[sp - 1] = -st[sp - 1];
            break;
          case kAdd:
            --sp;
            st[sp - 1] += st[sp];
            break;
          case kSubtract:
            --sp;
            st[sp - 1] -= st[sp];
            break;
          case kMultiply:
            --sp;
            st[sp - 1] *= st[sp];
            break;
          case kDivide:
            --sp;
            // The numerator does not matter when the divisor is zero, so 0/0 and NaN/0 give 0.5
            // too. A NaN divisor does not equal zero and gives NaN.
            st[sp - 1] = st[sp] == 0.0 ? 0.5 : st[sp - 1] / st[sp];
            break;
          case kPushConstant:
            st[sp++] = program_.constants[static_cast<size_t>(code[pc++])];
            break;
          case kPushVariable:
            st[sp++] = values[static_cast<size_t>(code[pc++])];
            break;
          default:
            break;
        }
      }
      out.push_back(sp > 0 ? st[sp - 1] : kNaN);
    }
  }

  const VCFHeader* header_;
  Program program_;
  NameIndex names_;
  // Stays -1 when no expression names QUAL, and the column is then not read.
  int32_t qualSlot_ = -1;
};

}  // namespace

// If the evaluator's constructor throws, the new expression frees its memory and this class's
// destructor does not run, so nothing is left over.
VariantExpression::VariantExpression(const VCFHeader* header, const std::vector<std::string>& expressions)
    : evaluator_(new ExpressionEvaluator(header, expressions)) {}

VariantExpression::~VariantExpression() { delete evaluator_; }
