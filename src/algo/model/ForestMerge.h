#ifndef DRIVER_ALGO_MODEL_FORESTMERGE_H
#define DRIVER_ALGO_MODEL_FORESTMERGE_H

// Joining forests trained apart (one tree each, on several threads) into one
// forest, through the YAML texts RandomForest::toYaml writes:
//
//   std::string joined = mergeSubForests({a.toYaml(), b.toYaml()});
//   RandomForest forest; forest.fromYaml(joined);
//
// The joined forest holds the first text's settings, then the trees of all
// texts in order; its ntrees is the tree total, its oob_error the mean of
// the texts' values per tree, its var_importance the sum of their importance
// lists (each later text's list weighted by its tree count). All texts must
// come from forests trained with the same parameters on the same features.
// Throws std::runtime_error for an empty list or a text that is not a
// forest.

#include <string>
#include <vector>

std::string mergeSubForests(const std::vector<std::string>& texts);

#endif
