#include "readdata/vcf/GVCFWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

constexpr uint32_t kNoPosition = 0xffffffffu;

// The value of INFO END= (at the column start or after ';'), or -1.
int64_t infoEnd(const char* info) {
  for (const char* p = info; *p;) {
    if (std::strncmp(p, "END=", 4) == 0) return std::strtoll(p + 4, nullptr, 10);
    const char* semi = std::strchr(p, ';');
    if (!semi) break;
    p = semi + 1;
  }
  return -1;
}

}  // namespace

GVCFWriter::GVCFWriter(const std::string& name, const GenomeIndex::Param& param) : VCFWriter(name, param) {
  // A part's block lines are counted in its header.
  if (param.raw) blockLines_ = 0;
}

void GVCFWriter::initGvcfClone(GVCFWriter& clone) {
  initClone(clone);
  clone.pending_.resetAt(0);
  clone.leading_ = false;
}

std::unique_ptr<VCFWriter> GVCFWriter::clone() {
  auto c = std::make_unique<GVCFWriter>(name_, param_);
  initGvcfClone(*c);
  return c;
}

void GVCFWriter::invalidInput(const char* what) {
  (void)what;
  throw std::runtime_error(formatError("%s: Invalid FGQB line format in file %s\n", name_.c_str(),
                                       source_.empty() ? path_.c_str() : source_.c_str()));
}

void GVCFWriter::writeBlock(GQBlock& block, int mode) {
  const char* contig = current_ ? current_->name.c_str() : "";
  if (mode != 0) {
    // A reversed block only marks a cut where the record before it stops
    // covering (its start, as mergeGQBlock reads it): carry it as an empty
    // block there.
    if (block.reversed()) block.resetAt(block.start);
    block.write(output_.get(), contig);
    ++blockLines_;
    if (mode < 0 && current_) current_->setStart(outputOffset());
  } else if (block.start < block.end && current_) {
    VCFRecord record;
    record.setFromGQBlock(block, contig, kSample);
    static const std::vector<std::string> kSamples = {kSample};
    record.write(output_.get(), kSamples);
    current_->add(block.start, block.end, outputOffset());
  }
  if (output_->error())
    throwFileFailure(
        output_.get(), path_,
        formatError("%s: Failed to write to file %s, %s\n", name_.c_str(), path_.c_str(), output_->strerror()));
  block.reset();
}

bool GVCFWriter::coversContig(const GQBlock& block, const std::string& contig) {
  if (block.start != 0 || block.empty() || block.reversed()) return false;
  // A part's contigs come in the order of the list: the search goes on
  // from the one found last, and walks the list about once over a run.
  const std::vector<Contig>& contigs = index_->contigs();
  for (size_t k = 0; k < contigs.size(); ++k) {
    const size_t i = (contigCursor_ + k) % contigs.size();
    if (contig == contigs[i].name) {
      contigCursor_ = i;
      return block.end == contigs[i].length;
    }
  }
  return false;
}

void GVCFWriter::writeContigBand() {
  if (leading_) {
    // Records come after their contig's leading line, an empty one here.
    leading_ = false;
    GQBlock none;
    none.resetAt(0);
    writeBlock(none, -1);
  }
  writeBlock(pending_, 0);
}

void GVCFWriter::writePending() {
  if (leading_) {
    leading_ = false;
    writeBlock(pending_, -1);
  } else {
    writeBlock(pending_, 0);
  }
}

