#!/usr/bin/env python3
"""Gradient-boosted tree models in LightGBM's text format: a generator of
random models and rows, and a reference evaluator written from the format
description (standard library only).

  gbt_reference.py gen SEED CLASSES TREES_PER_CLASS FEATURES OBJECTIVE AVERAGE NROWS MODEL ROWS
      OBJECTIVE is multiclass or multiclassova; AVERAGE 1 adds average_output.
  gbt_reference.py eval MODEL ROWS
      One line per row: every tree's output, then the class probabilities,
      tab-separated (repr).

Rows are text, one row per line, values separated by tabs ("nan" missing).
"""
import math
import random
import sys


def parse_model(text):
    header, trees, current = {}, [], None
    for line in text.split("\n"):
        line = line.rstrip("\r")
        if line == "end of trees":
            break
        if not line:
            continue
        key, _, value = line.partition("=")
        if key == "Tree":
            current = {}
            trees.append(current)
        elif current is None:
            header[key] = value
        else:
            current[key] = value
    objective = header["objective"].split()
    model = {
        "classes": int(header["num_class"]),
        "per_iteration": int(header["num_tree_per_iteration"]),
        "objective": objective[0],
        "sigmoid": 1.0,
        "average": "average_output" in header,
        "trees": [],
    }
    for o in objective[1:]:
        if o.startswith("sigmoid:"):
            model["sigmoid"] = float(o[len("sigmoid:"):])
    for t in trees:
        nums = lambda k, f: [f(x) for x in t.get(k, "").split()]
        tree = {
            "leaves": int(t["num_leaves"]),
            "feature": nums("split_feature", int),
            "threshold": nums("threshold", float),
            "decision": nums("decision_type", int),
            "left": nums("left_child", int),
            "right": nums("right_child", int),
            "value": nums("leaf_value", float),
            "bounds": nums("cat_boundaries", int),
            "bits": nums("cat_threshold", int),
        }
        model["trees"].append(tree)
    return model


def tree_output(tree, row):
    if tree["leaves"] == 1:
        return tree["value"][0]
    node = 0
    while node >= 0:
        x = row[tree["feature"][node]]
        d = tree["decision"][node]
        if d & 1:  # categorical: NaN and negatives go right
            go_left = False
            if not math.isnan(x) and 0 <= x < 2 ** 31:
                cat = int(x)
                i = int(tree["threshold"][node])
                lo, hi = tree["bounds"][i], tree["bounds"][i + 1]
                word = cat // 32
                go_left = word < hi - lo and (tree["bits"][lo + word] >> (cat % 32)) & 1 == 1
        else:
            missing = (d >> 2) & 3
            if math.isnan(x) and missing != 2:
                x = 0.0
            if (missing == 1 and abs(x) <= 1e-35) or (missing == 2 and math.isnan(x)):
                go_left = bool(d & 2)
            else:
                go_left = x <= tree["threshold"][node]
        node = tree["left"][node] if go_left else tree["right"][node]
    return tree["value"][-node - 1]


def predict(model, row):
    k = model["classes"]
    outs = [tree_output(t, row) for t in model["trees"]]
    sums = [0.0] * k
    for i, v in enumerate(outs):
        sums[i % model["per_iteration"]] += v
    if model["average"]:
        iterations = len(outs) // model["per_iteration"]
        sums = [s / iterations for s in sums]
    if model["objective"] == "multiclass":
        top = max(sums)
        ex = [math.exp(s - top) for s in sums]
        total = 0.0
        for e in ex:
            total += e
        probs = [e / total for e in ex]
    else:
        probs = [1.0 / (1.0 + math.exp(-model["sigmoid"] * s)) for s in sums]
    return outs, probs


