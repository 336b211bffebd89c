#ifndef DRIVER_READDATA_CRAM_CRAMSTRUCTS_H
#define DRIVER_READDATA_CRAM_CRAMSTRUCTS_H

// The plain structures of the CRAM codec. They are created and released by
// explicit functions (CramBlocks.h for blocks, containers and slices,
// CramIo.h for the file); nothing here throws. Layouts on disk are described
// beside the code that reads them; fields are described where they are not
// obvious.
//
// Ownership: a cram_fd owns its stream, its header (one reference), its open
// container and its reference list; a container owns its compression
// header, its slices and its statistics; a slice owns its blocks, records
// and working buffers. A decoded slice may be shared, read only, by the
// readers of one file (CramSliceCache.h): it counts its owners, and
// cram_free_slice frees it when the last one lets it go. Reference bases held by a slice or container belong
// to the reference provider and are given back exactly once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "readdata/cram/CramFormat.h"

class IOHandle;
class CramRef;
struct bam1_t;
struct cram_stats;
struct cram_string_pool;
struct sam_header_dict;

// One block. data holds alloc bytes; byte and bit are the cursors of the
// bit codecs and appends (bit 7 = the next bit is the most significant of
// the current byte); idx is the read cursor of external reads.
struct cram_block {
  int32_t method;
  int32_t orig_method;
  int32_t content_type;
  int32_t content_id;
  int32_t comp_size;
  int32_t uncomp_size;
  uint32_t crc32;
  unsigned char* data;
  size_t alloc;
  size_t byte;
  int bit;
  size_t idx;
};

// Trial statistics of block compression for one data series of a container.
// Methods are indexed in the order GZIP_RLE, GZIP, RANS0, RANS1, BZIP2, LZMA.
struct cram_metrics {
  int trial;
  int next_trial;
  int sz[6];
  int method;
  int strategy;
  int cnt[6];
  double extra[6];
  int revised_method;
};

struct cram_slice;
class CramSliceCache;
struct cram_codec;
struct cram_enc_slice;
struct cram_read_ahead;

// One data-series codec; see CramCodecs.h.
struct cram_huffman_code {
  int32_t symbol;
  int32_t p;  // first-code offset of its length (decoder)
  int32_t code;
  int32_t len;
};

struct cram_codec {
  int kind;
  int value_type;
  // decode: count in/out; for byte strings the bytes produced.
  int (*decode)(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* count);
  int (*encode)(cram_slice* s, cram_codec* c, const char* in, int count);
  int (*store)(cram_codec* c, cram_block* b, const char* prefix, int version);
  void (*free)(cram_codec* c);
  // Parameters of the kinds.
  int32_t content_id;  // EXTERNAL, BYTE_ARRAY_STOP
  int32_t offset;      // BETA, SUBEXP, GAMMA
  int32_t nbits;       // BETA
  int32_t k;           // SUBEXP
  unsigned char stop;  // BYTE_ARRAY_STOP
  cram_codec* len_codec;  // BYTE_ARRAY_LEN
  cram_codec* val_codec;
  int32_t ncodes;  // HUFFMAN
  cram_huffman_code* codes;
  int32_t val2code[129];  // HUFFMAN encoder: symbols -1..127
};

// A data-series or tag entry of a compression header as read.
struct cram_map_entry {
  char key[2];
  int32_t tag_key;  // tags: first char << 16 | second << 8 | type
  int32_t codec_id;
  size_t param_offset;
  size_t param_size;
  cram_codec* codec;  // tags only (series codecs live in codecs[])
};

struct cram_compression_header {
  // Major version 1 only.
  int32_t ref_seq_id;
  int32_t ref_seq_start;
  int32_t ref_seq_span;
  int32_t num_records;
  int32_t num_landmarks;
  std::vector<int32_t> landmark;

  int read_names_included;  // "RN"
  int AP_delta;             // "AP"
  int mapped_qs_included;   // "MI"
  int unmapped_qs_included; // "UI"
  int unmapped_placed;      // "PI"
  int no_ref;               // "RR" 0: this container was written without reference
  unsigned char substitution_matrix[5][4];

  // Tag dictionary: the bytes (NUL-terminated lines of 3-byte entries) and
  // the start of each line.
  cram_block* TD_blk;
  std::vector<uint32_t> TL;

  cram_codec* codecs[DS_END];
  std::vector<cram_map_entry> series;
  std::vector<cram_map_entry> tags;
  std::unordered_map<int32_t, cram_codec*> tag_codecs;

  // Encoder: tag-line text to index, keys in the pool.
  std::unordered_map<std::string, int32_t> TD_lines;
};

struct cram_slice_header {
  int32_t content_type;
  int32_t ref_seq_id;     // -1 unplaced, -2 several references
  int32_t ref_seq_start;  // 1-based
  int32_t ref_seq_span;
  int32_t num_records;
  int64_t record_counter;
  int32_t num_blocks;
  std::vector<int32_t> block_content_ids;
  int32_t ref_base_id;  // embedded reference content id, negative for none
  unsigned char md5[16];
};

