/*
 * Joins the YAML texts of several forests by copying nodes from OpenCV file storages into one
 * output storage. The first text supplies the settings and opens the tree sequence; the trees of
 * the others are appended to that open sequence, while error, tree count and importance are
 * gathered on the side and written once the sequence is closed. The output is a stream, so the
 * order of the writes is the layout of the result.
 */
#include "algo/model/ForestMerge.h"

#include <cstdio>
#include <stdexcept>

#include <opencv2/core.hpp>

namespace {

const char kModelNode[] = "my_model";

void writeScalarNode(const cv::FileNode& node, cv::FileStorage& out) {
  if (node.isInt()) {
    out << static_cast<int>(node);
  } else if (node.isReal()) {
    out << static_cast<double>(node);
  } else if (node.isString()) {
    out << static_cast<std::string>(node);
  } else {
    std::fputs("cannot parse YAML object\n", stderr);
  }
}

bool isFlowSequence(const std::string& name) { return name == "in" || name == "not_in" || name == "var_type"; }

// Writes node and everything below it into out in the library's own layout:
// the split maps and the category and type lists compact, the rest in
// blocks.
void copyFileNode(const cv::FileNode& node, cv::FileStorage& out, const std::string& parentName) {
  const std::string name = node.isNamed() ? node.name() : std::string();
  // A matrix is read and written back through cv::Mat, so the library writes its type tag and data
  // itself instead of their being copied as ordinary keys.
  if (node.isMap() && !node["type_id"].empty() && static_cast<std::string>(node["type_id"]) == "opencv-matrix") {
    cv::Mat m;
    node >> m;
    out << name << m;  // name is empty inside a sequence
    return;
  }
  if (!name.empty()) out << name;
  if (node.isSeq()) {
    out << (isFlowSequence(name) ? "[:" : "[");
    for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) copyFileNode(*it, out, name);
    out << "]";
  } else if (node.isMap()) {
    out << (parentName == "splits" ? "{:" : "{");
    // The parent name is reset here, so the compact form reaches just the direct elements of a
    // "splits" sequence and not maps nested inside them.
    for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) copyFileNode(*it, out, std::string());
    out << "}";
  } else {
    writeScalarNode(node, out);
  }
}

// A missing node leaves list as it is.
void readFloatList(const cv::FileNode& node, std::vector<float>& list) {
  if (node.empty() || node.isNone()) return;
  if (node.isMap()) {
    cv::Mat m;
    node >> m;
    // The stored element type may be double, and the float iterators below need matching elements.
    m.convertTo(m, CV_32F);
    list.assign(m.begin<float>(), m.end<float>());
  } else if (node.isSeq()) {
    list.clear();
    for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) list.push_back(static_cast<float>(*it));
  }
}

cv::FileNode modelNode(const cv::FileStorage& in) {
  cv::FileNode root = in.root();
  if (!root.isMap() || root.size() == 0) throw std::runtime_error("forest merge: the text holds no forest");
  // Taken by position, so the name of the top node does not matter.
  cv::FileNode model = *root.begin();
  if (!model.isMap() || !model["trees"].isSeq()) throw std::runtime_error("forest merge: the text holds no forest");
  return model;
}

}  // namespace

std::string mergeSubForests(const std::vector<std::string>& texts) {
  if (texts.empty()) throw std::runtime_error("forest merge: no forest to merge");
  try {
    cv::FileStorage out(".yaml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    double oobSum = 0;
    int treeTotal = 0;
    std::vector<float> importance;
    for (size_t i = 0; i < texts.size(); ++i) {
      cv::FileStorage in(texts[i], cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_YAML);
      cv::FileNode model = modelNode(in);
      if (i == 0) {
        out << kModelNode << "{";
        for (cv::FileNodeIterator it = model.begin(); it != model.end(); ++it) {
          const cv::FileNode child = *it;
          const std::string name = child.isNamed() ? child.name() : std::string();
          // Held back like the three totals below: the sequence must stay open for the later
          // texts, and the totals are known after the last one.
          if (name == "trees") continue;
          if (name == "ntrees") {
            treeTotal += static_cast<int>(child);
          } else if (name == "oob_error") {
            oobSum += static_cast<float>(child);
          } else if (name == "var_importance") {
            readFloatList(child, importance);
          } else {
            copyFileNode(child, out, std::string());
          }
        }
        out << "trees" << "[";
      } else {
        oobSum += static_cast<float>(model["oob_error"]);
        const int trees = static_cast<int>(model["ntrees"]);
        treeTotal += trees;
        std::vector<float> more;
        readFloatList(model["var_importance"], more);
        // Two missing lists count as equal; a longer list would make the loop below index past the
        // end of importance.
        if (more.size() != importance.size())
          throw std::runtime_error("forest merge: the forests differ in their importance lists");
        for (size_t k = 0; k < more.size(); ++k) importance[k] += static_cast<float>(trees) * more[k];
      }
      cv::FileNode trees = model["trees"];
      for (cv::FileNodeIterator it = trees.begin(); it != trees.end(); ++it) copyFileNode(*it, out, "trees");
      // model and its child nodes refer to data held by in, so all copying from them ends before
      // this.
      in.release();
    }
    out << "]";
    // For one-tree texts this is the plain mean: 0.2 and 0.3 over 2 trees give 0.25.
    out << "oob_error" << (treeTotal ? oobSum / treeTotal : 0.0);
    out << "ntrees" << treeTotal;
    // The library's own layout for the list: a sequence of floats.
    out << "var_importance" << "[:";
    for (float v : importance) out << v;
    out << "]";
    out << "}";
    return out.releaseAndGetString();
  } catch (const cv::Exception& e) {
    // Library errors become the documented type; the runtime_errors thrown above pass through
    // untouched.
    throw std::runtime_error(std::string("forest merge: ") + e.what());
  }
}
