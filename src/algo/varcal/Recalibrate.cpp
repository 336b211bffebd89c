// VarCal's finishing step: the jitter and MQ transform, the normalisation,
// the two models, the scores and every output file.

#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "algo/AlgoTasks.h"
#include "algo/VariantOutput.h"
#include "algo/varcal/GaussianMixtureModel.h"
#include "algo/varcal/Tranche.h"
#include "algo/varcal/VarCal.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/Lcg48Random.h"
#include "base/ResourceFailure.h"
#include "base/RunCost.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "base/coop.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

// Matched without regard to case against the requested annotations; names absent from the request
// simply contribute no index.
const char* const kJitterNames[] = {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"};

// Before recalibrate() fills isNull, NaN marks a missing value. Afterwards the flag must decide,
// because normalizeData() overwrites missing values with random numbers and NaN no longer shows
// them.
bool missingAt(const Datum& d, size_t a) {
  return d.isNull.empty() ? std::isnan(d.annotations[a]) : bool(d.isNull[a]);
}

// Header lines of the recalibration VCF's INFO keys.
void addRecalInfoDefinitions(VCFHeader& header) {
  header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
  header.addInfo("NEGATIVE_TRAIN_SITE", "0", "Flag",
                 "\"This variant was used to build the negative training set of bad variants\"");
  header.addInfo("POSITIVE_TRAIN_SITE", "0", "Flag",
                 "\"This variant was used to build the positive training set of good variants\"");
  header.addInfo("VQSLOD", "1", "Float",
                 "\"Log odds ratio of being a true variant versus being false under the trained gaussian mixture "
                 "model\"");
  header.addInfo("culprit", "1", "String",
                 "\"The annotation which was the worst performing in the Gaussian mixture model, likely the reason "
                 "why the variant was filtered out\"");
}

// The largest share of one annotation's training values that are one and
// the same value (0 without values), with that value.
double commonestShare(const std::vector<VariantDatum>& data, size_t a, double* value, size_t* count) {
  // Sorting brings equal values together, so the longest run gives the commonest value. For
  // example 58, 60, 60, 60 gives a share of 0.75, the value 60 and a count of 4. Without values,
  // count becomes 0 and value is left untouched.
  std::vector<double> values;
  for (const VariantDatum& d : data)
    if (d.training && !missingAt(d, a)) values.push_back(d.annotations[a]);
  *count = values.size();
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t best = 0;
  for (size_t i = 0; i < values.size();) {
    size_t j = i;
    while (j < values.size() && values[j] == values[i]) ++j;
    // The strict comparison means that among equally common values the smallest is reported.
    if (j - i > best) {
      best = j - i;
      *value = values[i];
    }
    i = j;
  }
  return double(best) / double(values.size());
}

// Closes f even when an earlier write failed, then throws if either the writes or the close went
// wrong. Buffered data may reach the disk only at fclose, so a full disk can first show here.
void closeOrThrow(FILE* f, const std::string& algo, const std::string& path) {
  // The stream's error flag and errno are taken before fclose, which ends the stream and may
  // overwrite errno.
  const bool failed = ferror(f) != 0;
  const int err = errno;
  if (fclose(f) != 0 || failed)
    throwFileFailure(path, failed && err ? err : (errno ? errno : EIO),
                     formatError("%s: Failed to close file %s: %s\n", algo.c_str(), path.c_str(),
                                 strerror(failed && err ? err : (errno ? errno : EIO))));
}

}  // namespace

// A forward Fisher-Yates shuffle: element i changes places with one of the positions 0 to i. The
// order depends on nothing but the generator's state, and a range of n elements uses n - 1 draws,
// even where an element stays put.
void shuffleWith(std::vector<Datum*>::iterator first, std::vector<Datum*>::iterator last, Lcg48Random& rng) {
  const long n = long(last - first);
  for (long i = 1; i < n; ++i) {
    const long m = i + 1;
    // With i = 3, m is 4 and a draw of 0.6 gives 2.4, so j = 2. The remainder keeps j below m
    // should the product ever reach m.
    const long j = long(int(rng.nextDouble() * double(m))) % m;
    if (j != i) std::swap(first[i], first[j]);
  }
}