// A run of records of one reference inside a slice: its reference id,
// first record's start and largest end (1-based).
struct cram_index_run {
  int32_t refid;
  int32_t start;
  int32_t end;
};

// Decoder: where a run of records of one reference begins in a
// multi-reference slice, and the largest reference id of the slice's runs
// up to it (records without a reference count as past every id).
struct cram_run_start {
  int32_t max_ref;
  int32_t record;
};

// One record of a slice (decoded, or being encoded).
struct cram_record {
  int32_t ref_id;
  int32_t flags;       // BAM flag
  int32_t cram_flags;  // CF
  int32_t len;         // read length
  int32_t apos;        // 1-based start
  int32_t rg;          // read-group index, -1 none
  int32_t name;        // offset in the slice's name block
  int32_t name_len;
  int32_t mate_line;   // decoder: index of the mate in the slice, -1 none
  int32_t mate_ref_id;
  int32_t mate_pos;    // 1-based
  int32_t tlen;
  int32_t ntags;
  int32_t aux;         // offset of the tag bytes
  int32_t aux_size;
  int32_t tn;          // version 1: first tag key in the slice's key list
  int32_t TL;          // tag line
  int32_t seq;         // offset of the bases
  int32_t qual;        // offset of the qualities
  int32_t cigar;       // first CIGAR index
  int32_t ncigar;
  int32_t aend;        // 1-based last reference position covered
  int32_t mqual;
  int32_t feature;     // first feature index
  int32_t nfeature;
  int32_t mate_flags;
  int32_t mate_type;   // decoder: 1 attached pair, 2 detached
  int32_t tlen_unknown;
};

struct cram_feature {
  int32_t pos;   // 1-based position in the read
  int32_t code;  // feature character
  int32_t a;     // operands, by code
  int32_t b;
};

// The decoded or encoded content of one slice.
struct cram_slice {
  std::atomic<int> owners{1};  // cram_share_slice adds one, cram_free_slice takes one
  int64_t file_offset;         // reader: stream position of its header block
  cram_slice_header* hdr;
  cram_block* hdr_block;
  std::vector<cram_block*> block;      // core first, then external blocks
  std::vector<cram_block*> block_by_id; // 1024 entries when usable, else empty
  // Else the external blocks by content id, in order of it (tags' blocks
  // are named by their key: ids far beyond 1024).
  std::vector<std::pair<int32_t, cram_block*>> blocks_by_id;

  int32_t last_apos;
  int32_t max_apos;

  std::vector<cram_record> crecs;
  std::vector<uint32_t> cigar;
  std::vector<cram_feature> features;
  std::vector<int32_t> TN;  // version 1 tag keys (encoder)

  // Working buffers: names, bases, qualities, tag data, inserted and soft-
  // clipped bases (encoder: blocks 11, 0 scratch, 12, 1, 13, 14).
  cram_block* name_blk;
  cram_block* seqs_blk;
  cram_block* qual_blk;
  cram_block* aux_blk;
  cram_block* base_blk;
  cram_block* soft_blk;
  cram_block* aux_extra[10];  // encoder's routed tag blocks 2..9
  cram_block* ref_blk;        // encoder: embedded reference bases (block 10)

  // Reference bases in use: ref[0] is position ref_start (1-based).
  const char* ref;
  int32_t ref_start;
  int32_t ref_end;
  int32_t ref_id;
  bool ref_fetched;  // ref came from the provider and must be given back

  int64_t data_size;  // split writing: bytes of the slice's data blocks
  cram_enc_slice* enc;  // encoder: what the slice gathers (CramEncode.h)
  // Encoder: runs of records on one reference (multi-reference slices), for
  // the index.
  std::vector<cram_index_run> ref_runs;
  std::vector<cram_block*> encode_blocks;  // encoder: slots by content id 0..46
  // Decoder: the runs of a multi-reference slice, in record order, and
  // whether every record was decoded.
  std::vector<cram_run_start> run_starts;
  bool records_decoded;
};

struct cram_container {
  int32_t length;
  int32_t ref_seq_id;
  int32_t ref_seq_start;
  int32_t ref_seq_span;
  int32_t num_records;
  int64_t record_counter;
  int64_t num_bases;
  int32_t num_blocks;
  int32_t num_landmarks;
  std::vector<int32_t> landmark;
  uint32_t crc32;

  int64_t file_offset;  // stream position of the header as read
  int32_t offset;       // header size as read

  cram_compression_header* comp_hdr;
  cram_block* comp_hdr_block;

  // Slices: max_slice in all, curr_slice consumed (reader) or closed
  // (writer); records of the current slice.
  int max_slice;
  int curr_slice;
  int max_rec;
  int curr_rec;
  std::vector<cram_slice*> slices;
  cram_slice* slice;

