// cramtool: a test-only tool over the CRAM codec (not installed). It walks,
// prints and writes CRAM files through the codec alone, and runs the long
// corruption loops that scripts/cram-fuzz.sh drives under the sanitizers.
//
//   cramtool fuzz-rans ROUNDS SEED     mutated and cut rANS streams
//   cramtool dump FILE                 every container and block, checked:
//                                      blocks fill their container, slice
//                                      headers sit at the landmarks, every
//                                      block inflates to its stated size
//   cramtool header FILE               the SAM header text
//   cramtool view FILE [FASTA] [k=v..] the records as SAM lines (options:
//                                      decode_md, ignore_md5, no_ref;
//                                      range=REFID:FIRST-LAST walks that
//                                      range from the start of the file and
//                                      prints the skipped count last)
//   cramtool index FILE CRAI [FASTA]     writes the index of FILE to CRAI
//                                      (multi-reference slices are decoded
//                                      against FASTA)
//   cramtool bai CRAI BAI NREF         the .bai form of a .crai
//   cramtool fuzz-file FILE ROUNDS SEED [FASTA]  cut and damaged copies
//                                      walked, or decoded against FASTA
//   cramtool encode BAM CRAM FASTA [k=v..]  the records of BAM written
//                                      through the codec (options: version,
//                                      level, bzip2, lzma, rans, embed_ref,
//                                      no_ref, reads_per_slice,
//                                      slices_per_container, multi_seq)

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/CramCompress.h"
#include "readdata/cram/CramDecode.h"
#include "readdata/cram/CramEncode.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramRef.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/cram/CramIo.h"
#include "readdata/cram/CramStream.h"
#include "readdata/cram/Rans.h"
#include "readdata/cram/SamHeaderDict.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Status 2 marks a wrong command line, apart from the 1 that commands return for a file they could
// not handle.
int usage() {
  fprintf(stderr,
          "usage: cramtool fuzz-rans ROUNDS SEED | dump FILE | header FILE | fuzz-file FILE ROUNDS SEED [FASTA]\n");
  return 2;
}

// Valid streams of varied shapes, both orders.
std::vector<std::pair<Bytes, uint32_t>> ransSeeds(std::mt19937& rng) {
  // The shapes run from a single byte through runs of one symbol and repetitive text to noise and
  // a heavily skewed mix. Each is packed with order 0 and order 1, which gives up to 12 streams,
  // and each stream is kept with its unpacked size for the decoder call in fuzzRans.
  std::vector<Bytes> inputs;
  inputs.push_back({'x'});
  inputs.push_back(Bytes(3, 'a'));
  inputs.push_back(Bytes(1000, 'q'));
  Bytes text;
  while (text.size() < 5000) {
    std::string w = "read" + std::to_string(rng() % 1000) + ":ACGT\t";
    text.insert(text.end(), w.begin(), w.end());
  }
  inputs.push_back(text);
  Bytes random(4000);
  for (auto& b : random) b = static_cast<unsigned char>(rng());
  inputs.push_back(random);
  Bytes skew(20000);
  // About 49 of 50 bytes are 'F', so one symbol dominates while rare ones still need table
  // entries.
  for (auto& b : skew) b = rng() % 50 ? 'F' : static_cast<unsigned char>(rng());
  inputs.push_back(skew);
  std::vector<std::pair<Bytes, uint32_t>> out;
  for (const Bytes& in : inputs) {
    for (int order : {0, 1}) {
      uint32_t n = 0;
      unsigned char* p = rans_compress(in.data(), static_cast<uint32_t>(in.size()), &n, order);
      // An input that the encoder turns down is left out of the seeds.
      if (!p) continue;
      out.push_back({Bytes(p, p + n), static_cast<uint32_t>(in.size())});
      free(p);
    }
  }
  return out;
}