// Changes the raw annotation values in place and then hands over to recalibrate(). The transform
// has to come first: it can turn an MQ value into NaN, and recalibrate() derives the missing flags
// from NaN. All draws come from the shared generator, so changing the order of sites or steps
// changes later results for the same seed.
void VarCal::recalibrateAndWrite() {
  fprintf(stderr, "data size = %lu\n", static_cast<unsigned long>(data_.size()));
  // The indices follow the order of kJitterNames, not that of the request, and so do the draws
  // within one site.
  std::vector<size_t> jitter;
  for (const char* name : kJitterNames)
    for (size_t i = 0; i < annotations_.size(); ++i)
      if (strcasecmp(annotations_[i].c_str(), name) == 0) jitter.push_back(i);
  long mqIndex = -1;
  for (size_t i = 0; i < annotations_.size(); ++i)
    if (strcasecmp(annotations_[i].c_str(), "MQ") == 0) {
      mqIndex = long(i);
      break;
    }
  const double maxMq = param_.max_mq;
  // The value the transform below gives to an MQ exactly at the cap. With max_mq 60 it is
  // log(60.01 / 0.01), about 8.70.
  const double capped = maxMq > 0 ? std::log((maxMq + 0.01) / 0.01) : 0.0;
  double mqSeen = 0.0;
  Lcg48Random& rng = *random_;
  for (VariantDatum& d : data_) {
    for (size_t a : jitter) {
      double& x = d.annotations[a];
      // Many sites can share a value at or near zero; a little noise gives such a cluster some
      // width, which a Gaussian component needs. Missing values stay NaN.
      if (!std::isnan(x) && std::fabs(x) < 0.01) x += 0.01 * rng.nextGaussian();
    }
    if (mqIndex < 0) continue;
    double& x = d.annotations[size_t(mqIndex)];
    if (std::isnan(x)) continue;
    if (maxMq > 0) {
      mqSeen = std::max(mqSeen, x);
      // A value above the cap would bring the logarithm's denominator to zero or below, so it
      // becomes missing instead. The tolerance lets rounding error through: with a cap of 60,
      // 60.0000005 is still transformed and 61 is not.
      if (x >= maxMq + 1e-6) {
        x = std::nan("");
      } else {
        // A logit that stretches the range 0 to max_mq over the whole axis, with 0.01 added at
        // both ends to keep it finite. With a cap of 60, an MQ of 30 becomes 0, 0 becomes about
        // -8.70 and 60 about 8.70.
        x = std::log((x + 0.01) / (maxMq + 0.01 - x));
        // Sites at the cap would all land on one value, so they are spread out. An MQ of 59.9999
        // still falls within the 0.01 and gets noise; 59.99 becomes about 8.01 and does not.
        if (std::fabs(x - capped) <= 0.01) x += 0.05 * rng.nextGaussian();
      }
    } else if (std::fabs(x) < 0.01) {
      x += 0.05 * rng.nextGaussian();
    }
  }
  if (maxMq > 0 && mqSeen >= maxMq + 1e-6)
    fprintf(stderr, "maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", mqSeen, maxMq);
  recalibrate();
}

