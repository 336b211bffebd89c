#ifndef DRIVER_TESTS_ALGO_SAMPLEINPUTSSUITE_H
#define DRIVER_TESTS_ALGO_SAMPLEINPUTSSUITE_H

// The reference and reads of the example data, opened once for a test suite
// whose tests build algorithms against them as the driver does (a context's
// reference and read cache).

#include <gtest/gtest.h>

#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

class SampleInputsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ref_ = new FAHandle(testutil::dataPath("ref.fa").c_str());
    bam_ = openAlignmentFile(testutil::dataPath("sample.bam"), ref_, true).release();
    cache_ = new ReadCache({bam_}, nullptr);
  }
  static void TearDownTestSuite() {
    delete cache_;
    delete bam_;
    delete ref_;
    cache_ = nullptr;
    bam_ = nullptr;
    ref_ = nullptr;
  }

  static inline FAHandle* ref_ = nullptr;
  static inline BAMHandle* bam_ = nullptr;
  static inline ReadCache* cache_ = nullptr;
};

#endif  // DRIVER_TESTS_ALGO_SAMPLEINPUTSSUITE_H
