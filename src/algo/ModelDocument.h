#ifndef DRIVER_ALGO_MODELDOCUMENT_H
#define DRIVER_ALGO_MODELDOCUMENT_H

// The JSON document of a model file (readdata/io/ModelFile.h) as an
// algorithm reads it. Model files of three kinds share the container:
//
//   a caller's options    {"algo_name": "Haplotyper", "model_ID": ...,
//                          "algo_param": "--min_base_qual 10"}
//   DNAModelApply's trees the same, with "SNP_model" and "INDEL_model"
//   TNModelApply's forests {"Models": {"SNP": {...}, "INDEL": {...}}}
//
// and a file of one kind given where another is read is a mistake that
// happens. Each refusal names the algorithm reading, the file and what is
// wrong with it, never in the JSON reader's words:
//
//   "TNModelApply: model file hap.model is a model for Haplotyper, not for
//   TNModelApply"
//   "TNModelApply: model file tn.model is damaged: its Models.SNP.cutoff is
//   a string, not a number"
//
// Refusals are InputErrors. Members are named by their path from the top,
// each step a member of an object.
//
//   std::string header, body;
//   if (!readModelFile(path, header, body)) throw ...;
//   const ModelDocument doc("TNModelApply", path, body);
//   if (!doc.has({"Models"})) doc.refuseAsOtherKind("Models");
//   const double cutoff = doc.number({"Models", "SNP", "cutoff"});

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

class ModelDocument {
 public:
  using Path = std::vector<std::string>;

  // body, the document of the model file at path, as reader (an algorithm's
  // name) reads it. Refused where it is not JSON, or not an object.
  ModelDocument(std::string reader, std::string path, const std::string& body);
  ~ModelDocument();
  ModelDocument(const ModelDocument&) = delete;
  ModelDocument& operator=(const ModelDocument&) = delete;

  const std::string& path() const { return path_; }

  // Whether the member at path is there (null counts as there).
  bool has(const Path& path) const;
  // Whether the member at path is the string text.
  bool holds(const Path& path, const std::string& text) const;
  // The string, or the number (not a boolean), at path; refused where the
  // member is missing or of another type.
  std::string text(const Path& path) const;
  double number(const Path& path) const;

  // What the document is a model for, by what it holds: "TNModelApply" for
  // forests; the algorithm its "algo_name" names, with " and DNAModelApply"
  // where it holds trees too; "DNAModelApply" for trees alone; empty where
  // it tells none of these.
  std::string madeFor() const;

  // Refuses the document as a model the reader cannot use, for it lacks
  // member, which models of the reader's kind hold: "READER: model file PATH
  // is a model for Haplotyper, not for READER" where madeFor tells, else
  // "... is no model for READER: it has no MEMBER".
  [[noreturn]] void refuseAsOtherKind(const std::string& member) const;

  // "READER: model file PATH is damaged: " and why, as an InputError.
  [[noreturn]] void refuseAsDamaged(const std::string& why) const;

 private:
  // The member at path, or null where it is missing.
  const nlohmann::json* find(const Path& path) const;
  // The member at path, refused where it is missing or is not of type.
  const nlohmann::json& member(const Path& path, const char* type) const;

  std::string reader_, path_;
  std::unique_ptr<nlohmann::json> root_;
};

#endif
