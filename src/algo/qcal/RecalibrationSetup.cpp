#include "algo/qcal/RecalibrationSetup.h"

#include <future>
#include <stdexcept>

#include "algo/AlgoTasks.h"
#include "algo/qcal/ReadQualCal.h"
#include "base/ErrorFormat.h"
#include "base/coop.h"
#include "readdata/reads/QualCalFilter.h"

RunRecalibration::RunRecalibration() = default;
RunRecalibration::~RunRecalibration() = default;

void RunRecalibration::install(std::vector<ReadFilter*>& filters, const MergedBamHeader& header) {
  std::vector<QualCalTable*> all;
  std::vector<uint32_t> allFlags;
  for (ReadFilter*& f : filters) {
    const auto* q = dynamic_cast<const QualCalFilter*>(f);
    if (!q) continue;
    // A bare "QualCalFilter" (no option text, which its parser accepts so that
    // the help can show its usage) names neither a table nor use_oq: the run
    // would change no read while the user asked for recalibration.
    if (q->table.empty() && !(q->flags & QualCalFilter::kUseOq))
      throw std::invalid_argument(formatError("%s: missing param table", q->name().c_str()));
    QualCalTable* table = nullptr;
    if (!q->table.empty()) {
      std::unique_ptr<ReadQualCal> t(new ReadQualCal(q->table, false));
      q->applyOptions(*t);
      t->init(true);
      table = t.get();
      tables.push_back(std::move(t));
    }
    std::unique_ptr<QualTransform> transform(new QualTransform(header));
    transform->setTables({table}, {q->flags});
    f = transform.get();
    transforms.push_back(std::move(transform));
    all.push_back(table);
    allFlags.push_back(q->flags);
  }
  // The transforms above see one table each; only all tables together show
  // a read group that two of them name.
  if (all.size() > 1) QualTransform(header).setTables(all, allFlags, false);
}

void RunRecalibration::build(thread_coop* pool) {
  if (!pool) {
    for (auto& t : tables) runFatalOnException([&t] { t->delayed_init(nullptr); });
    return;
  }
  std::vector<std::future<void>> tasks;
  for (auto& t : tables) {
    ReadQualCal* table = t.get();
    tasks.push_back(pool->submit([table, pool] { runFatalOnException([table, pool] { table->delayed_init(pool); }); }));
  }
  for (auto& task : tasks) task.wait();
  for (auto& task : tasks) task.get();
}