// Each round damages a copy of a valid stream in one of four ways and decodes it. The generator
// alone drives the choices, so the same seed repeats the same rounds. A stream that still decodes
// is only counted; what the loop looks for is a crash or a sanitizer report.
int fuzzRans(long rounds, unsigned seed) {
  std::mt19937 rng(seed);
  auto seeds = ransSeeds(rng);
  long accepted = 0;
  for (long r = 0; r < rounds; ++r) {
    const auto& [stream, size] = seeds[static_cast<size_t>(rng()) % seeds.size()];
    Bytes m = stream;
    switch (rng() % 4) {
      case 0:  // flip bytes anywhere
        // One to eight flips. The value XORed in is 1 to 255, never 0, so a flip changes the byte
        // it hits.
        for (int k = 1 + static_cast<int>(rng() % 8); k > 0; --k)
          m[rng() % m.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
        break;
      case 1:  // flip bytes after the prefix, keep the sizes coherent
        // The first 9 bytes are the order and the two sizes. The stream must be longer than that,
        // or the remainder would be taken by zero.
        for (int k = 1 + static_cast<int>(rng() % 8); k > 0; --k)
          m[9 + rng() % (m.size() - 9)] ^= static_cast<unsigned char>(1 + rng() % 255);
        break;
      case 2: {  // cut, with the stored size fixed up or not
        // The new length is below the old one, so at least one byte goes and the result may be
        // empty.
        m.resize(rng() % m.size());
        // Bytes 1 to 4 hold the length of what follows the prefix: a stream cut to 100 bytes
        // stores 91. With the length corrected, the cut is met inside the body instead of by
        // comparing sizes.
        if (m.size() >= 9 && rng() % 2) {
          uint32_t body = static_cast<uint32_t>(m.size() - 9);
          memcpy(&m[1], &body, 4);
        }
        break;
      }
      default: {  // random bytes inserted
        size_t at = rng() % m.size();
        // Inserts 1 to 16 bytes at one place; the bytes behind it move back, and the stored length
        // is corrected only half the time.
        for (int k = 1 + static_cast<int>(rng() % 16); k > 0; --k)
          m.insert(m.begin() + static_cast<long>(at), static_cast<unsigned char>(rng()));
        if (rng() % 2) {
          uint32_t body = static_cast<uint32_t>(m.size() - 9);
          memcpy(&m[1], &body, 4);
        }
        break;
      }
    }
    // Copy to an exact-size heap buffer so that AddressSanitizer sees any
    // read past the end.
    unsigned char* exact = static_cast<unsigned char*>(malloc(m.size() ? m.size() : 1));
    memcpy(exact, m.data(), m.size());
    uint32_t n = 0;
    // Half the calls state the size expected and half accept any size, so both ways through the
    // decoder get damaged input.
    unsigned char* out = rans_uncompress(exact, static_cast<uint32_t>(m.size()), &n, rng() % 2 ? size : kRansAnySize);
    if (out) {
      ++accepted;
      free(out);
    }
    free(exact);
  }
  // The line is reached only if no round ended the process, which is what "no fault" reports.
  printf("fuzz-rans: %ld rounds, %ld decoded, no fault\n", rounds, accepted);
  return 0;
}

// Walks every container of an open reader. Prints one line per container
// and block to out (when not null); returns 0 after a clean end, 1 after
// a damaged or cut file (the reason on standard error).
int walk(cram_fd* fd, FILE* out) {
  int64_t records = 0;
  for (;;) {
    // Null stands for both the end of the file and a failure; fd->err tells them apart.
    cram_container* c = cram_read_container(fd);
    if (!c) {
      if (fd->err) {
        fprintf(stderr, "cramtool: container: %s\n", cram_fd_strerror(fd));
        return 1;
      }
      break;
    }
    // Where the blocks of the container begin. Landmarks and the container's length are measured
    // from here: with a container at 1000 and an offset of 20, a block at 1300 lies at 280.
    const int64_t body = c->file_offset + c->offset;
    if (out)
      fprintf(out, "container at %lld length %d ref %d start %d span %d records %d counter %lld bases %lld blocks %d landmarks %d\n",
              static_cast<long long>(c->file_offset), c->length, c->ref_seq_id, c->ref_seq_start, c->ref_seq_span,
              c->num_records, static_cast<long long>(c->record_counter), static_cast<long long>(c->num_bases),
              c->num_blocks, c->num_landmarks);
    int64_t sliceRecords = 0;
    size_t slice = 0;
    bool ok = true;
    for (int32_t i = 0; ok && i < c->num_blocks; ++i) {
      // Taken before the block is read, because a landmark points at the start of the block, not
      // at its data.
      const int64_t at = cram_stream_tell(fd->fp) - body;
      cram_block* b = cram_read_block(fd);
      if (!b) {
        fprintf(stderr, "cramtool: block %d of container at %lld: %s\n", i, static_cast<long long>(c->file_offset),
                cram_fd_strerror(fd));
        ok = false;
        break;
      }
      // Noted before the block is inflated, so that the printout names the method stored in the
      // file whatever inflating does to the field.
      const int method = b->method;
      if (b->content_type == MAPPED_SLICE || b->content_type == UNMAPPED_SLICE) {
        // The bounds test has to come first: a container with more slices than landmarks fails
        // here instead of reading past the vector.
        if (slice >= c->landmark.size() || c->landmark[slice] != at) {
          fprintf(stderr, "cramtool: slice header at %lld of container at %lld is not at landmark %zu\n",
                  static_cast<long long>(at), static_cast<long long>(c->file_offset), slice);
          ok = false;
        }
        ++slice;
      }
      // This has to precede the parsing of a slice header, which needs the inflated bytes.
      if (ok && cram_uncompress_block(b) < 0) {
        fprintf(stderr, "cramtool: block %d of container at %lld does not inflate to %d bytes\n", i,
                static_cast<long long>(c->file_offset), b->uncomp_size);
        ok = false;
      }
      if (ok && (b->content_type == MAPPED_SLICE || b->content_type == UNMAPPED_SLICE)) {
        cram_slice_header* h = cram_parse_slice_header(fd, b);
        if (!h) {
          fprintf(stderr, "cramtool: bad slice header in container at %lld\n", static_cast<long long>(c->file_offset));
          ok = false;
        } else {
          sliceRecords += h->num_records;
          if (out)
            fprintf(out, "  slice ref %d start %d span %d records %d counter %lld blocks %d\n", h->ref_seq_id,
                    h->ref_seq_start, h->ref_seq_span, h->num_records, static_cast<long long>(h->record_counter),
                    h->num_blocks);
          delete h;
        }
      }
      // Printed even for a block that failed a check, so the dump shows the block at which it
      // stopped.
      if (out)
        fprintf(out, "  block %s %s id %d stored %d raw %d\n", cram_method_name(method),
                cram_content_type_name(b->content_type), b->content_id, b->comp_size, b->uncomp_size);
      cram_free_block(b);
    }
    const int64_t end = cram_stream_tell(fd->fp);
    // The blocks have to fill the container exactly. The checks from here on run only if every
    // block passed, since after a failure the position and the counts cover only part of the
    // container.
    if (ok && end - body != c->length) {
      fprintf(stderr, "cramtool: container at %lld has length %d but its blocks take %lld bytes\n",
              static_cast<long long>(c->file_offset), c->length, static_cast<long long>(end - body));
      ok = false;
    }
    // Catches fewer slices than landmarks; more of them were caught at the slice itself.
    if (ok && slice != c->landmark.size()) {
      fprintf(stderr, "cramtool: container at %lld has %d landmarks and %zu slices\n",
              static_cast<long long>(c->file_offset), c->num_landmarks, slice);
      ok = false;
    }
    if (ok && sliceRecords != c->num_records) {
      fprintf(stderr, "cramtool: container at %lld holds %d records, its slices %lld\n",
              static_cast<long long>(c->file_offset), c->num_records, static_cast<long long>(sliceRecords));
      ok = false;
    }
    records += c->num_records;
    // Freed before the return, so a failed container is not leaked.
    cram_free_container(c);
    if (!ok) return 1;
  }
  if (out) fprintf(out, "records %lld eof %d\n", static_cast<long long>(records), cram_eof(fd));
  // A file that stops without error is still not clean unless cram_eof gives exactly 1.
  return cram_eof(fd) == 1 ? 0 : 1;
}

// The version is printed before the walk, so it appears even when the first container is damaged.
int dump(const char* path) {
  cram_fd* fd = cram_open(path, "rb");
  if (!fd) {
    fprintf(stderr, "cramtool: cannot open %s\n", path);
    return 1;
  }
  printf("version %d.%d\n", cram_major(fd->version), cram_minor(fd->version));
  int r = walk(fd, stdout);
  cram_close(fd);
  return r;
}

int header(const char* path) {
  cram_fd* fd = cram_open(path, "rb");
  if (!fd) {
    fprintf(stderr, "cramtool: cannot open %s\n", path);
    return 1;
  }
  // Written with its stated length, and before the close, since the header is reached through fd.
  fwrite(sam_header_dict_text(fd->header), 1, sam_header_dict_text_length(fd->header), stdout);
  cram_close(fd);
  return 0;
}

// Prints records as SAM lines until the reader stops, then decides whether that stop was a proper
// end. Options are applied to the open file before the first record is read. The FASTA handle, the
// reference made from it and fd depend on each other, so they are let go in a fixed order at the
// end.
int view(int argc, char** argv) {
  const char* path = argv[2];
  cram_fd* fd = cram_open(path, "rb");
  if (!fd) {
    fprintf(stderr, "cramtool: cannot open %s\n", path);
    return 1;
  }
  std::unique_ptr<FAHandle> fasta;
  bool showSkipped = false;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    // An argument without '=' is the FASTA path; everything else is an option.
    if (eq == std::string::npos) {
      fasta.reset(new FAHandle(argv[i]));
      fd->refs = CramRef::instance(fasta.get());
      continue;
    }
    const int v = atoi(a.c_str() + eq + 1);
    const std::string k = a.substr(0, eq);
    cram_range r{};
    // All three numbers must be read for the range to count: "range=0:100-200" sets refid 0, start
    // 100 and end 200, while "range=0:100" sets nothing.
    if (k == "range" && sscanf(a.c_str() + eq + 1, "%d:%d-%d", &r.refid, &r.start, &r.end) == 3) {
      fd->range = r;
      showSkipped = true;
    }
    if (k == "decode_md") fd->decode_md = v;
    else if (k == "ignore_md5") fd->ignore_md5 = v;
    else if (k == "no_ref") fd->no_ref = v;
  }
  bam_header_t* h = cram_header_to_bam(fd->header);
  bam1_t* b = bam_init1();
  std::string line;
  int rc = 0;
  for (;;) {
    int r = cram_next_bam_record(fd, b);
    if (r < 0) {
      // Stopping early is right when a range was asked for and has been passed, because the end of
      // the file is then never reached. Without that, a missing end counts as a failure just as an
      // error does.
      if (fd->err || (cram_eof(fd) != 1 && !fd->range_ended)) {
        fprintf(stderr, "cramtool: %s: %s\n", path, cram_fd_strerror(fd));
        rc = 1;
      }
      break;
    }
    // One string serves all records and is emptied for each.
    line.clear();
    bam_format_sam(h, b, line);
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
  }
  // The counter lives in fd, so it is printed before the close.
  if (showSkipped) printf("skipped %lld\n", static_cast<long long>(fd->counters[1]));
  bam_destroy1(b);
  bam_header_destroy(h);
  free(h);
  cram_close(fd);
  // Only after cram_close, because fd holds the reference until then, and before fasta itself goes
  // at the return.
  if (fasta) CramRef::release(fasta.get());
  return rc;
}

