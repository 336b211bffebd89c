/*
 * Reads members out of a model file's JSON document and words the refusals when they do not fit.
 * The constructor parses the text and keeps the root object; after that the lookups go through
 * find, which walks a path and reports a missing member as null. has and holds turn that null into
 * false, while text and number go through member, which throws.
 */
#include "algo/ModelDocument.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/InputError.h"

namespace {

// "Models.SNP.cutoff"
std::string pathText(const ModelDocument::Path& path) {
  std::string text;
  for (const std::string& key : path) text += (text.empty() ? "" : ".") + key;
  return text;
}

// The JSON type of value with its article: "a string", "an object", "null".
std::string typeText(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  const std::string name = value.is_boolean() ? "boolean" : value.type_name();
  return (name[0] == 'a' || name[0] == 'o' ? "an " : "a ") + name;
}

}  // namespace

// reader_ and path_ are set before the body runs, because refuseAsDamaged already needs both for
// its message. Once construction succeeds root_ is a non-null object, which find relies on.
ModelDocument::ModelDocument(std::string reader, std::string path, const std::string& body)
    : reader_(std::move(reader)), path_(std::move(path)) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    // The reader's position is one past the last byte it read: past the
    // end where the text stops before the document does.
    refuseAsDamaged(e.byte > body.size() ? "its document is cut short"
                                         : "its document is not JSON at byte " + std::to_string(e.byte));
  }
  if (!root.is_object()) refuseAsDamaged("its document is " + typeText(root) + ", not an object");
  root_.reset(new nlohmann::json(std::move(root)));
}

// Defined here, where json is a complete type; the header only declares it, and deleting through
// unique_ptr needs the full type.
ModelDocument::~ModelDocument() = default;

// A step into something that is not an object, such as an array, counts as missing. An empty path
// gives the root. The pointer leads into root_ and lives as long as the document.
const nlohmann::json* ModelDocument::find(const Path& path) const {
  const nlohmann::json* value = root_.get();
  for (const std::string& key : path) {
    if (!value->is_object()) return nullptr;
    const auto at = value->find(key);
    if (at == value->end()) return nullptr;
    value = &*at;
  }
  return value;
}

const nlohmann::json& ModelDocument::member(const Path& path, const char* type) const {
  const nlohmann::json* value = find(path);
  if (!value) refuseAsDamaged("it has no " + pathText(path));
  // Only "string" selects the string test; whatever else is passed is tested as a number, so a
  // further type needs its own case here.
  const bool fits = std::string(type) == "string" ? value->is_string() : value->is_number();
  if (!fits) refuseAsDamaged("its " + pathText(path) + " is " + typeText(*value) + ", not a " + type);
  return *value;
}

bool ModelDocument::has(const Path& path) const { return find(path) != nullptr; }

bool ModelDocument::holds(const Path& path, const std::string& text) const {
  const nlohmann::json* value = find(path);
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

std::string ModelDocument::text(const Path& path) const { return member(path, "string").get<std::string>(); }

double ModelDocument::number(const Path& path) const { return member(path, "number").get<double>(); }

// "Models" decides first, whatever else is there. One of the two tree members is enough: algo_name
// "Haplotyper" with only SNP_model gives "Haplotyper and DNAModelApply". An algo_name that is
// empty or not a string counts as absent.
std::string ModelDocument::madeFor() const {
  if (has({"Models"})) return "TNModelApply";
  const bool trees = has({"SNP_model"}) || has({"INDEL_model"});
  const nlohmann::json* name = find({"algo_name"});
  const std::string caller = name && name->is_string() ? name->get<std::string>() : "";
  if (caller.empty()) return trees ? "DNAModelApply" : "";
  return caller + (trees ? " and DNAModelApply" : "");
}

void ModelDocument::refuseAsOtherKind(const std::string& member) const {
  const std::string kind = madeFor();
  if (!kind.empty())
    throw InputError(reader_ + ": model file " + path_ + " is a model for " + kind + ", not for " + reader_);
  throw InputError(reader_ + ": model file " + path_ + " is no model for " + reader_ + ": it has no " + member);
}

void ModelDocument::refuseAsDamaged(const std::string& why) const {
  throw InputError(reader_ + ": model file " + path_ + " is damaged: " + why);
}
