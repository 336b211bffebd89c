/*
 * Builds a BAI index while BAM records are written and joins the indexes of pieces written
 * separately. bi_add takes records in order, grows one pending chunk and closes it at the offset
 * of the first record in another bin or contig; flushBlock closes the last one and, unless it is
 * to stay open, finalises the arrays. merge_one adds a shard's arrays at shifted offsets. A
 * whole-file builder fills the caller's index in place, which is complete only after the final
 * flush and the builder's destruction.
 */
#include "readdata/bam/BamIndexHelper.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/OutputFiles.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamSupport.h"

namespace {

// Read once before main: later changes to the environment have no effect.
const bool kDisableMaxBin = std::getenv("disable_bam_max_bin") != nullptr;
const bool kDumpAdds = std::getenv("bam_index_dump") != nullptr;

}  // namespace

bool bamMaxBinDisabled() { return kDisableMaxBin; }

std::string BaiIndex::serialize() const {
  return serializeBai(static_cast<int32_t>(bins.size()), bins, linear, n_no_coor);
}

bool BaiIndex::save(const std::string& path) const {
  std::string bytes = serialize();
  FILE* f = OutputFiles::run().fopenToWrite(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int saved = errno;
  // fclose writes out the last buffered bytes, so a full disk may show up only here. errno is kept
  // aside because a later successful call may still change it.
  if (std::fclose(f) != 0) ok = false, saved = errno;
  if (!ok) errno = saved;
  return ok;
}

BamIndexHelper::BamIndexHelper(BaiIndex* index, uint64_t firstOffset)
    : nContigs_(static_cast<int32_t>(index->bins.size())),
      pendingBeg_(firstOffset),
      refBeg_(firstOffset),
      refEnd_(firstOffset),
      nNoCoor_(index->n_no_coor),
      noCoorOut_(&index->n_no_coor),
      bins_(&index->bins),
      linear_(&index->linear) {}

BamIndexHelper::BamIndexHelper(int32_t tid, int32_t posBase)
    : baseTid_(tid),
      nContigs_(1),
      posBase_(posBase),
      bins_(new std::vector<BaiBinMap>(1)),
      linear_(new std::vector<std::vector<uint64_t>>(1)),
      ownsArrays_(true) {}

BamIndexHelper::~BamIndexHelper() {
  // The count lives in the builder until now, so an index serialized before this point carries the
  // old n_no_coor.
  if (noCoorOut_) *noCoorOut_ = nNoCoor_;
  if (ownsArrays_) {
    delete bins_;
    delete linear_;
  }
}

BaiBinMap* BamIndexHelper::binMap(int32_t tid) {
  // Contigs are stored relative to baseTid_: a shard for contig 3 keeps it in slot 0 and refuses
  // contig 4.
  int32_t i = tid - baseTid_;
  if (i < 0 || i >= nContigs_) throw std::runtime_error(formatError("BamIndexHelper: contig %d outside the index\n", tid));
  return &(*bins_)[static_cast<size_t>(i)];
}

std::vector<uint64_t>* BamIndexHelper::linearList(int32_t tid) {
  int32_t i = tid - baseTid_;
  if (i < 0 || i >= nContigs_) throw std::runtime_error(formatError("BamIndexHelper: contig %d outside the index\n", tid));
  return &(*linear_)[static_cast<size_t>(i)];
}

int BamIndexHelper::bi_add(int32_t tid, uint32_t beg, uint32_t end, uint32_t flag, uint64_t offset, const char* name) {
  if (kDumpAdds)
    std::fprintf(stderr, "bi_add: %d %d %d %d %lld\n", tid, static_cast<int>(beg), static_cast<int>(end),
                 static_cast<int>(flag), static_cast<long long>(offset));
  const bool placed = tid >= 0;
  int32_t bin;
  if (placed) {
    if (beg >= BaiIndex::kMaxPosition) {
      std::fprintf(stderr, "Read %s with refID %d alignments (%u, %u) are out of range for bam index\n",
                   printableText(name ? name : "").c_str(), tid, beg + 1, end);
      return -2;
    }
    // A record without reference length still covers its start position.
    if (end <= beg) end = beg + 1;
    bin = bam_reg2bin(beg, end);
  } else {
    ++nNoCoor_;
    if (firstUnplaced_ == kUnset) firstUnplaced_ = offset;
    bin = 4680;  // the bin of a record at position -1
  }

  // A higher contig, or the step from placed to unplaced reads, starts afresh. A curBin_ of -1
  // makes the bin test below close the old chunk even when both contigs use the same bin number.
  if (lastTid_ < tid || (lastTid_ >= 0 && tid < 0)) {
    lastTid_ = tid;
    curBin_ = -1;
    firstBin_ = bin;
  } else {
    if (lastTid_ > tid)
      throw std::runtime_error(formatError("Read %s is not sorted: refID %d > refID %d\n",
                                           printableText(name ? name : "").c_str(), lastTid_, tid));
    if (placed && lastPos_ > static_cast<int32_t>(beg))
      throw std::runtime_error(formatError("Read %s is not sorted: %u > %u on refID %d\n",
                                           printableText(name ? name : "").c_str(),
                                           static_cast<uint32_t>(lastPos_), beg, tid));
    if (firstBin_ == -1) firstBin_ = bin;
  }

  if (placed) {
    std::vector<uint64_t>& lin = *linearList(tid);
    // Windows are counted from posBase_. With posBase_ 0, a record over [16000, 17000) gives first
    // 0 and last 16999 >> 14 = 1, so it touches two windows.
    int64_t first = (static_cast<int64_t>(beg) - posBase_) >> BaiIndex::kLinearShift;
    int64_t last = (static_cast<int64_t>(end) - posBase_ - 1) >> BaiIndex::kLinearShift;
    if (first < 0) first = 0;
    if (last >= 0) {
      if (static_cast<int64_t>(lin.size()) <= last) lin.resize(static_cast<size_t>(last + 1), kUnset);
      // Input is sorted, so the first record to touch a window has the lowest offset there and
      // later ones must not replace it.
      for (int64_t w = first; w <= last; ++w)
        if (lin[static_cast<size_t>(w)] == kUnset) lin[static_cast<size_t>(w)] = offset;
    }
  }

  // The pending chunk ends where this record begins. A record that stays in the bin needs no work
  // here, as the chunk simply keeps growing.
  if (bin != curBin_) {
    if (pendingBin_ != -1 && pendingTid_ >= 0)
      (*binMap(pendingTid_))[static_cast<uint32_t>(pendingBin_)].push_back({pendingBeg_, offset});
    // The contig has changed and there is an old one to close: its pseudo-bin gets the offset
    // range and the read counts, which then restart from 0.
    if (curBin_ == -1 && pendingTid_ != -1) {
      refEnd_ = offset;
      if (!kDisableMaxBin && pendingTid_ >= 0) {
        std::vector<BaiChunk>& pseudo = (*binMap(pendingTid_))[BaiIndex::kPseudoBin];
        pseudo.push_back({refBeg_, offset});
        pseudo.push_back({nMapped_, nUnmapped_});
      }
      nMapped_ = nUnmapped_ = 0;
      refBeg_ = offset;
    }
    pendingBeg_ = offset;
    curBin_ = pendingBin_ = bin;
    pendingTid_ = tid;
    if (!placed) return -1;
  }
  if (flag & kBamFUnmap)
    ++nUnmapped_;
  else
    ++nMapped_;
  lastPos_ = static_cast<int32_t>(beg);
  return 0;
}

void BamIndexHelper::flushBlock(uint64_t offset, bool keepOpen) {
  if (offset == kUnset && !keepOpen) {
    finalize();
    return;
  }
  // Unplaced reads follow the last contig, so its chunk and range end where they begin, not at the
  // end of the data.
  const uint64_t closing = firstUnplaced_ != kUnset ? firstUnplaced_ : offset;
  if (pendingTid_ >= 0) {
    BaiBinMap& map = *binMap(pendingTid_);
    map[static_cast<uint32_t>(pendingBin_)].push_back({pendingBeg_, closing});
    if (!kDisableMaxBin) {
      std::vector<BaiChunk>& pseudo = map[BaiIndex::kPseudoBin];
      pseudo.push_back({refBeg_, closing});
      pseudo.push_back({nMapped_, nUnmapped_});
    }
    // The chunk and the contig are closed: a second flush adds nothing.
    pendingTid_ = -1;
    pendingBin_ = -1;
  } else if (lastTid_ >= 0 && !kDisableMaxBin && lastTid_ - baseTid_ < nContigs_) {
    // After merges there is no pending chunk, only the last one absorbed. curBin_ names its bin,
    // and its end and that of the pseudo-bin's range move to the closing offset.
    BaiBinMap& map = *binMap(lastTid_);
    auto it = map.find(static_cast<uint32_t>(curBin_));
    if (curBin_ >= 0 && it != map.end() && !it->second.empty()) it->second.back().end = closing;
    auto ps = map.find(BaiIndex::kPseudoBin);
    if (ps != map.end() && !ps->second.empty()) ps->second.front().end = closing;
  }
  if (!keepOpen) finalize();
}

void BamIndexHelper::finalize() {
  for (BaiBinMap& map : *bins_) {
    for (auto& bin : map) {
      if (bin.first == BaiIndex::kPseudoBin) continue;
      std::vector<BaiChunk>& chunks = bin.second;
      if (chunks.empty()) {
        chunks.push_back({0, 0});
        continue;
      }
      size_t kept = 0;
      for (size_t i = 1; i < chunks.size(); ++i) {
        // The upper 48 bits of a virtual offset locate the compressed block. An end of 0x50020 and
        // a begin of 0x50100 both give 5, so the two chunks meet in one block and are joined.
        if ((chunks[i].beg >> 16) == (chunks[kept].end >> 16)) {
          if (chunks[i].end > chunks[kept].end) chunks[kept].end = chunks[i].end;
        } else {
          chunks[++kept] = chunks[i];
        }
      }
      chunks.resize(kept + 1);
    }
  }
  for (std::vector<uint64_t>& lin : *linear_) {
    // Going left to right carries a value over several gaps: [unset, 100, unset, unset] becomes
    // [0, 100, 100, 100].
    for (size_t i = 0; i < lin.size(); ++i)
      if (lin[i] == kUnset) lin[i] = i == 0 ? 0 : lin[i - 1];
  }
}

void BamIndexHelper::merge_one(const BamIndexHelper& other, int32_t tid, uint64_t shift, bool unsetIsAllOnes) {
  // Added on every call, so merge passes temporaries whose count is 0 and hands over the real
  // count once, at its end.
  nNoCoor_ += other.nNoCoor_;
  if (tid < 0) {
    if (firstUnplaced_ == kUnset && other.firstUnplaced_ != kUnset) firstUnplaced_ = other.firstUnplaced_ + shift;
    return;
  }
  if (lastTid_ < tid) {
    lastTid_ = tid;
    curBin_ = -1;
  } else if (lastTid_ > tid) {
    throw std::runtime_error(formatError("Reads are not sorted: refID %d > refID %d\n", lastTid_, tid));
  } else if (lastPos_ > other.lastPos_) {
    throw std::runtime_error(formatError("Reads are not sorted: %u > %u on refID %d\n",
                                         static_cast<uint32_t>(lastPos_), static_cast<uint32_t>(other.lastPos_), tid));
  }

  std::vector<uint64_t>& lin = *linearList(tid);
  const std::vector<uint64_t>& olin = (*other.linear_)[0];
  // A shard's linear list begins at its own first window: posBase_ 32768 puts its entry 0 at entry
  // 2 here. Only gaps are filled, because values already set come from earlier records.
  const size_t e = static_cast<size_t>(other.posBase_ >> BaiIndex::kLinearShift);
  if (lin.size() < e + olin.size()) lin.resize(e + olin.size(), kUnset);
  for (size_t j = 0; j < olin.size(); ++j) {
    bool set = unsetIsAllOnes ? olin[j] != kUnset : olin[j] != 0;
    if (lin[e + j] == kUnset && set) lin[e + j] = olin[j] + shift;
  }

  BaiBinMap& map = *binMap(tid);
  for (const auto& bin : (*other.bins_)[0]) {
    std::vector<BaiChunk> chunks = bin.second;
    if (bin.first == BaiIndex::kPseudoBin) {
      if (!chunks.empty()) {
        // Only the first pair holds offsets; the second holds read counts and must not be shifted.
        chunks[0].beg += shift;
        chunks[0].end += shift;
      }
      auto it = map.find(BaiIndex::kPseudoBin);
      if (it != map.end() && it->second.size() >= 2 && chunks.size() >= 2) {
        it->second[0].end = chunks[0].end;
        it->second[1].beg += chunks[1].beg;
        it->second[1].end += chunks[1].end;
      } else {
        map[bin.first] = chunks;
      }
      continue;
    }
    for (BaiChunk& c : chunks) {
      c.beg += shift;
      c.end += shift;
    }
    std::vector<BaiChunk>& mine = map[bin.first];
    size_t from = 0;
    // When the shard starts in the bin this builder stopped in, both chunks are one run: {100,
    // 500} here and a shifted {500, 580} there become {100, 580}.
    if (static_cast<int32_t>(bin.first) == curBin_ && static_cast<int32_t>(bin.first) == other.firstBin_ &&
        !mine.empty() && !chunks.empty()) {
      mine.back().end = chunks[0].end;
      from = 1;
    }
    mine.insert(mine.end(), chunks.begin() + static_cast<std::ptrdiff_t>(from), chunks.end());
  }
  curBin_ = other.curBin_;
  lastPos_ = other.lastPos_;
}

void BamIndexHelper::merge(const BamIndexHelper& other, uint64_t shift) {
  for (int32_t k = 0; k < other.nContigs_; ++k) {
    const BaiBinMap& map = (*other.bins_)[static_cast<size_t>(k)];
    if (map.empty()) continue;
    const int32_t tid = other.baseTid_ + k;
    // merge_one reads only slot 0, so each contig is copied into a one-contig temporary that owns
    // its arrays. Its firstBin_ stays -1, so chunks are appended without joining them at the seam.
    BamIndexHelper temp;
    temp.baseTid_ = tid;
    temp.nContigs_ = 1;
    temp.bins_ = new std::vector<BaiBinMap>(1, map);
    temp.linear_ = new std::vector<std::vector<uint64_t>>(1, (*other.linear_)[static_cast<size_t>(k)]);
    temp.ownsArrays_ = true;
    temp.lastPos_ = other.lastPos_;
    temp.posBase_ = other.posBase_;
    merge_one(temp, tid, shift, false);
  }
  if (other.nNoCoor_ > 0) merge_one(other, -1, shift, false);
}