// Cut and damaged copies of a file, opened and walked from memory.
// Decodes every record; 0 after a clean end.
int decodeAll(cram_fd* fd) {
  bam1_t* b = bam_init1();
  int r;
  try {
    // The loop has no body: records are decoded only to see whether the decoder gets through them.
    while ((r = cram_next_bam_record(fd, b)) >= 0) {
    }
  } catch (const std::exception&) {
    // Turned into an error flag so that the copy counts as damaged and the record below is still
    // freed.
    fd->err |= kCramErrIo;  // the reference's own errors
  }
  bam_destroy1(b);
  return fd->err || cram_eof(fd) != 1 ? 1 : 0;
}

// Loads the file once, then in each round writes a damaged copy to a scratch file and reads it
// back. With a FASTA every record is decoded; without one only the containers and blocks are
// walked. The return value does not depend on how many copies read clean.
int fuzzFile(const char* path, long rounds, unsigned seed, const char* fastaPath) {
  std::unique_ptr<FAHandle> fasta(fastaPath ? new FAHandle(fastaPath) : nullptr);
  FILE* f = fopen(path, "rb");
  if (!f) return 1;
  Bytes data;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  fclose(f);
  std::mt19937 rng(seed);
  // The process id keeps runs that go on at the same time from sharing a scratch file.
  const std::string scratch = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/cramtool-fuzz-" +
                              std::to_string(getpid()) + ".cram";
  long clean = 0;
  // The codec's messages for each damaged copy are expected; keep them out.
  fflush(stderr);
  // Keeps the real standard error open under another descriptor, to be put back after the loop.
  const int savedErr = dup(2);
  if (!freopen("/dev/null", "w", stderr)) return 1;
  for (long r = 0; r < rounds; ++r) {
    Bytes m = data;
    if (rng() % 2) {
      // Cuts at least one byte. Both branches take a remainder by the size, so the file must not
      // be empty.
      m.resize(rng() % m.size());
    } else {
      for (int k = 1 + static_cast<int>(rng() % 8); k > 0; --k)
        m[rng() % m.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
    }
    FILE* t = fopen(scratch.c_str(), "wb");
    // The result of fclose counts as well, because buffered bytes may fail to reach the disk only
    // then.
    if (!t || fwrite(m.data(), 1, m.size(), t) != m.size() || fclose(t) != 0) return 1;
    cram_fd* fd = cram_open(scratch.c_str(), "rb");
    // Refusing to open a damaged copy is a valid outcome; it is just not counted as clean.
    if (!fd) continue;
    if (fasta) fd->refs = CramRef::instance(fasta.get());
    if ((fasta ? decodeAll(fd) : walk(fd, nullptr)) == 0) ++clean;
    cram_close(fd);
  }
  unlink(scratch.c_str());
  // Flushed first, so that anything still buffered goes to /dev/null and not to the restored
  // descriptor.
  fflush(stderr);
  dup2(savedErr, 2);
  close(savedErr);
  if (fasta) CramRef::release(fasta.get());
  printf("fuzz-file: %ld rounds, %ld read to a clean end, no fault\n", rounds, clean);
  return 0;
}

int index(const char* path, const char* crai, const char* fastaPath) {
  cram_fd* fd = cram_open(path, "rb");
  if (!fd) {
    fprintf(stderr, "cramtool: cannot open %s\n", path);
    return 1;
  }
  std::unique_ptr<FAHandle> fasta(fastaPath ? new FAHandle(fastaPath) : nullptr);
  if (fasta) fd->refs = CramRef::instance(fasta.get());
  // The record counter check is switched on by the variable being set at all; its value is not
  // looked at.
  const int r = cram_index_build(fd, crai, getenv("cram_check_record_counter") != nullptr);
  // The message is read from fd, so it has to be printed before the close.
  if (r != 0) fprintf(stderr, "cramtool: %s: %s\n", path, cram_fd_strerror(fd));
  cram_close(fd);
  if (fasta) CramRef::release(fasta.get());
  return r == 0 ? 0 : 1;
}

// Copies records from a BAM to a new CRAM in a fixed order: open, set options, attach the
// reference, write the header, add records, close. The first failure sets rc, and the later steps
// test it, so cleanup is still reached once the output is open.
int encode(int argc, char** argv) {
  BAMImpl in(argv[2]);
  if (in.open("r") < 0 || in.readHeader() < 0) {
    fprintf(stderr, "cramtool: cannot read %s\n", argv[2]);
    return 1;
  }
  std::string mode = "wb";
  // The level is part of the open mode, so it is picked out before the file is opened: "level=7"
  // makes the mode "wb7". The option loop below then lets it pass.
  for (int i = 5; i < argc; ++i)
    if (strncmp(argv[i], "level=", 6) == 0) mode += argv[i] + 6;
  cram_fd* fd = cram_open(argv[3], mode.c_str());
  if (!fd) {
    fprintf(stderr, "cramtool: cannot write %s\n", argv[3]);
    return 1;
  }
  FAHandle fasta(argv[4]);
  int rc = 0;
  // Stops at the first option that is unknown or refused; the header step then reports the
  // failure.
  for (int i = 5; i < argc && rc == 0; ++i) {
    std::string a = argv[i];
    const size_t eq = a.find('=');
    // Without '=' the whole argument is the key and the value is empty, which atoi reads as 0.
    const std::string k = a.substr(0, eq), v = eq == std::string::npos ? "" : a.substr(eq + 1);
    const int n = atoi(v.c_str());
    if (k == "version") rc = cram_set_option(fd, CRAM_OPT_VERSION, v.c_str());
    else if (k == "bzip2") rc = cram_set_option(fd, CRAM_OPT_USE_BZIP2, n);
    else if (k == "lzma") rc = cram_set_option(fd, CRAM_OPT_USE_LZMA, n);
    else if (k == "rans") rc = cram_set_option(fd, CRAM_OPT_USE_RANS, n);
    else if (k == "embed_ref") rc = cram_set_option(fd, CRAM_OPT_EMBED_REF, n);
    else if (k == "no_ref") rc = cram_set_option(fd, CRAM_OPT_NO_REF, n);
    else if (k == "reads_per_slice") rc = cram_set_option(fd, CRAM_OPT_SEQS_PER_SLICE, n);
    else if (k == "slices_per_container") rc = cram_set_option(fd, CRAM_OPT_SLICES_PER_CONTAINER, n);
    else if (k == "multi_seq") rc = cram_set_option(fd, CRAM_OPT_MULTI_SEQ_PER_SLICE, n);
    else if (k != "level") rc = -1;
  }
  fd->refs = CramRef::instance(&fasta);
  sam_header_dict* dict = cram_header_from_bam(in.header());
  // Evaluated left to right: after a bad option or a missing header nothing is written, and the
  // header is set on fd before it is written out.
  if (rc != 0 || !dict || cram_set_header(fd, dict) < 0 || cram_write_sam_header(fd, dict) < 0) {
    fprintf(stderr, "cramtool: cannot write the header of %s\n", argv[3]);
    rc = 1;
  }
  bam1_t* b = bam_init1();
  long n = 0;
  while (rc == 0 && in.bam_read1(b) > 0) {
    if (cram_container_add_record(fd, b) < 0) {
      fprintf(stderr, "cramtool: failed to encode record %ld\n", n);
      rc = 1;
    }
    // Counted after the record is added, so the message above names a record by its number from 0.
    ++n;
  }
  bam_destroy1(b);
  // Closing an output can fail too, so its result goes into the exit status.
  if (cram_close(fd) != 0) rc = 1;
  CramRef::release(&fasta);
  return rc == 0 ? 0 : 1;
}

}  // namespace