  // Writer state.
  int max_c_rec;  // record capacity
  int curr_c_rec;
  int slice_rec;  // records in the open slice
  int curr_ref;   // reference id of the open run, -2 none
  bool pos_sorted;
  int32_t max_apos;
  bool multi_seq;
  int32_t first_base;
  int32_t last_base;
  int run_start;  // record index where the current reference run began
  cram_stats* stats[DS_END];
  cram_metrics* metrics[DS_END];
  std::set<int32_t> tags_used;
};

// An entry of a loaded .crai index.
struct cram_index {
  std::vector<cram_index> e;  // children
  int32_t refid;
  int32_t start;  // 1-based
  int32_t end;    // inclusive
  int32_t slice;  // landmark of the slice
  int32_t len;    // slice size
  int64_t offset; // container offset
};

// One reference of the file's reference list (an @SQ line).
struct cram_ref_entry {
  std::string name;
  int32_t length;
};

// A file's reference list, in @SQ order. Built once per parsed header and
// shared, read-only, by every file given that header (a writer's shard
// files), so that opening one costs nothing per contig.
class cram_ref_list {
 public:
  cram_ref_list() = default;
  explicit cram_ref_list(std::vector<cram_ref_entry> refs)
      : refs_(std::make_shared<const std::vector<cram_ref_entry>>(std::move(refs))) {
    for (const cram_ref_entry& r : *refs_)
      if (r.name.empty()) named_ = false;
  }

  size_t size() const { return refs_ ? refs_->size() : 0; }
  bool empty() const { return size() == 0; }
  const cram_ref_entry& operator[](size_t i) const { return (*refs_)[i]; }
  const cram_ref_entry* begin() const { return refs_ ? refs_->data() : nullptr; }
  const cram_ref_entry* end() const { return refs_ ? refs_->data() + refs_->size() : nullptr; }
  void clear() {
    refs_.reset();
    named_ = true;
  }
  // Whether every reference has a name; known when the list is made, as a
  // list is handed to one file per shard and may hold a million entries.
  bool named() const { return named_; }

 private:
  std::shared_ptr<const std::vector<cram_ref_entry>> refs_;
  bool named_ = true;
};

struct cram_range {
  int32_t refid;  // -2: no range
  int32_t start;  // 1-based
  int32_t end;
};

// A slice whose reference bases do not give the MD5 its header holds: the
// file was written against another reference than the one given.
struct cram_ref_mismatch {
  int32_t ref_id = -1;  // -1: none met
  int32_t start = 0, end = 0;  // the slice's span, 1-based, inclusive
  std::string cram_md5, ref_md5;  // 32 lowercase hexadecimal digits each
};

// Working buffers of a slice being written whose sizes a writer learns.
constexpr size_t kCramWorkingBuffers = 8;

// The codec's file object.
struct cram_fd {
  IOHandle* fp;
  char mode;  // 'r' or 'w'
  int version;
  unsigned char file_def[kCramFileDefSize];
  bool file_def_written;
  sam_header_dict* header;
  std::string prefix;
  std::string file_name;
  int64_t record_counter;
  int err;
  int err_no;
  cram_container* ctr;
  int32_t first_base;
  int32_t last_base;

  CramRef* refs;  // reference provider
  cram_ref_list ref_list;

  int compression_level;
  int decode_md;
  int verbose;
  int seqs_per_slice;
  int slices_per_container;
  int embed_ref;
  int no_ref;
  int ignore_md5;
  int use_bzip2;
  int use_lzma;
  int use_rans;
  int shared_ref;
  uint32_t required_fields;
  cram_range range;
  int multi_seq_per_slice;
  int unsorted;
  int ignore_crc32;
  int64_t first_container;
  int eof;
  int empty_container;
  int last_slice;
  int ooc;
  int range_ended;  // reader: the walk passed the end of the range
  int prev_run_len;  // writer: length of the previous reference run
  int data_only;     // writer: no file definition, header or end-of-file container
  int64_t ctr_left;  // reader: bytes of the open container not yet read, -1 unknown
  cram_ref_mismatch ref_mismatch;  // reader: the slice whose decoding failed on it, if so

  cram_read_ahead* ahead;  // reader: slices read and decoded ahead (CramDecode.h), owned
  const cram_index* index;  // root array (not owned)
  int index_sz;
  // Reader: decoded slices shared with the other readers of the file (its
  // clones), set by cram_share_slices.
  std::shared_ptr<CramSliceCache> slice_cache;

  std::mutex* shared_lock;
  // Writer: bytes the last prepared slice put in each of its working
  // buffers (cram_presize), so that the next one takes its room at once.
  std::atomic<int64_t> slice_bytes[kCramWorkingBuffers];

  int64_t counters[6];  // reads, skipped, dropped, containers, slices, rewinds
  int64_t* parent_counters;

  // Lookup tables.
  unsigned char L1[256];  // ACGT -> 0..3, else 4
  unsigned char L2[256];  // ACGTN -> 0..4, else 5
  uint16_t bam_flag_swap[0x1000];
  uint16_t cram_flag_swap[0x1000];
  unsigned char cram_sub_matrix[32][32];
};

#endif