void GVCFWriter::trimFirstRecords(GQBlock& h, IOHandle* src, GenomeIndex::ContigIndex* tci) {
  GQBlock& p = pending_;
  h.resetAt(h.end);
  src->seek(tci->startOffset, SEEK_SET);
  int64_t offset = tci->startOffset;
  int64_t dropped = 0;
  char buf[1024];
  for (;;) {
    int64_t n = src->read_until(buf, sizeof buf - 1, '\n');
    if (n < 0)
      throw std::runtime_error(formatError("%s: Failed to read from temp file, %s\n", name_.c_str(), src->strerror()));
    if (n == 0) break;
    if (buf[n - 1] != '\n') {  // only the first piece of a long line is looked at
      char rest[1024];
      int64_t m;
      do {
        m = src->read_until(rest, sizeof rest - 1, '\n');
      } while (m > 0 && rest[m - 1] != '\n');
      if (m < 0)
        throw std::runtime_error(
            formatError("%s: Failed to read from temp file, %s\n", name_.c_str(), src->strerror()));
    }
    int64_t after = src->seek(0, SEEK_CUR);
    buf[n] = '\0';
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
    std::vector<char*> f;
    char* q = buf;
    f.push_back(q);
    while (f.size() < 10 && (q = std::strchr(q, '\t'))) {
      *q++ = '\0';
      f.push_back(q);
    }
    if (f.size() < 4) {
      offset = after;
      continue;
    }
    if (tci->name != f[0]) break;
    uint32_t pos = static_cast<uint32_t>(std::strtoul(f[1], nullptr, 10) - 1);
    uint32_t end = pos + static_cast<uint32_t>(std::strlen(f[3]));
    bool band = false;
    if (f.size() >= 8) {
      int64_t e = infoEnd(f[7]);
      if (e >= 0) {
        band = true;
        end = static_cast<uint32_t>(e);
      }
    }
    auto parseInto = [&](uint32_t from) {
      if (f.size() < 10) invalidInput("band record without a sample");
      h.start = from;
      h.end = end;
      if (!parseGQBlock(h, f[8], f[9])) invalidInput("band record without DP or GQ");
    };
    h.resetAt(pos);
    bool drop;
    uint32_t ps = p.start, pe = p.end;
    if (pos < ps && end <= pe) {
      drop = true;
    } else if (pos < ps && end > pe && !band) {
      if (!p.empty()) {
        size_t extra = end - pe;
        p.refBases.insert(p.refBases.end(), extra, '.');
        if (!p.GQs.empty()) p.GQs.insert(p.GQs.end(), extra, p.GQs.back());
        if (!p.DPs.empty()) p.DPs.insert(p.DPs.end(), extra, p.DPs.back());
        p.end = end;
      }
      drop = true;
    } else if (pos < ps && end > pe && !p.empty()) {
      parseInto(pe);
      p.GQs.insert(p.GQs.end(), h.GQs.begin(), h.GQs.end());
      p.DPs.insert(p.DPs.end(), h.DPs.begin(), h.DPs.end());
      p.refBases.insert(p.refBases.end(), h.refBases.begin(), h.refBases.end());
      p.end = end;
      h.resetAt(h.end);
      drop = true;
    } else if (pos < ps && end > pe) {
      parseInto(ps);
      drop = true;
    } else if (ps <= pos && pos < pe) {
      p.cutAt(pos);
      drop = false;
    } else if (band && p.empty() && pos > ps) {
      parseInto(ps);
      drop = true;
    } else {
      drop = false;
    }
    if (!drop) break;
    ++dropped;
    offset = after;
    if (!h.empty()) break;
  }
  src->seek(offset, SEEK_SET);
  if (dropped > 0 || offset != tci->startOffset) tci->trimFront(dropped, offset);
}

void GVCFWriter::merge(VCFWriter::Result* base, IOHandle* src) {
  // A result without blocks (a plain VCF shard) merges with empty ones.
  Result* r = dynamic_cast<Result*>(base);
  GenomeIndex::ContigIndex* tci = base ? base->contigIndex.get() : nullptr;
  GQBlock noFirst, noLast;
  GQBlock& first = r ? r->first : noFirst;
  GQBlock& last = r ? r->last : noLast;
  GQBlock& p = pending_;
  if (!tci) {
    if (!param_.raw) writeBlock(p, 0);
    if (current_) {
      std::string contig = current_->name;
      if (param_.raw && coversContig(p, contig)) writeContigBand();
      finishContigIndex();
      if (param_.raw) {
        // The trailing line names the contig it continues.
        startContigIndex(contig.c_str());
        writeBlock(p, 1);
        current_.reset();
      }
    }
    p.resetAt(p.end);
    return;
  }
  if (!current_ || current_->name != tci->name) {
    // A part's block that ends its contig yet began no later than its
    // first shard there (the contig's last band, or its only one) is the
    // contig's leading edge as well: the part before may end in the same
    // band, so it goes on as a leading line, not as a finished record.
    // But for one over the whole contig (a contig without reads): no other
    // part holds a base of it.
    if (param_.raw && current_ && coversContig(p, current_->name))
      writeContigBand();
    else if (leading_ && !p.empty())
      writePending();
    else
      writeBlock(p, 0);
    finishContigIndex();
    startContigIndex(tci->name.c_str());
    p.resetAt(0);
    leading_ = param_.raw;
  }
  // Only gVCF output has blocks to trim against: in a plain VCF a record
  // with INFO END is a record, never part of a reference block.
  sawBlocks_ = sawBlocks_ || !first.empty() || !last.empty() || first.bandLow >= 0 || last.bandLow >= 0 ||
               !p.empty();
  if (sawBlocks_ && tci->count != 0 && (first.end <= p.end || first.end <= p.start))
    trimFirstRecords(first, src, tci);
  mergeGQBlock(p, first);
  if (!p.empty()) writePending();
  std::swap(p, first);
  mergeGQBlock(p, last);
  if (!p.empty()) {
    writePending();
    if (tci->count > 0) copy(src, tci);
  } else if (tci->count > 0) {
    if (leading_) {
      leading_ = false;
      writeBlock(p, -1);
    }
    copy(src, tci);
  }
  std::swap(p, last);
}