// Picks a command by name and exact argument count; any mismatch falls through to usage. Numbers
// are read with strtol and strtoul, which give 0 for text that is not a number.
int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "fuzz-rans" && argc == 4) return fuzzRans(strtol(argv[2], nullptr, 10), static_cast<unsigned>(strtoul(argv[3], nullptr, 10)));
  if (cmd == "dump" && argc == 3) return dump(argv[2]);
  if (cmd == "header" && argc == 3) return header(argv[2]);
  if (cmd == "view" && argc >= 3) return view(argc, argv);
  if (cmd == "encode" && argc >= 5) return encode(argc, argv);
  if (cmd == "index" && (argc == 4 || argc == 5)) return index(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  if (cmd == "bai" && argc == 5) {
    // The conversion reports failure by throwing, so it is caught here and turned into status 1.
    try {
      convertCraiToBai(argv[2], argv[3], static_cast<int32_t>(strtol(argv[4], nullptr, 10)));
    } catch (const std::exception& e) {
      fprintf(stderr, "%s", e.what());
      return 1;
    }
    return 0;
  }
  if (cmd == "fuzz-file" && (argc == 5 || argc == 6))
    return fuzzFile(argv[2], strtol(argv[3], nullptr, 10), static_cast<unsigned>(strtoul(argv[4], nullptr, 10)),
                    argc == 6 ? argv[5] : nullptr);
  return usage();
}