def generate(seed, classes, per_class, features, objective, average, nrows, model_path, rows_path):
    rng = random.Random(seed)
    thresholds_seen = []
    lines = ["tree", "version=v4", "num_class=%d" % classes, "num_tree_per_iteration=%d" % classes,
             "label_index=0", "max_feature_idx=%d" % (features - 1)]
    obj = "objective=%s num_class:%d" % (objective, classes)
    if objective == "multiclassova":
        obj += " sigmoid:%s" % rng.choice(["1", "2.5", "0.75"])
    lines.append(obj)
    if average:
        lines.append("average_output")
    lines.append("feature_names=" + " ".join("f%d" % i for i in range(features)))
    lines.append("")
    for t in range(classes * per_class):
        nodes, leaves, cats = [], [], []

        def build(depth):
            if depth >= 8 or (depth > 0 and rng.random() < 0.25) or (depth == 0 and rng.random() < 0.03):
                leaves.append(rng.gauss(0, 0.3))
                return -len(leaves)  # ~(index)
            me = len(nodes)
            node = {"feature": rng.randrange(features)}
            nodes.append(node)
            if rng.random() < 0.15:
                words = rng.randint(1, 3)
                bits = [rng.getrandbits(32) for _ in range(words)]
                node["decision"] = rng.choice([1, 9])
                node["threshold"] = len(cats)
                cats.append(bits)
            else:
                node["decision"] = rng.choice([0, 2, 4, 6, 8, 10])
                th = round(rng.gauss(0, 3), rng.choice([0, 1, 3, 6]))
                if rng.random() < 0.1:
                    th = 0.0
                node["threshold"] = th
                thresholds_seen.append(th)
            node["left"] = build(depth + 1)
            node["right"] = build(depth + 1)
            return me

        build(0)
        lines.append("Tree=%d" % t)
        lines.append("num_leaves=%d" % len(leaves))
        lines.append("num_cat=%d" % len(cats))
        lines.append("split_feature=" + " ".join(str(n["feature"]) for n in nodes))
        lines.append("threshold=" + " ".join(repr(float(n["threshold"])) if not n["decision"] & 1
                                             else str(n["threshold"]) for n in nodes))
        lines.append("decision_type=" + " ".join(str(n["decision"]) for n in nodes))
        lines.append("left_child=" + " ".join(str(n["left"]) for n in nodes))
        lines.append("right_child=" + " ".join(str(n["right"]) for n in nodes))
        lines.append("leaf_value=" + " ".join(repr(v) for v in leaves))
        if cats:
            bounds = [0]
            for c in cats:
                bounds.append(bounds[-1] + len(c))
            lines.append("cat_boundaries=" + " ".join(map(str, bounds)))
            lines.append("cat_threshold=" + " ".join(str(b) for c in cats for b in c))
        lines.append("is_linear=0")
        lines.append("shrinkage=0.1")
        lines.append("")
    lines.append("end of trees")
    lines.append("")
    lines.append("parameters:")
    lines.append("[boosting: gbdt]")
    lines.append("end of parameters")
    with open(model_path, "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(rows_path, "w") as f:
        for _ in range(nrows):
            row = []
            for _ in range(features):
                r = rng.random()
                if r < 0.1:
                    v = math.nan
                elif r < 0.15:
                    v = rng.choice([0.0, -0.0, 1e-36, -1e-36])
                elif r < 0.35 and thresholds_seen:
                    v = rng.choice(thresholds_seen)
                elif r < 0.6:
                    v = float(rng.randint(-3, 100))
                elif r < 0.63:
                    v = rng.choice([1e10, -5.0, 2147483647.0, 2147483648.0])
                else:
                    v = rng.gauss(0, 4)
                row.append(repr(v))
            f.write("\t".join(row) + "\n")


def evaluate(model_path, rows_path):
    model = parse_model(open(model_path).read())
    out = []
    for line in open(rows_path):
        row = [float(x) for x in line.rstrip("\n").split("\t")]
        outs, probs = predict(model, row)
        out.append("\t".join(repr(v) for v in outs + probs))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    if sys.argv[1] == "gen":
        a = sys.argv
        generate(int(a[2]), int(a[3]), int(a[4]), int(a[5]), a[6], a[7] == "1", int(a[8]), a[9], a[10])
    else:
        evaluate(sys.argv[2], sys.argv[3])
