#ifndef DRIVER_READDATA_BAM_BAMRECORD_H
#define DRIVER_READDATA_BAM_BAMRECORD_H

// The in-memory BAM record and SAM header, and the free functions every part
// of the system uses on them.
//
// A bam1_t is the BAM record of the SAM/BAM format laid out one to one: the
// fixed core, then one data buffer holding, back to back,
//
//   read name (l_qname bytes, NUL included)
//   CIGAR     (n_cigar 32-bit words: length << 4 | op index in "MIDNSHP=XB")
//   bases     ((l_qseq + 1) / 2 bytes, 4-bit codes of "=ACMGRSVTWYHKDBN",
//              first base in the high nibble)
//   qualities (l_qseq raw phred bytes, 0xff throughout when absent)
//   aux       (l_aux bytes of tag, type, value fields)
//
// so data_len = l_qname + 4*n_cigar + (l_qseq+1)/2 + l_qseq + l_aux always.
// Records and their buffers live on the C allocator; buffers grow to powers
// of two and are reused, so steady-state reading allocates nothing.
//
// The helpers trust a record that passed bam_check_record: every record read
// from a file is checked before anyone else sees it. Functions returning "a
// field" return a pointer to its type byte (two bytes after the tag).
//
// On disk a record is int32 block_len (= 32 + data_len), eight little-endian
// 32-bit words of core (tid; pos; bin<<16|qual<<8|l_qname; flag<<16|n_cigar;
// l_qseq; mtid; mpos; isize), then the data bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct bam1_core_t {
  int32_t tid;
  int32_t pos;
  uint16_t bin;
  uint8_t qual;
  uint8_t l_qname;
  uint16_t flag;
  uint16_t n_cigar;
  int32_t l_qseq;
  int32_t mtid;
  int32_t mpos;
  int32_t isize;
};

struct bam1_t {
  bam1_core_t core;
  int32_t l_aux;
  int32_t data_len;
  int32_t m_data;
  uint8_t* data;
};

// The SAM header: contigs and text. bam_header_destroy frees the parts, not
// the structure, which its owner frees.
struct bam_header_t {
  int32_t n_targets;
  char** target_name;
  uint32_t* target_len;
  uint32_t l_text;
  char* text;
};

// SAM flag bits.
constexpr uint16_t kBamFPaired = 0x1;
constexpr uint16_t kBamFProperPair = 0x2;
constexpr uint16_t kBamFUnmap = 0x4;
constexpr uint16_t kBamFMUnmap = 0x8;
constexpr uint16_t kBamFReverse = 0x10;
constexpr uint16_t kBamFMReverse = 0x20;
constexpr uint16_t kBamFRead1 = 0x40;
constexpr uint16_t kBamFRead2 = 0x80;
constexpr uint16_t kBamFSecondary = 0x100;
constexpr uint16_t kBamFQcFail = 0x200;
constexpr uint16_t kBamFDup = 0x400;
constexpr uint16_t kBamFSupplementary = 0x800;

// Size of the packed core on disk and the length word before it.
constexpr int kBamCoreSize = 32;
constexpr int kBamMaxNameLength = 254;  // l_qname is 8 bits and counts the NUL

inline constexpr char kBamCigarOps[] = "MIDNSHP=XB";
extern const char kBamBases[];     // "=ACMGRSVTWYHKDBN"
// Two bits per CIGAR op index: bit 0 consumes query, bit 1 consumes reference.
constexpr uint32_t kBamCigarType = 0x3C1A7;

enum BamCigarOp { kCigarM = 0, kCigarI, kCigarD, kCigarN, kCigarS, kCigarH, kCigarP, kCigarEq, kCigarX, kCigarB };

inline int bam_cigar_op(uint32_t c) { return c & 0xf; }
inline uint32_t bam_cigar_oplen(uint32_t c) { return c >> 4; }
constexpr int bam_cigar_type(int op) { return op < 10 ? (kBamCigarType >> (op * 2)) & 3 : 0; }
inline uint32_t bam_cigar_gen(uint32_t len, int op) { return len << 4 | static_cast<uint32_t>(op); }

// The CIGAR follows the name, so its words are often not 4-byte aligned;
// read them through this.
inline uint32_t bam_cigar_word(const uint32_t* cigar, int i) {
  uint32_t w;
  __builtin_memcpy(&w, cigar + i, sizeof(w));
  return w;
}

inline char* bam_get_qname(const bam1_t* b) { return reinterpret_cast<char*>(b->data); }
inline uint32_t* bam_get_cigar(const bam1_t* b) { return reinterpret_cast<uint32_t*>(b->data + b->core.l_qname); }
inline uint8_t* bam_get_seq(const bam1_t* b) { return b->data + b->core.l_qname + 4 * b->core.n_cigar; }
inline uint8_t* bam_get_qual(const bam1_t* b) { return bam_get_seq(b) + (b->core.l_qseq + 1) / 2; }
inline uint8_t* bam_get_aux(const bam1_t* b) { return bam_get_qual(b) + b->core.l_qseq; }
inline int bam_seqi(const uint8_t* seq, int i) { return (seq[i >> 1] >> ((~i & 1) << 2)) & 0xf; }

