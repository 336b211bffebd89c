/*
 * Lets a test write VCF text inline and read it back as parsed objects. The constructor splits the
 * text by a leading '#': other lines are parsed into events as they are met, while header lines
 * are gathered and parsed together at the end. testHeader() gives header text that a test can put
 * in front of its own record lines.
 */
#ifndef DRIVER_TESTS_ALGO_MODEL_VCFLINES_H
#define DRIVER_TESTS_ALGO_MODEL_VCFLINES_H

// VCF text split into a header and events, as the indexed reader hands them
// out; the events point into buffers this object owns.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/vcf/VCFEvent.h"
#include "readdata/vcf/VCFHeader.h"

struct VcfLines {
  VCFHeader header;
  // One heap string per record, so that growth of this vector moves only pointers. Strings held
  // directly could move their characters and leave earlier events pointing at freed or reused
  // memory.
  std::vector<std::unique_ptr<std::string>> texts;
  std::vector<VCFEvent> events;

  explicit VcfLines(const std::string& vcf) {
    std::istringstream in(vcf);
    std::string line, head;
    while (std::getline(in, line)) {
      // An empty line does not count as header and goes on to the event parser.
      if (!line.empty() && line[0] == '#') {
        head += line + "\n";
        continue;
      }
      texts.push_back(std::make_unique<std::string>(line));
      events.emplace_back();
      // The parser gets the owned copy because the next getline overwrites line. A nonzero return
      // fails the test without stopping the loop, so texts and events keep matching indexes.
      EXPECT_EQ(0, events.back().parse(&(*texts.back())[0])) << line;
    }
    header.parse(head);
  }
};

// Header lines over two samples with the fields the tests use.
inline std::string testHeader(const std::string& samples = "S1\tS2") {
  return "##fileformat=VCFv4.2\n"
         "##contig=<ID=chr1,length=1000>\n"
         "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
         "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"MQ\">\n"
         "##INFO=<ID=AD,Number=R,Type=Integer,Description=\"AD\">\n"
         "##INFO=<ID=AF,Number=A,Type=Float,Description=\"AF\">\n"
         "##INFO=<ID=T3,Number=3,Type=Integer,Description=\"three\">\n"
         "##INFO=<ID=NN,Type=Integer,Description=\"no Number\">\n"
         "##INFO=<ID=a,Number=1,Type=Integer,Description=\"a\">\n"
         "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP\">\n"
         "##INFO=<ID=XS,Number=1,Type=String,Description=\"text\">\n"
         "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"GT\">\n"
         "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"AD\">\n"
         "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"DP\">\n"
         "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"GQ\">\n"
         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" +
         samples + "\n";
}

#endif