// Removes the unfit annotations from annotations_ and from every site together, so that index a
// means the same annotation in all of them. It must run before means_ and deviations_ are
// computed, as they are sized by what remains.
void VarCal::dropNarrowAnnotations() {
  // When most training sites share one value of an annotation (MQ 60 at
  // nearly every site), the mixture fits a component of no width to them,
  // and every other value of that annotation scores without bound (VQSLOD
  // of 1e5 and more, or infinite). Such an annotation cannot be fitted: it
  // is left out, with a warning. More than half of the values being one
  // value is a median absolute deviation of 0: no spread to measure.
  std::vector<size_t> keep;
  std::string dropped;
  for (size_t a = 0; a < annotations_.size(); ++a) {
    double value = 0;
    size_t count = 0;
    const double share = commonestShare(data_, a, &value, &count);
    // With no or one training value the share says nothing about spread, so the annotation stays
    // and normalizeData() refuses it with its own message. A share of exactly one half is also
    // kept, as for two differing values.
    if (count < 2 || share <= 0.5) {
      keep.push_back(a);
      continue;
    }
    fprintf(stderr,
            "%s: warning: annotation %s is left out of the model: %.1f%% of its %zu training values are %g, too "
            "little spread to fit\n",
            name().c_str(), annotations_[a].c_str(), 100.0 * share, count, value);
    dropped += (dropped.empty() ? "" : ", ") + annotations_[a];
  }
  if (keep.size() == annotations_.size()) return;
  if (keep.empty())
    throw InputError(name() + ": no annotation has the spread to fit a model (" + dropped +
                     "): give annotations that vary over the training sites");
  // Keeps the listed entries in their old order, since keep is ascending. An empty vector is
  // passed over because isNull may not have been filled.
  auto select = [&keep](auto& v) {
    if (v.empty()) return;
    auto copy = v;
    v.clear();
    for (size_t k : keep) v.push_back(copy[k]);
  };
  select(annotations_);
  for (VariantDatum& d : data_) {
    select(d.annotations);
    select(d.isNull);
  }
}

