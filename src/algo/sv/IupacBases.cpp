/*
 * Answers base code and complement queries by table lookup, one slot per byte value. The tables
 * are built on the first call and shared by all lookups; iupacUpper works without them.
 */
#include "algo/sv/IupacBases.h"

#include <array>

namespace sv {
namespace {

constexpr char kLetters[] = "=ACMGRSVTWYHKDBN";
constexpr char kComplements[] = "=TGKCYWBASRDMHVN";

struct Tables {
  std::array<uint8_t, 256> code{};
  std::array<char, 256> complement{};
  Tables() {
    // Fills every slot first, so that bytes outside the letters give '='; code is zeroed by its
    // initialiser.
    complement.fill('=');
    for (int i = 0; i < 16; ++i) {
      const unsigned char upper = static_cast<unsigned char>(kLetters[i]);
      code[upper] = uint8_t(i);
      complement[upper] = kComplements[i];
      if (upper >= 'A' && upper <= 'Z') {
        code[upper - 'A' + 'a'] = uint8_t(i);
        complement[upper - 'A' + 'a'] = kComplements[i];
      }
    }
  }
};

const Tables& tables() {
  // A function-local static is built once, even when several threads arrive together.
  static const Tables t;
  return t;
}

}  // namespace

uint8_t iupacCode(char c) { return tables().code[static_cast<unsigned char>(c)]; }

char iupacComplement(char c) { return tables().complement[static_cast<unsigned char>(c)]; }

std::string iupacReverseComplement(const std::string& text) {
  const Tables& t = tables();
  std::string out(text.size(), '=');
  for (size_t i = 0, n = text.size(); i < n; ++i) out[n - 1 - i] = t.complement[static_cast<unsigned char>(text[i])];
  return out;
}

std::string iupacUpper(const std::string& text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

}  // namespace sv
