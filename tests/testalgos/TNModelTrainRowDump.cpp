// Built only into the test driver: when DRIVER_TEST_TNMODELTRAIN_ROWS names a
// file, the rows "TNModelTrain" collected are written there before training,
// one line per row in collection order, SNP rows first:
//
//   <SNP|INDEL> <label> <value>...   (tab-separated, %.17g)

#include <cstdio>
#include <cstdlib>

#include "algo/model/TNModelTrain.h"

namespace {

const char* dumpPath = nullptr;

void dump(const TNModel::TrainingSet* sets) {
  FILE* f = std::fopen(dumpPath, "w");
  if (!f) return;
  for (int t = 0; t < TNModel::kTypes; ++t)
    for (size_t i = 0; i < sets[t].rows.size(); ++i) {
      std::fprintf(f, "%s\t%d", TNModel::kTypeNames[t], sets[t].labels[i]);
      for (double v : sets[t].rows[i]) std::fprintf(f, "\t%.17g", v);
      std::fputc('\n', f);
    }
  std::fclose(f);
}

struct InstallDump {
  InstallDump() {
    dumpPath = std::getenv("DRIVER_TEST_TNMODELTRAIN_ROWS");
    if (dumpPath && *dumpPath) TNModelTrainAlgo::setCollectedHook(dump);
  }
} installDump;

}  // namespace
