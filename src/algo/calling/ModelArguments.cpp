#include "algo/calling/ModelArguments.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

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
  // The JSON reader's own errors stop the run as set-up errors with its text.
  std::string params;
  bool haveParams = false;
  try {
    nlohmann::json doc = nlohmann::json::parse(body);
    auto name = doc.find("algo_name");
    if (name != doc.end() && !(name->is_string() && name->get<std::string>() == algoName))
      throw std::invalid_argument(algoName + ": Incompatible model file " + path);
    if (doc.contains("model_ID")) out->id = doc.at("model_ID").get<std::string>();
    if (doc.contains("algo_param")) {
      params = doc.at("algo_param").get<std::string>();
      haveParams = true;
    }
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(e.what());
  }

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
