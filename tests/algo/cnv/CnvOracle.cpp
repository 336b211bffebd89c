/*
 * Runs Python scripts as child processes and swaps numbers with them through text files, so tests
 * can compare results with an independent calculation. A matrix goes out row by row, while numbers
 * come back as one flat vector without row bounds, so the caller must know the shape.
 */
#include "CnvOracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "TestUtil.h"

namespace cnvtest {

bool runOracle(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {DRIVER_ORACLE_PYTHON,
                                   std::string(DRIVER_SOURCE_DIR) + "/tests/algo/cnv/oracles/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  testutil::CommandResult r = testutil::run(argv);
  if (r.status != 0) {
    ADD_FAILURE() << script << " exited " << r.status << ": " << r.err;
    return false;
  }
  return true;
}

void writeMatrix(const std::string& path, int32_t rows, int32_t cols, const std::vector<double>& rowMajor) {
  std::string text;
  char buf[40];
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < cols; ++c) {
      // Seventeen significant digits bring a double back exactly. The size_t cast keeps r * cols
      // from overflowing int32_t.
      std::snprintf(buf, sizeof buf, c ? " %.17g" : "%.17g", rowMajor[static_cast<size_t>(r) * cols + c]);
      text += buf;
    }
    text += '\n';
  }
  testutil::writeFile(path, text);
}

std::vector<double> readNumbers(const std::string& path) {
  std::ifstream in(path);
  std::vector<double> out;
  std::string word;
  while (in >> word) out.push_back(std::strtod(word.c_str(), nullptr));
  return out;
}

double TestRandom::normal() {
  // uniform() can return 0, whose logarithm is infinite; the tiny offset keeps the result finite.
  const double u = uniform() + 1e-300;
  const double v = uniform();
  return std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * v);
}

std::string withTargetField(const std::string& table, const std::string& target, size_t field,
                            const std::string& value) {
  std::istringstream in(table);
  std::string text, line;
  while (std::getline(in, line)) {
    // Tabs on both sides demand a whole field: "t1" does not match "t10", nor a first or last
    // column.
    if (line.find("\t" + target + "\t") != std::string::npos) {
      std::vector<std::string> fields;
      std::istringstream pieces(line);
      std::string piece;
      while (std::getline(pieces, piece, '\t')) fields.push_back(piece);
      fields.at(field) = value;
      line = fields[0];
      for (size_t i = 1; i < fields.size(); ++i) line += "\t" + fields[i];
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace cnvtest
