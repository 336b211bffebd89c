#ifndef DRIVER_READDATA_VCF_VCFHEADER_H
#define DRIVER_READDATA_VCF_VCFHEADER_H

// VCFHeader: the header of a VCF or gVCF file in memory.
//
// Three parts: plain meta lines ("##key=value" stored as "key=value"), the
// sample names, and structured definitions ("##KIND=<ID=x,Key=Value,...>")
// grouped by kind. Attribute texts are kept exactly as they stand between the
// commas of the line (quotes are not interpreted: a quoted Description with a
// comma becomes two attributes and is joined back unchanged on writing).
//
// Writing always produces "##fileformat=VCFv4.2", then the definitions by kind
// (kinds in byte order; INFO and FORMAT sorted by ID), then the meta lines,
// then the column header.
//
// A value type with no locking: one thread at a time. Pointers returned by the
// getters point into the header's own strings and stay valid until that
// string is changed or removed.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class IOHandle;
struct Contig;

class VCFHeader {
 public:
  struct Definition {
    std::string id;                       // empty when the line had no ID= item
    std::vector<std::string> attributes;  // "Key=Value" items, ID= excluded
  };
  using DefinitionMap = std::map<std::string, std::vector<Definition>>;

  // Replaces the content with the header read from the stream's position.
  // The stream is left at the first line that does not begin with '#' (read
  // back with a seek), or, when firstLine is given, that line is consumed and
  // returned there without seeking (for streams that cannot seek). True only
  // when the stream had no error and both a "##fileformat" line and a column
  // header with samples were seen; what was parsed is kept either way. Lines
  // of any length are kept whole.
  bool read(IOHandle* in, std::string* firstLine = nullptr);
  // Parses header text held in memory (same rules as read; parsing stops at
  // the first line that does not begin with '#').
  bool parse(const std::string& text);
  // Writes the header; sorts INFO and FORMAT by ID first. True when the
  // handle has no error afterwards.
  bool write(IOHandle* out);
  // The text write() would produce.
  std::string toString();

  void addMeta(const std::string& key, const std::string& value);
  void addSample(const std::string& name) { samples_.push_back(name); }
  // Adds or replaces (keeping its place) the definition kind/id. pairs holds
  // key, value, key, value...; a null key ends it, an unpaired key is ignored.
  void addDefinition(const std::string& kind, const std::string& id, std::initializer_list<const char*> pairs);
  void addDefinition(const std::string& kind, const std::string& id,
                     const std::vector<std::pair<std::string, std::string>>& pairs);
  // Description with its enclosing double quotes.
  void addInfo(const std::string& id, const std::string& number, const std::string& type,
               const std::string& description);
  void addFormat(const std::string& id, const std::string& number, const std::string& type,
                 const std::string& description);
  // AD, DP, GQ, GT or PL from the built-in table; other ids are ignored.
  void addStandardFormat(const std::string& id);

  // Removes every meta line "key=...".
  void removeMeta(const std::string& key);
  // id null: the whole kind. A kind left empty is removed.
  void removeDefinition(const std::string& kind, const char* id);
  void removeInfo(const char* id) { removeDefinition("INFO", id); }
  void removeFormat(const char* id) { removeDefinition("FORMAT", id); }

  // With a key: the value of the next meta line "key=value" from cursor on;
  // with null: the next meta line. Null when the lines are used up.
  const char* getMeta(const char* key, unsigned& cursor) const;
  // With an id: the next definition of kind with that id from cursor on; with
  // null: the definition at cursor. Null when none is left.
  const Definition* findDefinition(const std::string& kind, const char* id, unsigned& cursor) const;
  // Number, Type and Description (with its quotes, up to its first comma) of
  // the first INFO / FORMAT definition of id; false when there is none.
  bool getInfo(const std::string& id, const char*& number, const char*& type, const char*& description) const;
  bool getFormat(const std::string& id, const char*& number, const char*& type, const char*& description) const;

  // Merges other into this header; indexes[i] receives the position here of
  // other's sample i. Definitions already present by ID are kept unchanged.
  // False when other names a contig this header lacks.
  bool merge(const VCFHeader& other, std::vector<int32_t>& indexes);
  // Renames repeated sample names A, A, A to A, A:1, A:2; true when there
  // were repeats.
  bool uniquifySamples();
  // Contig definitions grouped by their "assembly=" value (empty when none),
  // each {ID, 0, length= value or 0xFFFFFFFF}. The names point into this
  // header.
  std::map<std::string, std::vector<Contig>> contigMap() const;

  const std::vector<std::string>& metaLines() const { return meta_; }
  const std::vector<std::string>& samples() const { return samples_; }
  std::vector<std::string>& samples() { return samples_; }
  const DefinitionMap& definitions() const { return definitions_; }

 private:
  void parseLine(const std::string& line, bool& fileFormatSeen, bool& columnsSeen);
  bool getDefinitionFields(const char* kind, const std::string& id, const char*& number, const char*& type,
                           const char*& description) const;
  // Position in list (definitions_[kind]) of the first definition with id,
  // or -1.
  long positionOf(const std::string& kind, const std::vector<Definition>& list, const std::string& id);

  // Where each ID of a kind first stands in its list, so that adding or
  // merging a definition does not scan the list (a header of 100,000 contigs
  // is built one contig at a time). Extended on use over the definitions
  // appended since; a kind's entry is dropped whenever its list is
  // reordered or shortened.
  struct IdPositions {
    size_t covered = 0;
    std::unordered_map<std::string, size_t> first;
  };

  std::vector<std::string> meta_;
  std::vector<std::string> samples_;
  DefinitionMap definitions_;
  std::map<std::string, IdPositions> idPositions_;
};

#endif
