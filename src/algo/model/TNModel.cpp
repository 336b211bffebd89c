#include "algo/model/TNModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "algo/model/VcfText.h"
#include "readdata/io/ModelFile.h"

const char* const TNModel::kTypeNames[TNModel::kTypes] = {"SNP", "INDEL"};

namespace {

const char kOndriskHint[] = ". Please use Kelmaron Ondrisk tumor/normal vcf as input.";

bool isDot(const char* text) { return text[0] == '.' && text[1] == '\0'; }

// Numbers of the body: at most 15 significant digits, which carry a float
// exactly; a value that is not finite is null.
std::string jsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", v);
  return text;
}

std::string jsonString(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

std::vector<std::string> splitFeatureList(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

bool jsonHasKey(const nlohmann::json& value, const char* key) { return value.is_object() && value.contains(key); }

TNModel::TNModel(VariantModelInputs* inputs) : inputs_(inputs) {}

TNModel::~TNModel() = default;

bool TNModel::load(const std::string& path) {
  std::string header, body;
  if (!readModelFile(path, header, body)) throw std::runtime_error("Failed to load the model file.");
  return readBody(body);
}

bool TNModel::save(const std::string& path) const {
  std::string body;
  writeBody(body);
  if (!writeModelFile(path, modelCreatedLine(), body)) throw std::runtime_error("Failed to save the model to file.");
  return true;
}

bool TNModel::writeBody(std::string& text) const {
  // Written by hand: the layout (keys in byte order) and the number format
  // are part of the file format.
  std::string models;
  for (int t : {1, 0}) {  // "INDEL" < "SNP"
    const TypeModel& m = types_[t];
    if (m.features.empty())
      throw std::out_of_range(std::string("TNModel: the ") + kTypeNames[t] + " model has no features");
    std::string features;
    for (const std::string& f : m.features) features += f + ",";
    features.pop_back();
    const std::string type = m.modelType.empty() ? std::string("RF") : m.modelType;
    // Members in byte order of their keys; the forest's key is the model
    // type's name, which sorts among the fixed ones.
    std::vector<std::pair<std::string, std::string>> members = {
        {"Features", jsonString(features)},
        {"ModelType", jsonString(type)},
        {type, jsonString(m.forest.toYaml())},
        {"cutoff", jsonNumber(m.cutoff)}};
    std::sort(members.begin(), members.end());
    std::string object;
    for (const auto& kv : members) object += (object.empty() ? "" : ",") + jsonString(kv.first) + ":" + kv.second;
    models += (models.empty() ? "" : ",") + jsonString(kTypeNames[t]) + ":{" + object + "}";
  }
  text = "{\"Models\":{" + models + "}}";
  return true;
}

bool TNModel::readBody(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text);
  for (int t = 0; t < kTypes; ++t) {
    nlohmann::json& m = doc["Models"][kTypeNames[t]];
    TypeModel& type = types_[t];
    type.cutoff = static_cast<float>(m["cutoff"].get<double>());
    type.modelType = jsonHasKey(m, "ModelType") ? m["ModelType"].get<std::string>() : "RF";
    const std::string features = jsonHasKey(m, "Features") ? m["Features"].get<std::string>()
                                                            : doc["Features"].get<std::string>();
    type.features = splitFeatureList(features);
    type.forest.fromYaml(m[type.modelType].get<std::string>());
  }
  compileExpressions();
  return true;
}

void TNModel::compileExpressions() {
  if (!inputs_) return;
  for (VCFHeader* header : inputs_->headers) {
    for (int t = 0; t < kTypes; ++t) {
      try {
        expressions_.emplace_back(new VariantExpression(header, types_[t].features));
      } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(e.what()) + kOndriskHint);
      }
    }
  }
}

int TNModel::recordType(const VCFRecord& record) {
  return record.ref.length == 1 && record.alts.size() == 1 && record.alts[0].length == 1 ? 1 : 2;
}

int TNModel::eventType(const VCFCache::Event& event) {
  const char* alt = event.alt();
  return std::strlen(event.ref()) == 1 && std::strlen(alt) == 1 && !isDot(alt) ? 1 : 2;
}

void TNModel::toRecord(const VCFCache::Event& event, VCFRecord& record) const {
  record.clear();
  record.contig = event.contig();
  record.pos = static_cast<int32_t>(event.start);
  record.end = static_cast<int32_t>(event.end);
  const char* ref = event.ref();
  const size_t refLength = std::strlen(ref);
  record.ref = Allele{ref, static_cast<int>(refLength)};
  if (refLength > 2 && ref[0] == '<' && ref[refLength - 1] == '>') {
    // A known symbolic allele becomes its code; any other keeps its text.
    const char* code = lookupSymbolicAllele(ref, static_cast<int>(refLength));
    if (code[0]) record.ref = Allele{code, 1};
  }
  const char* alt = event.alt();
  if (!isDot(alt))
    forEachPiece(alt, alt + std::strlen(alt), ',',
                 [&](const char* b, const char* e) { record.alts.push_back(Allele{b, static_cast<int>(e - b)}); });
  const char* qual = event.qual();
  if (!isDot(qual)) record.qual = std::strtod(qual, nullptr);
  record.id = event.id();
  const char* filter = event.filter();
  if (!isDot(filter) && std::strcmp(filter, "PASS") != 0)
    forEachPiece(filter, filter + std::strlen(filter), ';',
                 [&](const char* b, const char* e) { record.filters.emplace(b, e); });
  // "." is an empty INFO column, not a flag named ".".
  const char* info = event.info();
  if (isDot(info)) info = "";
  if (*info) forEachPiece(info, info + std::strlen(info), ';', [&](const char* b, const char* e) {
    const char* eq = static_cast<const char*>(std::memchr(b, '=', static_cast<size_t>(e - b)));
    if (eq && eq + 1 < e)
      record.info[std::string(b, eq)].emplace_back(eq + 1, e);
    else if (e > b)
      record.setInfoFlag(std::string(b, e), true);
  });
  const char* format = event.format();
  if (!*format || !inputs_ || inputs_->headers.empty()) return;
  std::vector<std::string> keys;
  forEachPiece(format, format + std::strlen(format), ':', [&](const char* b, const char* e) { keys.emplace_back(b, e); });
  const std::vector<std::string>& samples = inputs_->headers[0]->samples();
  forEachSampleValue(event.samples(), keys.size(), samples.size(), [&](size_t s, size_t k, const char* b, const char* e) {
    record.format[samples[s]][keys[k]] = VCFRecord::Values{std::string(b, e)};
  });
}

float TNModel::probability(const VCFRecord& record, int type) const {
  std::vector<double> row;
  expressions_.at(static_cast<size_t>(type))->evaluator()->evaluate(record, row);
  return types_[type].forest.predictProb(row);
}

void TNModel::predict(const VCFCache::Event& event, VCFRecord& record) const {
  toRecord(event, record);
  const int type = recordType(record) - 1;
  const float p = probability(record, type);
  // One value: one the line carried is replaced.
  record.info.erase("ML_PROB");
  record.setInfoDouble("ML_PROB", p);
  if (p > types_[type].cutoff) {
    if (record.filters.empty()) record.filters.insert("PASS");
  } else {
    record.filters.insert("MLrejected");
  }
}

void TNModel::classify(const VCFCache::Event& event) const {
  const int type = eventType(event) - 1;
  std::vector<double> row;
  expressions_.at(static_cast<size_t>(type))->evaluator()->evaluate(event, row);
  const float p = types_[type].forest.predictProb(row);
  std::fputs(p > types_[type].cutoff ? "1\n" : "0\n", stderr);
}