// A zeroed record without buffer (throws std::bad_alloc) / frees the buffer
// and the record (null ok).
bam1_t* bam_init1();
void bam_destroy1(bam1_t* b);
// Makes m_data >= size (next power of two); 0, or -1 when out of memory.
int bam_reserve_data(bam1_t* b, size_t size);

// Bin of [beg, end) in the SAM/BAM binning scheme (computed on end - 1).
uint16_t bam_reg2bin(uint32_t beg, uint32_t end);
// 0-based exclusive reference end of the CIGAR; pos when there is none.
int32_t bam_end_pos(const bam1_t* b, const uint32_t* cigar);
// End used for region tests and indexes: bam_end_pos, or pos + 1 without CIGAR.
inline int32_t bam_footprint_end(const bam1_t* b) {
  return b->core.n_cigar > 0 ? bam_end_pos(b, bam_get_cigar(b)) : b->core.pos + 1;
}
// Number of bases the CIGAR consumes from the read.
int64_t bam_cigar_query_len(const uint32_t* cigar, int n);

// Aux fields.
uint8_t* bam_aux_find(const bam1_t* b, const char tag[2]);
int bam_aux_append(bam1_t* b, const char tag[2], char type, int len, const uint8_t* value);
int bam_aux_del(bam1_t* b, uint8_t* field);
void bam_aux_del_pg(bam1_t* b);
int bam_aux_to_int(const uint8_t* field);
char bam_aux_to_char(const uint8_t* field);
const char* bam_aux_to_str(const uint8_t* field);
// Pointers to the tag of every field, in order (the vector is cleared first).
void bam_aux_list(const bam1_t* b, std::vector<uint8_t*>& tags);
// Bytes a field of this type takes after its type byte, given the bytes left
// after the type byte; -1 when it does not fit or the type is unknown.
int64_t bam_aux_value_size(const uint8_t* field, int64_t avail);
// The field at tagPtr as SAM text ("XY:i:5"); B arrays print as "XY:B:-".
// Returns what snprintf returns; an unknown type writes nothing.
int bam_aux_format(char* buf, size_t size, const uint8_t* tagPtr);

// Bases as letters of "=ACMGRSVTWYHKDBN", l_qseq of them, no NUL.
void bam_get_seq_string(const bam1_t* b, char* out);
// Stores l_qseq letters as 4-bit codes. Letters match without regard to case
// and anything unknown is stored as N.
void bam_set_seq_string(bam1_t* b, const char* bases);
uint8_t bam_base_code(char c);

bam1_t* bam_dup(const bam1_t* src);
bam1_t* bam_copy(bam1_t* dst, const bam1_t* src);

// Parts of a record for bam_build.
struct BamBuildParts {
  const char* name;
  size_t nameLen;
  uint16_t flag;
  int32_t tid;
  int32_t pos;
  int32_t end;  // exclusive; for the bin
  uint8_t mapq;
  int nCigar;
  const uint32_t* cigar;
  int32_t mtid;
  int32_t mpos;
  int32_t isize;
  int32_t lQseq;
  const char* bases;
  const uint8_t* quals;  // null: 0xff throughout
  int32_t lAux;
  const uint8_t* aux;
};
// Fills b from parts; 0, or -1 when the buffer cannot be grown or a length
// does not fit its field (name longer than 254 characters, too many CIGAR ops).
int bam_build(bam1_t* b, const BamBuildParts& parts);

// Record order: tid (unsigned, so unplaced last), pos, forward strand first,
// name, flag without the mask's bits, mapq, mtid, mpos, isize (unless the mask
// has 0x10000000), bin.
int bam_compare(const bam1_t* a, const bam1_t* b, bool ignoreTid, uint32_t flagMask);
// Deeper comparison by level (see the .cpp); out receives bam_compare's value.
int bam_compare_records(const bam1_t* a, const bam1_t* b, int level, const std::vector<std::string>* tags, int* out,
                        bool ignoreTid, uint32_t flagMask);
// Class of an aux type for comparisons: integers 1, f 2, d 3, A 4, Z/H 5, else 0.
int bam_aux_type_class(int type);

void bam_sync_mate_flags(int& x, int& y);
int32_t bam_compute_tlen(int32_t tid1, int flag1, int32_t start1, int32_t end1, int32_t tid2, int flag2,
                         int32_t start2, int32_t end2);

// Checks the lengths inside a record whose core and data_len are set: name
// NUL-terminated within l_qname, the sections fit data_len, every CIGAR
// operation one of M I D N S H P = X, the CIGAR consuming as many bases as
// the read has (no more for an unmapped read; any number without bases),
// every aux field well formed. Sets l_aux. Returns null, or a short reason.
const char* bam_check_record(bam1_t* b);

// Decodes one record from its on-disk form (the bytes after block_len) into b,
// growing its buffer; null, or a reason when the bytes are not a record.
const char* bam_unpack_record(const uint8_t* bytes, size_t n, bam1_t* b);
void bam_pack_core(const bam1_t* b, uint8_t out[kBamCoreSize]);
void bam_unpack_core(const uint8_t in[kBamCoreSize], bam1_core_t* core);

// SAM text of a record (the eleven columns and all aux fields, arrays and
// floats as SAM writes them), appended to out without a newline. header may
// be null (contig names then print as numbers).
void bam_format_sam(const bam_header_t* header, const bam1_t* b, std::string& out);

void bam_header_destroy(bam_header_t* h);

#endif
