#ifndef DRIVER_ALGO_ANNOTATOR_ANNOTATOR_H
#define DRIVER_ALGO_ANNOTATOR_ANNOTATOR_H

// The annotator framework: the INFO and FORMAT fields a variant caller adds
// to its records beyond GT, PL, GQ, AD and DP.
//
// Who does what:
// - An annotator class (say DepthAnnotator) computes one family of fields. Its
//   unit holds a definition table, one AnnotationFieldDef row per field it can
//   write, and registers one static builder:
//
//     const AnnotationFieldDef kDepthFields[] = {
//         {kInfoField, "DP", "1", "Integer", "\"Combined depth across samples\""},
//         {0, nullptr, nullptr, nullptr, nullptr}};
//     TemplateAnnotatorBuilder<DepthAnnotator> registerDepth(kDepthFields);
//
//   Registering enters every row's ID into the INFO or FORMAT registry. An
//   AlgoSpecificAnnotatorBuilder<X, A> serves algorithms of class A (and its
//   subclasses) only, and wins over the general builders for them.
// - The variant-calling base (VariantCallAlgo) keeps the requested IDs, picks
//   one builder per ID (findAnnotatorBuilder), makes one annotator per chosen
//   builder, tells it which of its table's IDs to write (addInfoId,
//   addFormatId) and lets it declare them in the output header
//   (addHeaderLines).
// - For every record the base's engine builds an AnnotationContext (what the
//   caller knows of the site), writes the site and standard sample fields and
//   then calls annotate() of every annotator in a fixed order.
//
// An annotator writes only the IDs it was asked for: its set* helpers do
// nothing for other IDs, so annotate() may compute and set everything. Every
// setter appends: two calls for one key give a list of two values.
//
// Thread-safety: builders and registries are filled before main and only read
// afterwards. One annotator serves every worker thread at once: annotate() is
// const and keeps its per-call state on the stack or in the context.
// Annotators are made, given their IDs and asked for header lines on one
// thread before the traversal; their ID sets never change afterwards.

#include <cstdarg>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

class Algo;
class AnnotationContext;
class VCFHeader;
struct VCFRecord;

constexpr int kInfoField = 1;
constexpr int kFormatField = 2;  // any kind other than kInfoField is FORMAT

// One row of a definition table. Tables are static arrays ended by a row
// whose id is null. number and type are the bare VCF attributes; description
// carries its double quotes, as written into the header line.
struct AnnotationFieldDef {
  int kind;
  const char* id;
  const char* number;
  const char* type;
  const char* description;
};

class Annotator {
 public:
  class RawData;

  // table: the class's definition table, static; gvcf: the caller writes
  // gVCF (some annotators then write raw, mergeable forms).
  Annotator(const AnnotationFieldDef* table, bool gvcf) : table_(table), gvcf_(gvcf) {}
  virtual ~Annotator();
  Annotator(const Annotator&) = delete;
  Annotator& operator=(const Annotator&) = delete;

  // Writes this annotator's fields of one record. Runs after the context
  // wrote the site and sample fields (see AnnotationContext).
  virtual void annotate(VCFRecord& record, const AnnotationContext& context) const = 0;

  // For each table row in order: removes the header's definition of the ID,
  // then adds it from the row when the ID was asked for. A table ID that was
  // not asked for is so taken out of the header, not only left out.
  // Annotators whose IDs differ in gVCF output exchange them here first (the
  // one call that may change the ID sets, before any annotate()).
  virtual void addHeaderLines(VCFHeader& header);

  // The accumulator the gVCF merge uses for an ID of this class: a median by
  // default. A class that wants another one declares its own static
  // newRawData; TemplateAnnotatorBuilder calls X::newRawData.
  static std::unique_ptr<RawData> newRawData(const std::string& id);

  // Byte-ordered; looked up without making strings.
  using IdSet = std::set<std::string, std::less<>>;

