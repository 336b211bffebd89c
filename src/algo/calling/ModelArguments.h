#ifndef DRIVER_ALGO_CALLING_MODELARGUMENTS_H
#define DRIVER_ALGO_CALLING_MODELARGUMENTS_H

// What a caller's model file ("--model PATH" or "--model=PATH" among the
// options of its segment) holds for the command line: the model's ID and the
// options it sets. The file is a sealed JSON document (readdata/io/ModelFile.h),
// read through ModelDocument.

#include <string>
#include <vector>

struct ModelArguments {
  std::string path;                 // the model file
  std::string id;                   // "model_ID"; empty when the model has none
  std::vector<std::string> params;  // "algo_param" cut at blanks, empty pieces left out
};

// Finds the first model option of argv[1..argc) and reads its file into out.
// False (out untouched) when there is none. std::invalid_argument naming the
// algorithm when the option lacks its path ("NAME: Missing model file
// name"), the file cannot be read ("NAME: Failed to load from model file
// PATH") or is made for another algorithm ("NAME: Incompatible model file
// PATH, a model for TNModelApply"); an InputError naming the file and what
// is wrong with it where the document is damaged (ModelDocument.h).
bool readModelArguments(const std::string& algoName, int argc, char** argv, ModelArguments* out);

// True for "--model" and "--model=...".
bool isModelOption(const char* arg);

#endif  // DRIVER_ALGO_CALLING_MODELARGUMENTS_H
