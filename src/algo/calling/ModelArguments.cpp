#include "algo/calling/ModelArguments.h"

#include <cstring>
#include <stdexcept>

#include "algo/ModelDocument.h"
#include "base/OutputFiles.h"
#include "readdata/io/ModelFile.h"

bool isModelOption(const char* arg) { return std::strncmp(arg, "--model", 7) == 0 && (!arg[7] || arg[7] == '='); }

bool readModelArguments(const std::string& algoName, int argc, char** argv, ModelArguments* out) {
  std::string path;
  int at = 1;
  for (; at < argc; ++at) {
    if (std::strcmp(argv[at], "--model") == 0) {
      if (at + 1 >= argc) throw std::invalid_argument(algoName + ": Missing model file name");
      path = argv[at + 1];
      break;
    }
    if (std::strncmp(argv[at], "--model=", 8) == 0) {
      path = argv[at] + 8;
      break;
    }
  }
  if (at >= argc) return false;
  out->path = path;
  // Taken out of the options the algorithm parses: registered here, as its
  // option row would register it, before it is read.
  OutputFiles::run().addInput(path);

  std::string headerText, body;
  if (!readModelFile(path, headerText, body))
    throw std::invalid_argument(algoName + ": Failed to load from model file " + path);
  const ModelDocument doc(algoName, path, body);
  // A model of no algorithm in particular serves any caller; TNModelApply's
  // forests none.
  if (doc.has({"Models"}) || (doc.has({"algo_name"}) && !doc.holds({"algo_name"}, algoName))) {
    const std::string madeFor = doc.madeFor();
    throw std::invalid_argument(algoName + ": Incompatible model file " + path +
                                (madeFor.empty() ? "" : ", a model for " + madeFor));
  }
  if (doc.has({"model_ID"})) out->id = doc.text({"model_ID"});
  const bool haveParams = doc.has({"algo_param"});
  const std::string params = haveParams ? doc.text({"algo_param"}) : "";

  // Empty pieces (two blanks in a row) add no argument: an empty argument
  // would reach the option parser as a positional word.
  out->params.clear();
  if (haveParams) {
    size_t pos = 0;
    for (;;) {
      size_t blank = params.find(' ', pos);
      std::string piece = params.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos);
      if (!piece.empty()) out->params.push_back(piece);
      if (blank == std::string::npos) break;
      pos = blank + 1;
    }
  }
  return true;
}
