#ifndef DRIVER_ALGO_ALGOBUILDER_H
#define DRIVER_ALGO_ALGOBUILDER_H

// The algorithm registry: `--algo NAME` is looked up here by exact,
// case-sensitive name. Each algorithm unit registers itself with one static
// builder:
//
//   namespace {
//   TemplateAlgoBuilder<Haplotyper> registerHaplotyper("Haplotyper");
//   TemplateAlgoBuilder<TNsv> registerTNsv("TNsv", "_hidden");  // not listed
//   }
//
// A listing tag beginning with "_" hides the algorithm from `--help algo`;
// it is created and run like any other. A second registration under a name
// replaces the first. The algorithm class X must have the constructor
// X(AlgoContext*, int argc, char** argv), argv being its segment with the
// name first. An algorithm that keeps many files open at once (runs of a
// temporary sort merged together) says how many from its options with a
// public static
//   size_t X::openFilesAtOnce(const AlgoContext& ctx, const OptionTable& options)
// (options: its segment parsed, for given() and count()), which the driver
// adds up before the run opens any file: a run that meets the limit on open
// files anywhere, an output as it is declared too, is told a limit that
// takes every algorithm's files.
//
// Thread-safety: filled during start-up and only read once main runs. The
// registry and the builders are never destroyed.

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "algo/Algo.h"
#include "base/OptionTable.h"

class AlgoBuilder {
 public:
  virtual ~AlgoBuilder() = default;
  AlgoBuilder(const AlgoBuilder&) = delete;
  AlgoBuilder& operator=(const AlgoBuilder&) = delete;

  // A new algorithm built from its segment (argv[0] is the name); errors of
  // the constructor propagate unchanged. Null means "could not build" (the
  // builder has printed why).
  virtual std::unique_ptr<Algo> create(AlgoContext* ctx, int argc, char** argv) const = 0;
  // False when the listing tag begins with "_".
  virtual bool listed() const;
  // Adds the rows of the algorithm's options to table (for listings and
  // tests): those of its public static X::addOptions(OptionTable*) or, without
  // one, its public static table X::kOptions; nothing when it has neither.
  virtual void addOptions(OptionTable* table) const = 0;
  // The files the algorithm of segment argv keeps open at once beside the
  // run's inputs, by its X::openFilesAtOnce: 0 without one, and for a
  // segment that does not parse (its constructor refuses it). Calls
  // getopt: not thread-safe; argv is left as it was.
  virtual size_t openFilesAtOnce(const AlgoContext&, int, char**) const { return 0; }

  const std::string& tag() const { return tag_; }

 protected:
  // A null tag is kept as empty.
  explicit AlgoBuilder(const char* tag) : tag_(tag ? tag : "") {}

 private:
  std::string tag_;
};

namespace algo_detail {
template <class X, class = void>
struct HasAddOptions : std::false_type {};
template <class X>
struct HasAddOptions<X, std::void_t<decltype(X::addOptions(std::declval<OptionTable*>()))>> : std::true_type {};
template <class X, class = void>
struct HasOptionRows : std::false_type {};
template <class X>
struct HasOptionRows<X, std::void_t<decltype(&X::kOptions[0])>> : std::true_type {};
template <class X, class = void>
struct HasOpenFiles : std::false_type {};
template <class X>
struct HasOpenFiles<X, std::void_t<decltype(X::openFilesAtOnce(std::declval<const AlgoContext&>(),
                                                               std::declval<const OptionTable&>()))>>
    : std::true_type {};
// Parses a copy of argv into table (getopt reorders what it parses), with
// nothing stored and getopt's own messages off: false where it does not
// parse.
bool parsesQuietly(OptionTable* table, int argc, char** argv);
}  // namespace algo_detail

template <class X>
class TemplateAlgoBuilder : public AlgoBuilder {
 public:
  TemplateAlgoBuilder(const char* name, const char* tag = nullptr);

  std::unique_ptr<Algo> create(AlgoContext* ctx, int argc, char** argv) const override {
    return std::unique_ptr<Algo>(new X(ctx, argc, argv));
  }
  void addOptions(OptionTable* table) const override {
    if constexpr (algo_detail::HasAddOptions<X>::value)
      X::addOptions(table);
    else if constexpr (algo_detail::HasOptionRows<X>::value)
      table->add(X::kOptions);
  }
  size_t openFilesAtOnce(const AlgoContext& ctx, int argc, char** argv) const override {
    if constexpr (algo_detail::HasOpenFiles<X>::value) {
      OptionTable table;
      addOptions(&table);
      return algo_detail::parsesQuietly(&table, argc, argv) ? X::openFilesAtOnce(ctx, table) : 0;
    } else {
      return 0;
    }
  }
};

using AlgoRegistry = std::map<std::string, AlgoBuilder*>;

// Maps name to builder (replacing an earlier builder of that name). The
// builder must live until the process ends.
void registerAlgoBuilder(const std::string& name, AlgoBuilder* builder);
// The builder of name, or null.
AlgoBuilder* findAlgoBuilder(const std::string& name);
// Every registration, in byte-wise name order.
const AlgoRegistry& algoRegistry();

template <class X>
TemplateAlgoBuilder<X>::TemplateAlgoBuilder(const char* name, const char* tag) : AlgoBuilder(tag) {
  registerAlgoBuilder(name, this);
}

#endif