// Brings each annotation to mean 0 and deviation 1 over the training sites, marks outliers and
// reorders the annotations. isNull must already hold one flag per annotation: missing values are
// replaced here, and the reordering indexes the flags directly. means_ and deviations_ are kept
// for denormalizeValues().
void VarCal::normalizeData() {
  dropNarrowAnnotations();
  const size_t n = annotations_.size();
  means_.assign(n, std::nan(""));
  deviations_.assign(n, std::nan(""));
  // Mean and deviation come from training sites that have the value, outliers included, as those
  // are marked later. The deviation divides by count, not count - 1, so a single value gives 0 and
  // is refused below.
  for (size_t a = 0; a < n; ++a) {
    double sum = 0;
    long count = 0;
    for (const VariantDatum& d : data_)
      if (d.training && !missingAt(d, a)) {
        sum += d.annotations[a];
        ++count;
      }
    if (count == 0) continue;
    const double mean = sum / double(count);
    double sq = 0;
    for (const VariantDatum& d : data_)
      if (d.training && !missingAt(d, a)) sq += (d.annotations[a] - mean) * (d.annotations[a] - mean);
    means_[a] = mean;
    deviations_[a] = std::sqrt(sq / double(count));
  }
  Lcg48Random& rng = *random_;
  // With mean 50 and deviation 5, a value of 70 becomes 4. A missing value gets a small random
  // number around the training mean as a placeholder, while its isNull flag stays set.
  for (size_t a = 0; a < n; ++a)
    for (VariantDatum& d : data_)
      d.annotations[a] = missingAt(d, a) ? 0.1 * rng.nextGaussian() : (d.annotations[a] - means_[a]) / deviations_[a];
  for (size_t a = 0; a < n; ++a) {
    const char* an = annotations_[a].c_str();
    if (param_.debug) fprintf(stderr, "an[%d] %s: mean = %f sigma = %f\n", int(a), an, means_[a], deviations_[a]);
    char buf[1024];
    // An annotation without training values or without spread would have left NaN or infinite
    // values at the sites; throwing here keeps them from reaching the models.
    if (std::isnan(means_[a])) {
      snprintf(buf, sizeof buf,
               "There is no training data for annotation %s for var_type %s. Please remove %s from annotations\n",
               an, varTypeText_.c_str(), an);
      throw std::runtime_error(buf);
    }
    if (deviations_[a] < 1e-5) {
      snprintf(buf, sizeof buf,
               "Training data is constant for annotation %s for var_tpe %s. Please remove %s from annotations\n", an,
               varTypeText_.c_str(), an);
      throw std::runtime_error(buf);
    }
  }
  // One annotation beyond std_thresh deviations is enough to mark a site. Outliers are still
  // scored, but recalibrate() trains neither model on them.
  for (VariantDatum& d : data_)
    for (size_t a = 0; a < n; ++a)
      if (std::fabs(d.annotations[a]) > param_.std_thresh) d.outlier = true;

  // Annotations whose non-training values sit furthest from the training
  // mean come first.
  std::vector<double> key(n, std::nan(""));
  for (size_t a = 0; a < n; ++a) {
    double sum = 0;
    long count = 0;
    for (const VariantDatum& d : data_)
      if (!d.training && !missingAt(d, a)) {
        sum += d.annotations[a];
        ++count;
      }
    if (count > 0) key[a] = -std::fabs(means_[a] - sum / double(count));
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  // A NaN key (no value outside the training set) sorts last.
  std::sort(order.begin(), order.end(), [&key](size_t x, size_t y) {
    const bool nx = std::isnan(key[x]), ny = std::isnan(key[y]);
    if (nx != ny) return ny;
    if (!nx && key[x] != key[y]) return key[x] < key[y];
    return x < y;
  });
  // order[k] is the old index of the annotation that moves to place k. Everything indexed by
  // annotation has to go through the same permutation, or values would be scaled back with another
  // annotation's mean and deviation.
  auto permute = [&order](auto& v) {
    auto copy = v;
    for (size_t k = 0; k < order.size(); ++k) v[k] = copy[order[k]];
  };
  permute(means_);
  permute(deviations_);
  permute(annotations_);
  for (VariantDatum& d : data_) {
    permute(d.annotations);
    permute(d.isNull);
  }
  if (param_.debug) {
    fprintf(stderr, "reorder annotations by order of ");
    for (size_t k = 0; k < n; ++k) fprintf(stderr, "%s(%f) ", annotations_[k].c_str(), deviations_[k]);
    fprintf(stderr, "\n");
  }
}

// Gives the position counted from 1, as VCF does, while pos counts from 0. A contig index out of
// range prints as a dot.
std::string VarCal::siteText(const VariantDatum& d) const {
  const char* contig = d.contigIndex >= 0 && size_t(d.contigIndex) < contigs_.size() ? contigs_[d.contigIndex].name : ".";
  return std::string(contig) + ":" + std::to_string(d.pos + 1);
}

// Refuses a run that would have to average over zero draws. It is called after normalizeData(), so
// an annotation already left out for lack of spread causes no refusal, and before training, so the
// user does not wait for a model first.
void VarCal::checkMarginalDraws() const {
  if (param_.iter_for_marginal >= 1) return;
  const std::string refusal = name() + ": --iter_for_marginal " + std::to_string(param_.iter_for_marginal) +
                              " draws no value for a missing annotation, and ";
  const std::string fix = ": give --iter_for_marginal 1 or more (default 20), or ";
  for (const VariantDatum& d : data_) {
    for (size_t a = 0; a < d.isNull.size(); ++a) {
      if (!d.isNull[a]) continue;
      throw std::invalid_argument(refusal + "the site " + siteText(d) + " lacks " + annotations_[a] + fix + "leave " +
                                  annotations_[a] + " out of --annotation");
    }
  }
  // The plot scores a grid over two annotations at a time, the others
  // missing at every point.
  if (!plotFile_.empty() && annotations_.size() > 2) {
    throw std::invalid_argument(refusal + "the points of the plot file's grid lack all but two of the " +
                                std::to_string(annotations_.size()) + " annotations" + fix + "leave out --plot_file");
  }
}

// Trains a model on the training sites, scores the sites with it, trains a second model on the
// worst of them and writes the outputs from the combined score. The steps build on one another
// through the sites' lod, bad and outlier fields, so their order is fixed.
void VarCal::recalibrate() {
  static ProfileCounter* counter = getProfileCounter("vqsr::recalibrate");
  ProfileTimer timer(counter);
  OutputFiles& files = OutputFiles::run();
  // Creating the plot file now makes an unwritable path fail before the long training. It also
  // truncates the file, which stays empty if the run has nothing to plot.
  if (!plotFile_.empty()) {
    FILE* f = files.fopenToWrite(plotFile_, "w");
    if (!f)
      throwFileFailure<std::invalid_argument>(plotFile_, errno,
                                              "cannot open file " + plotFile_ + ", " + strerror(errno));
    closeOrThrow(f, name(), plotFile_);
  }
  const size_t n = annotations_.size();
  for (VariantDatum& d : data_) {
    d.isNull.resize(n);
    for (size_t j = 0; j < n; ++j) d.isNull[j] = std::isnan(d.annotations[j]);
  }
  // Without sites there is nothing to train on, but the recalibration VCF is still written with
  // its header and no records, and the tranche step still runs.
  if (data_.empty()) {
    std::vector<Datum*> none;
    writeRecalVcf(none);
    createTranches(none);
    fprintf(stderr, "could not find training data. Skip the recalibration.\n");
    return;
  }
  {
    static ProfileCounter* normCounter = getProfileCounter("vqsr::normalizeData");
    ProfileTimer normTimer(normCounter);
    normalizeData();
  }
  checkMarginalDraws();
  std::vector<Datum*> all, positive, negative;
  for (VariantDatum& d : data_) {
    all.push_back(&d);
    if (d.training && !d.outlier) positive.push_back(&d);
  }
  fprintf(stderr, "positive training data size %lu%s\n", static_cast<unsigned long>(positive.size()),
          long(positive.size()) < param_.min_training_variants ? " (Warning: too few training variant sites!)" : "");
  // Read after normalizeData(), which may have left out annotations; a count taken earlier could
  // be too large.
  const int dims = int(data_[0].annotations.size());
  auto fail = [this](const std::string& why) {
    throw std::runtime_error(name() + ": model training failed: " + why);
  };
  if (positive.empty()) fail("no positive training site (no training resource site among the calls, or all are outliers)");

  // A model's memory grows with its components times the sites it trains on.
  auto checkModelMemory = [&](const char* option, int components, size_t sites) {
    const size_t threads = ctx_->pool ? std::max<size_t>(1, ctx_->pool->threadCount()) : 1;
    priceMemory("model", mixtureTrainingBytes(size_t(components), size_t(dims), sites, param_.partsize, threads),
                std::string("--") + option + " " + std::to_string(components) + " makes a model of " +
                    std::to_string(components) + " components over " + std::to_string(sites) +
                    " training sites and " + std::to_string(dims) + " annotations",
                std::string("lower --") + option);
  };
  checkModelMemory("max_gaussians", param_.max_gaussians, positive.size());
  GaussianMixtureModel good(param_.max_gaussians, dims, param_, random_.get());
  good.coop = ctx_->pool;
  try {
    static ProfileCounter* goodCounter = getProfileCounter("vqsr::trainGoodModel");
    ProfileTimer goodTimer(goodCounter);
    VBEM::run(good, positive);
    // Stores the good model's own score in lod. The choice of negative sites and the later
    // contrastive pass both read it.
    VBEM::evaluateData(good, all, false);
  } catch (const std::exception& e) {
    // A resource failure goes on unchanged, so that it is not reported as a failed training.
    if (isResourceFailure(e)) throw;
    fail(std::string("good model: ") + e.what());
  }
  if (!good.valid) fail("the good model gives no likelihood for some sites");

  // The list is rebuilt without the aggre sites: they were scored by the good model and may serve
  // as negative training sites, but get no contrastive score and no output record.
  all.clear();
  for (VariantDatum& d : data_) {
    // A training site may also score below the threshold; it then belongs to both training sets
    // and carries both flags in the VCF.
    if (!d.outlier && std::isfinite(d.lod) && d.lod < param_.bad_lod_thresh) {
      d.bad = true;
      negative.push_back(&d);
    }
    if (!d.aggre) all.push_back(&d);
  }
  fprintf(stderr, "negative training data size %lu\n", static_cast<unsigned long>(negative.size()));
  if (negative.empty()) {
    char buf[128];
    snprintf(buf, sizeof buf, "%g", param_.bad_lod_thresh);
    fail(std::string("no site scores below --bad_lod_thresh ") + buf +
         " under the good model, so there is no negative training data; raise --bad_lod_thresh");
  }
  // The second model gets the smaller of the two component limits, so the memory message must name
  // the option that sets it. With 8 and 2, max_neg_gaussians counts; with 4 and 6, max_gaussians
  // does.
  const bool negativeOption = param_.max_neg_gaussians <= param_.max_gaussians;
  checkModelMemory(negativeOption ? "max_neg_gaussians" : "max_gaussians",
                   negativeOption ? param_.max_neg_gaussians : param_.max_gaussians, negative.size());
  GaussianMixtureModel bad(std::min(param_.max_neg_gaussians, param_.max_gaussians), dims, param_, random_.get());
  bad.coop = ctx_->pool;
  try {
    static ProfileCounter* badCounter = getProfileCounter("vqsr::trainBadModel");
    ProfileTimer badTimer(badCounter);
    VBEM::run(bad, negative);
    // The contrastive pass combines this model's likelihood with the lod already stored, so it
    // must follow the good model's pass and run once per site.
    VBEM::evaluateData(bad, all, true);
  } catch (const std::exception& e) {
    if (isResourceFailure(e)) throw;
    fail(std::string("bad model: ") + e.what());
  }
  if (!good.valid || !bad.valid) fail("a model gives no likelihood for some sites");
  findCulprit(all, good, bad);
  // A VQSLOD that is no number would make the recalibration file unusable:
  // the run stops, naming a site and the annotation that speaks most
  // against it.
  for (const Datum* d : all) {
    if (std::isfinite(d->lod)) continue;
    const std::string culprit = d->culprit >= 0 ? annotations_[size_t(d->culprit)] : std::string("none");
    throw InputError(name() + ": the models give no finite VQSLOD at " +
                     siteText(*static_cast<const VariantDatum*>(d)) +
                     " (culprit annotation " + culprit + "); leave out annotations with too little spread to fit");
  }
  writeRecalVcf(all);
  createTranches(all);

  std::vector<Datum*> unlabelled;
  for (VariantDatum& d : data_)
    if (!d.training && !d.bad && !d.outlier) unlabelled.push_back(&d);
  Lcg48Random& rng = *random_;
  // Taking the front of a shuffled list is a random sample without repeats. The VCF and the
  // tranches are already written, so these draws cannot affect them.
  shuffleWith(unlabelled.begin(), unlabelled.end(), rng);
  shuffleWith(positive.begin(), positive.end(), rng);
  shuffleWith(negative.begin(), negative.end(), rng);
  std::vector<Datum*> sample;
  for (std::vector<Datum*>* v : {&unlabelled, &positive, &negative}) {
    const size_t take = std::min(v->size(), size_t(plotSampleSize_));
    sample.insert(sample.end(), v->begin(), v->begin() + long(take));
  }
  // A site in both the positive and the negative set can be picked twice; sorting puts the two
  // equal pointers side by side for unique. The shuffle afterwards mixes the groups again.
  std::sort(sample.begin(), sample.end());  // places in the data set
  sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
  shuffleWith(sample.begin(), sample.end(), rng);
  if (!plotFile_.empty()) writePlotFile(sample, good, bad);
}

// Does nothing without a tranches file. Otherwise the file is written even when no tranche
// results, with a warning that gives the reason. It reads the final scores, so it belongs after
// the contrastive pass.
void VarCal::createTranches(const std::vector<Datum*>& data) {
  if (tranchesFile_.empty()) return;
  static ProfileCounter* counter = getProfileCounter("vqsr::createTranches");
  ProfileTimer timer(counter);
  if (tranches_.empty()) tranches_ = {100.0, 99.9, 99.0, 90.0};
  TrancheList tranches = tranchesForTargets(data, tranches_, varTypeMode_);
  if (tranches.empty()) {
    long truth = 0;
    for (const Datum* d : data) truth += static_cast<const VariantDatum*>(d)->truth ? 1 : 0;
    fprintf(stderr, "%s: warning: no tranche written to %s: %s\n", name().c_str(), tranchesFile_.c_str(),
            data.empty() ? "no site was recalibrated"
            : truth == 0 ? "no truth site is among the recalibrated sites"
                         : "no target truth sensitivity can be reached");
  }
  writeTranchesFile(tranches, tranchesFile_);
}

// Writes one record per site in the given order. Sites of one contig must be adjacent, because a
// change of contig closes the index of the previous one.
void VarCal::writeRecalVcf(const std::vector<Datum*>& data) {
  GenomeIndex::Param param;
  param.preset = "vcf";
  VCFWriter writer(name(), param);
  writer.open(output_.c_str());
  VCFHeader header;
  header.addMeta("fileformat", "VCFv4.2");
  addRecalInfoDefinitions(header);
  const std::string refPath = ctx_->reference ? ctx_->reference->path() : std::string();
  const char* assembly = getAssemblyName(refPath);
  for (const Contig& c : contigs_) {
    char length[32];
    snprintf(length, sizeof length, "%d", int(c.length));
    header.addDefinition("contig", c.name, {"length", length, "assembly", assembly, nullptr});
  }
  header.addMeta("reference", "file://" + refPath);
  char date[32];
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  if (strftime(date, sizeof date, "\"%FT%TZ\"", &utc) == 0) date[0] = '\0';
  header.addDefinition("KelmaronCommandLine." + name(), name(),
                       {"Version", "\"kelmaron-genomics-201808.03\"", "Date", date, "CommandLine",
                        commandLine_.c_str(), nullptr});
  writer.index()->setContigs(contigs_);
  writer.writeHeader(&header);

  IOHandle* out = writer.output();
  // -2 stands for no contig begun yet, so neither the first site nor an empty list ends a contig
  // that was never opened.
  int32_t current = -2;
  auto endContig = [&writer]() {
    VCFWriter::Result result;
    writer.endContig(&result);
    if (result.contigIndex) writer.index()->addContigIndex(std::move(result.contigIndex));
  };
  std::string info;
  char buf[64];
  for (const Datum* p : data) {
    const VariantDatum& d = *static_cast<const VariantDatum*>(p);
    if (d.contigIndex != current) {
      if (current != -2) endContig();
      current = d.contigIndex;
      writer.beginContig(contigs_[size_t(d.contigIndex)].name);
    }
    // pos counts from 0, so pos + refLen is the last covered base counted from 1: pos 99 with
    // refLen 3 gives POS 100 and END 102.
    snprintf(buf, sizeof buf, "END=%u", d.pos + d.refLen);
    info = buf;
    if (d.bad) info += ";NEGATIVE_TRAIN_SITE";
    if (d.training) info += ";POSITIVE_TRAIN_SITE";
    snprintf(buf, sizeof buf, ";VQSLOD=%.4f", d.lod);
    info += buf;
    info += ";culprit=";
    info += d.culprit >= 0 ? annotations_[size_t(d.culprit)] : std::string("NULL");
    // The guard covers the same interval as the record and lives until the end of the iteration,
    // past the printf.
    VCFWriter::RecordIndexGuard guard(&writer, d.pos, d.pos + d.refLen);
    out->printf("%s\t%u\t.\tN\t<VQSR>\t.\t.\t%s\n", contigs_[size_t(d.contigIndex)].name, d.pos + 1, info.c_str());
  }
  if (current != -2) endContig();
  writer.close();
}

// Undoes the scaling of normalizeData() in place, so a second call on the same values would scale
// them twice. The MQ logit and the added noise are not undone, and a missing value comes back as
// its random placeholder.
void VarCal::denormalizeValues(const std::vector<Datum*>& data) const {
  for (Datum* d : data)
    for (size_t a = 0; a < d->annotations.size(); ++a)
      d->annotations[a] = d->annotations[a] * deviations_[a] + means_[a];
}

// For every pair of annotations, writes the sampled sites and then a grid of model scores over the
// same range. It leaves the sample's annotations in their unnormalised scale, so nothing that
// scores those sites may follow.
void VarCal::writePlotFile(std::vector<Datum*>& sample, GaussianMixtureModel& good, GaussianMixtureModel& bad) {
  if (sample.empty()) {
    fprintf(stderr, "%s: no site to sample, the plot file %s is left empty\n", name().c_str(), plotFile_.c_str());
    return;
  }
  const size_t n = annotations_.size();
  const int s = plotSimuSteps_;
  std::vector<std::string> names(annotations_);
  for (std::string& a : names)
    if (param_.max_mq > 0 && strcasecmp(a.c_str(), "MQ") == 0) a = "logit_MQ";
  // The range is taken before the sample is scaled back, because the models score the grid in
  // normalised units.
  std::vector<double> lo(n, std::numeric_limits<double>::infinity()), hi(n, -std::numeric_limits<double>::infinity());
  for (const Datum* d : sample)
    for (size_t a = 0; a < n; ++a) {
      lo[a] = std::min(lo[a], d->annotations[a]);
      hi[a] = std::max(hi[a], d->annotations[a]);
    }
  denormalizeValues(sample);
  // s steps need s + 1 points for the grid to include both ends of the range. The same grid is
  // reused for every pair.
  const size_t side = size_t(s) + 1;
  std::vector<VariantDatum> grid(side * side);
  std::vector<Datum*> gridPtrs;
  gridPtrs.reserve(grid.size());  // one pointer a point, as the memory check counts
  for (VariantDatum& g : grid) {
    g.resize(n);
    gridPtrs.push_back(&g);
  }
  FILE* f = OutputFiles::run().fopenToWrite(plotFile_, "w");
  if (!f)
    throwFileFailure<std::invalid_argument>(plotFile_, errno, "cannot open file " + plotFile_ + ", " + strerror(errno));
  const char* type = varTypeText_.c_str();
  for (size_t i = 0; i + 1 < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      for (size_t a = 0; a < side; ++a)
        for (size_t b = 0; b < side; ++b) {
          VariantDatum& g = grid[a * side + b];
          // The last pair left its scores and scaled-back values here, so the point is reset in
          // full. All annotations but i and j are flagged missing, which makes the models
          // marginalise over them.
          g.prior = 0.0;
          g.lod = 0.0;
          std::fill(g.annotations.begin(), g.annotations.end(), 0.0);
          std::fill(g.isNull.begin(), g.isNull.end(), true);
          g.isNull[i] = g.isNull[j] = false;
          // With a range of -2 to 3 and 100 steps, a = 40 gives 0.
          g.annotations[i] = double(a) * ((hi[i] - lo[i]) / s) + lo[i];
          g.annotations[j] = double(b) * ((hi[j] - lo[j]) / s) + lo[j];
        }
      // As for the sites, the good model has to score first, since the contrastive pass builds on
      // its lod. Scaling back waits until both are done.
      VBEM::evaluateData(good, gridPtrs, false);
      VBEM::evaluateData(bad, gridPtrs, true);
      denormalizeValues(gridPtrs);
      fprintf(f, "#%s_vqsr_data_%d_%d\n%s,%s,outcome,training,known\n", type, int(i), int(j), names[i].c_str(),
              names[j].c_str());
      for (const Datum* p : sample) {
        const VariantDatum& d = *static_cast<const VariantDatum*>(p);
        // Sites in neither training set are not printed, though they did help to set the grid's
        // range.
        if (!d.training && !d.bad) continue;
        // A site in both training sets is printed as a negative one, since bad is tested first.
        fprintf(f, "%.4f,%.4f,%d,%d,%d\n", d.annotations[i], d.annotations[j], d.lod < param_.bad_lod_thresh ? -1 : 1,
                d.bad ? -1 : 1, d.known ? 1 : -1);
      }
      fprintf(f, "#%s_vqsr_simu_%d_%d\n%s,%s,lod\n", type, int(i), int(j), names[i].c_str(), names[j].c_str());
      for (const VariantDatum& g : grid) {
        // Limits the score to -4 to 4, so 7.3 is written as 4; a point without a score gets the
        // lowest value.
        const double lod = std::isnan(g.lod) ? -4.0 : std::max(-4.0, std::min(4.0, g.lod));
        fprintf(f, "%.4f,%.4f,%.4f\n", g.annotations[i], g.annotations[j], lod);
      }
    }
  }
  closeOrThrow(f, name(), plotFile_);
}
