/*
 * Keeps exit statuses in one process-wide map keyed by the algorithm's address, under one mutex.
 */
#include "algo/AlgoStatus.h"

#include <map>
#include <mutex>

namespace {

std::mutex& statusMutex() {
  // Never deleted, so it outlasts static destruction at exit.
  static std::mutex* m = new std::mutex;
  return *m;
}

std::map<const Algo*, int>& statuses() {
  static std::map<const Algo*, int>* m = new std::map<const Algo*, int>;
  return *m;
}

}  // namespace

void setAlgoExitStatus(const Algo* algo, int status) {
  std::lock_guard<std::mutex> lock(statusMutex());
  statuses()[algo] = status;
}

int algoExitStatus(const Algo* algo) {
  std::lock_guard<std::mutex> lock(statusMutex());
  // Unlike operator[], find adds no entry.
  auto it = statuses().find(algo);
  return it == statuses().end() ? 0 : it->second;
}
