#ifndef DRIVER_READDATA_READS_READFILTER_H
#define DRIVER_READDATA_READS_READFILTER_H

// The read-filter framework: every read the read cache loads passes through
// the run's filters in command-line order before any algorithm sees it.
//
// A filter specification is a registered name, optionally followed by a comma
// and the filter's option text ("MapQualFilter,min_mapq=20"). Filters are
// built and configured on the main thread during set-up, then shared by every
// worker at once: filter() and needsIndelQuals() must not change the filter.

#include <map>
#include <memory>
#include <string>

class Read;
struct ReadGroupInfo;

class ReadFilter {
 public:
  explicit ReadFilter(std::string name) : name_(std::move(name)) {}
  virtual ~ReadFilter();
  ReadFilter(const ReadFilter&) = delete;
  ReadFilter& operator=(const ReadFilter&) = delete;

  // Returns read (keep), another read that replaces it (the caller deletes
  // the old one) or null (drop; the filter has deleted nothing, the caller
  // deletes read).
  virtual Read* filter(Read* read) const = 0;
  // Applies an option text (null when none was given); true when accepted.
  // Rejections print the filter's own message to standard error.
  virtual bool parse(const char* options);
  // True when reads of that read group must carry BI and BD qualities.
  virtual bool needsIndelQuals(const ReadGroupInfo* readGroup) const;
  // Prints the filter's option help to standard error.
  virtual void usage() const;

  const std::string& name() const { return name_; }

 protected:
  std::string name_;
};

// A filter that also rewrites input headers and records; the driver hands
// these to the read cache and the header merger (see ReadGroupModifier).
class ReadHeaderModifier : public ReadFilter {
 public:
  using ReadFilter::ReadFilter;
};

class ReadFilterBuilder {
 public:
  virtual ~ReadFilterBuilder();
  // A new filter configured by options (may be null), or null when the
  // filter rejected them (it has printed why).
  virtual std::unique_ptr<ReadFilter> build(const char* options) const = 0;
  // Whether the help listing shows the filter.
  virtual bool listed() const = 0;
};

// Name -> builder, filled before main by static builders; never destroyed.
std::map<std::string, ReadFilterBuilder*>& readFilterRegistry();
void registerReadFilterBuilder(const std::string& name, ReadFilterBuilder* builder);

// The one builder: a static TemplateReadFilterBuilder<F> object in F's unit
// enters F under its name (a later one replaces an earlier one).
template <class F>
class TemplateReadFilterBuilder final : public ReadFilterBuilder {
 public:
  explicit TemplateReadFilterBuilder(const char* name) : name_(name) { registerReadFilterBuilder(name_, this); }
  std::unique_ptr<ReadFilter> build(const char* options) const override {
    std::unique_ptr<ReadFilter> f(new F());
    if (!f->parse(options)) return nullptr;
    return f;
  }
  bool listed() const override { return name_.empty() || name_[0] != '_'; }

 private:
  std::string name_;
};

// Builds the filter of a specification. An unknown name prints "Unknown
// ReadFilter name NAME" to standard error and ends the process with status 1;
// options the filter rejects give null (it has printed why).
std::unique_ptr<ReadFilter> createReadFilter(const std::string& spec);

// Handler of the help topic "read_filter": argv[0] is the topic, the other
// words filter specifications whose usage is printed. Prints to standard
// error; returns 0, or 1 when a specification's options were rejected.
int listReadFilters(int argc, const char* const* argv);

#endif