// What a gVCF part brings besides its runs of records: the blocks of its
// "#FGQB" lines that become band records.
void GVCFWriter::checkPartOrder(const char* path, IOHandle* in, const PartialLayout& layout) {
  std::vector<std::pair<int64_t, Stretch>> items = recordStretches(path, layout);
  char name[1024];
  for (int64_t at : layout.blocks) {
    GQBlock block;
    if (in->seek(at, SEEK_SET) < 0 || !block.readSpan(in, name, sizeof name)) invalidInput("block line");
    if (name[0] != '\0' && block.start < block.end) items.push_back({at, {path, name, block.start, block.start}});
  }
  checkGenomeOrder(path, std::move(items), layout);
}

void GVCFWriter::merge(const char* path) {
  MergingFile merging(this, path);
  int64_t outStart = outputOffset();
  std::unique_ptr<GenomeIndex> idx = loadPartIndex(path);
  std::unique_ptr<IOHandle> in = openPart(path);
  // The data section starts where the file's own header ends; the index is
  // checked against what lies there before any of its offsets is used.
  PartialLayout layout = partialLayout(in.get(), *idx, path);
  const int64_t headerEnd = layout.headerEnd;
  std::map<std::string, PartialLayout::Span*> spans;
  for (PartialLayout::Span& sp : layout.spans) spans[sp.contig] = &sp;
  if (idx->total() != 0 && noRecordsYet() && sameIndexKind(*idx)) {
    std::unique_ptr<GenomeIndex> replacement = idx->create();
    if (!index_->contigs().empty()) replacement->setContigs(index_->contigs());
    std::string contig = current_ ? current_->name : std::string();
    current_.reset();
    ownIndex_ = std::move(replacement);
    index_ = ownIndex_.get();
    if (!contig.empty()) startContigIndex(contig.c_str());
  }
  checkPartOrder(path, in.get(), layout);
  if (outStart == 0) {
    in->seek(0, SEEK_SET);
    copyHeader(in.get(), true, true);
  }

  // Every "#FGQB" line carries one block: it is read once, where the
  // contigs' runs of records say, or, for a contig without records, as the
  // next ones in file order.
  std::vector<bool> blockRead(layout.blocks.size(), false);
  size_t unread = 0;  // no block line before it is unread: they are read in file order, once each
  char name[1024];
  int64_t afterBlock = 0;  // where the line read last by readBlock ends
  auto readBlock = [&](GQBlock& block, int64_t at, const char* what) {
    in->seek(at, SEEK_SET);
    if (!block.read(in.get(), name, sizeof name)) invalidInput(what);
    if (name[0] == '\0') return;
    afterBlock = in->seek(0, SEEK_CUR);
    auto it = std::lower_bound(layout.blocks.begin(), layout.blocks.end(), at);
    size_t k = static_cast<size_t>(it - layout.blocks.begin());
    if (it == layout.blocks.end() || *it != at || blockRead[k])
      invalidPartialFile(path, "its blocks do not follow its contigs (offset " + std::to_string(at) + ")");
    blockRead[k] = true;
  };
  GQBlock b;
  readBlock(b, headerEnd, "first block");
  std::string pendingName = name;
  bool holding = !pendingName.empty();  // b waits for the contig pendingName
  Result r;
  int64_t last = headerEnd;
  // One contig of the part, m its index.
  auto mergeContig = [&](const char* contig, GenomeIndex::ContigIndex* m) {
    if (!pendingName.empty() && pendingName != contig) {
      // Contigs before the one of the next block line cannot hold records.
      if (m->count != 0) invalidInput("records outside the blocks");
      return;
    }
    if (m->count == 0) {
      // A .tbi keeps no offsets for a contig without records (the last one
      // of a partial file, or one that held only empty blocks): its block
      // lines, a leading one when there is one and then the trailing one,
      // are the next ones of the file, one right after the other.
      std::vector<GQBlock> lines;
      if (!pendingName.empty()) {
        lines.push_back(std::move(b));
        b.resetAt(0);
        holding = false;
        pendingName.clear();
      }
      while (unread < blockRead.size() && blockRead[unread]) ++unread;
      for (size_t k = unread; k < layout.blocks.size(); ++k) {
        if (k > unread && layout.blocks[k] != afterBlock) break;  // a record line lies between
        GQBlock next;
        readBlock(next, layout.blocks[k], "block line");
        if (std::strcmp(contig, name) != 0) {
          b = std::move(next);
          holding = true;
          pendingName = name;
          break;
        }
        lines.push_back(std::move(next));
      }
      if (lines.size() > 2) invalidInput("block lines of a contig without records");
      // Without records between them the blocks are adjacent: a single one
      // is the contig's first, followed by an empty last.
      r.first.resetAt(0);
      r.last.resetAt(0);
      if (!lines.empty()) {
        r.first = std::move(lines[0]);
        if (lines.size() == 2)
          r.last = std::move(lines[1]);
        else
          r.last.resetAt(r.first.end);
      }
    } else {
      if (!pendingName.empty()) {
        r.first = std::move(b);
        b.resetAt(0);
        holding = false;
        pendingName.clear();
      } else {
        r.first.resetAt(0);
      }
      // The file's own end of the records: another indexer's may lie after
      // the block lines that follow them.
      auto records = spans.find(contig);
      const int64_t recordsEnd = records != spans.end() ? records->second->end : m->endOffset;
      if (m->endOffset < m->startOffset || recordsEnd == last) invalidInput("contig index out of order");
      readBlock(r.last, recordsEnd, "last block");
      last = recordsEnd;
      if (name[0] == '\0') {
        r.last.resetAt(kNoPosition);
      } else if (std::strcmp(contig, name) != 0) {
        b = std::move(r.last);
        holding = true;
        pendingName = name;
        r.last.resetAt(kNoPosition);
      } else {
        pendingName = name;
      }
    }
    auto span = spans.find(contig);
    if (span != spans.end()) {
      // The contig's records as indexed anew by the check.
      r.contigIndex = std::move(span->second->index);
      merge(&r, in.get());
      r.contigIndex.reset();
      return;
    }
    r.contigIndex.reset(m);  // lent: idx keeps owning it
    try {
      merge(&r, in.get());
    } catch (...) {
      r.contigIndex.release();
      throw;
    }
    r.contigIndex.release();
  };
  // Another indexer (tabix) lists no contig whose only line is a block line:
  // the block line held for such a contig of the header is its own, merged
  // where it stands in the file, as for a contig our index keeps without
  // records.
  std::unordered_set<std::string_view> listed;
  for (const Contig& c : idx->contigs()) listed.insert(c.name);
  auto mergeUnlistedContigs = [&] {
    while (holding && layout.contigs.count(pendingName) != 0 && listed.count(pendingName) == 0) {
      const std::string contig = pendingName;
      std::unique_ptr<GenomeIndex::ContigIndex> blocksOnly = idx->newContigIndex(contig.c_str());
      mergeContig(contig.c_str(), blocksOnly.get());
      if (holding && pendingName == contig) break;  // left for the check below
    }
  };
  for (const Contig& c : idx->contigs()) {
    mergeUnlistedContigs();
    GenomeIndex::ContigIndex* m = idx->getContigIndex(c.name);
    if (!m) continue;
    struct Release {
      GenomeIndex* idx;
      GenomeIndex::ContigIndex* m;
      ~Release() { idx->releaseContigIndex(m); }
    } release{idx.get(), m};
    mergeContig(c.name, m);
  }
  mergeUnlistedContigs();
  for (bool read : blockRead)
    if (!read) invalidPartialFile(path, "a block line belongs to no contig");
  if (holding) invalidPartialFile(path, "its block line of contig " + pendingName + " belongs to no contig");
}