  void addInfoId(const std::string& id) { infoIds_.insert(id); }
  void addFormatId(const std::string& id) { formatIds_.insert(id); }
  void removeInfoId(const std::string& id) { infoIds_.erase(id); }
  void removeFormatId(const std::string& id) { formatIds_.erase(id); }
  bool hasInfo(const char* id) const { return infoIds_.find(id) != infoIds_.end(); }
  bool hasFormat(const char* id) const { return formatIds_.find(id) != formatIds_.end(); }
  const IdSet& infoIds() const { return infoIds_; }
  const IdSet& formatIds() const { return formatIds_; }
  const AnnotationFieldDef* table() const { return table_; }
  bool gvcf() const { return gvcf_; }

 protected:
  // Each appends to the ID's values when the ID was asked for, else does
  // nothing. setInfoInt writes "%d", setInfoDouble "%.2f".
  void setInfo(VCFRecord& record, const char* id, const char* fmt, ...) const __attribute__((format(printf, 4, 5)));
  void setInfoInt(VCFRecord& record, const char* id, int value) const;
  void setInfoDouble(VCFRecord& record, const char* id, double value) const;
  void setFormat(VCFRecord& record, const std::string& sample, const char* id, const char* fmt, ...) const
      __attribute__((format(printf, 5, 6)));

  const AnnotationFieldDef* table_;
  bool gvcf_;
  IdSet infoIds_;
  IdSet formatIds_;
};

// A factory of one annotator class. Builders are static objects that live
// until the process ends (hence no public destructor).
class AnnotatorBuilder {
 public:
  AnnotatorBuilder(const AnnotatorBuilder&) = delete;
  AnnotatorBuilder& operator=(const AnnotatorBuilder&) = delete;

  virtual std::unique_ptr<Annotator> create(bool gvcf) const = 0;
  // The gVCF merge's accumulator for id, or null when the ID is not merged.
  virtual std::unique_ptr<Annotator::RawData> createRawData(const std::string& id) const = 0;
  // How well the builder serves algo (which may be null): 0 not at all,
  // 1 a general builder, 10 an algorithm-specific one.
  virtual int priority(const Algo* algo) const = 0;

  const AnnotationFieldDef* table() const { return table_; }
  // The builder's place in registration order; annotators run in it.
  int order() const { return order_; }

 protected:
  // Registers every row of table (INFO rows in the INFO registry, the rest in
  // the FORMAT registry, after any builders of the same ID).
  explicit AnnotatorBuilder(const AnnotationFieldDef* table);
  ~AnnotatorBuilder() = default;

 private:
  const AnnotationFieldDef* table_;
  int order_;
};

template <class X>
class TemplateAnnotatorBuilder : public AnnotatorBuilder {
 public:
  explicit TemplateAnnotatorBuilder(const AnnotationFieldDef* table) : AnnotatorBuilder(table) {}

  std::unique_ptr<Annotator> create(bool gvcf) const override {
    return std::unique_ptr<Annotator>(new X(table(), gvcf));
  }
  std::unique_ptr<Annotator::RawData> createRawData(const std::string& id) const override {
    return X::newRawData(id);
  }
  int priority(const Algo*) const override { return 1; }
};

// Serves algorithms whose run-time type is A or derived from A (priority 10);
// no other algorithm (0). While an algorithm's base class is being
// constructed its type is still the base, so such builders do not see it.
template <class X, class A>
class AlgoSpecificAnnotatorBuilder : public TemplateAnnotatorBuilder<X> {
 public:
  explicit AlgoSpecificAnnotatorBuilder(const AnnotationFieldDef* table) : TemplateAnnotatorBuilder<X>(table) {}

  int priority(const Algo* algo) const override { return dynamic_cast<const A*>(algo) ? 10 : 0; }
};

// ID -> builders, equal IDs in registration order; never destroyed.
using AnnotatorRegistry = std::multimap<std::string, AnnotatorBuilder*>;
const AnnotatorRegistry& infoAnnotatorRegistry();
const AnnotatorRegistry& formatAnnotatorRegistry();

// The builder of id with the highest priority above 0 for algo, the first
// registered among equals; null when there is none.
const AnnotatorBuilder* findAnnotatorBuilder(const AnnotatorRegistry& registry, const std::string& id,
                                             const Algo* algo);

#endif
