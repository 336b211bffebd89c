#!/usr/bin/env python3
"""check_layers.py on small trees: a clean tree passes; an include from a
lower area into a higher one, an include reaching past the declared DEPS, a
file in no area and an area depending on one declared after it each fail with
a line naming the file or the area. A tree of the calling wing under the
project's own CMakeLists.txt passes, and the includes its layering forbids
fail.

Usage: check_layers_test.py   (exit 0 when every case behaves)
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "check_layers.py")

CMAKE = """
driver_area(base      DIR src/base      DEPS Threads::Threads)
driver_area(algo      DIR src/algo      DEPS base)
driver_area(genotype  DIR src/algo/genotype  DEPS algo)
driver_area(annotator DIR src/algo/annotator DEPS genotype)
driver_area(calling   DIR src/algo/calling   DEPS annotator)
driver_area(vcall     DIR src/algo/vcall     DEPS calling)
driver_area(somatic   DIR src/algo/somatic   DEPS calling)
driver_area(driverlib DIR src/driver EXCLUDE main.cpp DEPS algo)
"""

CLEAN = {
    "base/Log.h": "",
    "algo/Algo.h": '#include "base/Log.h"\n',
    "algo/genotype/AlleleCount.h": '#include "algo/Algo.h"\n',
    "algo/annotator/Annotator.cpp": '#include "algo/genotype/AlleleCount.h"\n#include <vector>\n',
    "algo/calling/Pipeline.h": '#include "algo/annotator/Annotator.cpp"\n#include "base/Log.h"\n',
    "algo/vcall/Caller.cpp": '#include "algo/calling/Pipeline.h"\n#include "Local.h"\n',
    "algo/somatic/Somatic.cpp": '#include "algo/calling/Pipeline.h"\n',
    "driver/main.cpp": '#include "algo/Algo.h"\n',
}


def run(files, cmake=CMAKE):
    with tempfile.TemporaryDirectory() as d:
        for rel, text in files.items():
            path = os.path.join(d, "src", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        with open(os.path.join(d, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write(cmake)
        r = subprocess.run([sys.executable, CHECKER, os.path.join(d, "src")], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


def main():
    failures = []

    def expect(label, result, status, needle):
        code, out = result
        if code != status or needle not in out:
            failures.append(f"{label}: status {code} (wanted {status}), output:\n{out}")

    expect("clean tree", run(CLEAN), 0, "files follow the layering")
    upward = dict(CLEAN)
    upward["algo/genotype/AlleleCount.h"] += '#include "algo/annotator/Annotator.cpp"\n'
    expect("genotype including an annotator", run(upward), 1,
           "algo/genotype/AlleleCount.h:2: genotype may not include algo/annotator/Annotator.cpp (annotator)")
    sibling = dict(CLEAN)
    sibling["algo/somatic/Somatic.cpp"] += '#include "algo/vcall/Caller.cpp"\n'
    expect("somatic including the germline caller", run(sibling), 1,
           "somatic may not include algo/vcall/Caller.cpp (vcall)")
    root = dict(CLEAN)
    root["algo/Algo.h"] += '#include "algo/calling/Pipeline.h"\n'
    expect("the algo root including calling", run(root), 1, "algo may not include algo/calling/Pipeline.h")
    stray = dict(CLEAN)
    stray["Stray.h"] = ""
    expect("a file in no area", run(stray), 1, "Stray.h: not in any area")
    order = CMAKE.replace("DEPS annotator)", "DEPS annotator vcall)")
    expect("an area depending on a later one", run(CLEAN, order), 1,
           "area calling depends on vcall, which is not declared before it")

    # The project's own layers: the calling wing's areas may include only
    # what their DEPS reach.
    with open(os.path.join(HERE, "..", "..", "CMakeLists.txt"), encoding="utf-8") as f:
        project = f.read()
    wing = {
        "base/Log.h": "",
        "readdata/reads/Read.h": "",
        "algo/annotator/Annotator.h": "",
        "algo/pairhmm/PairHMM.cpp": '#include "readdata/reads/Read.h"\n',
        "algo/assembler/Graph.cpp": '#include "readdata/reads/Read.h"\n',
        "algo/calling/Pipeline.h": '#include "algo/annotator/Annotator.h"\n#include "algo/pairhmm/PairHMM.cpp"\n',
        "algo/tn/Engine.h": '#include "algo/calling/Pipeline.h"\n',
        "algo/somatic/Caller.h": '#include "algo/tn/Engine.h"\n',
        "algo/onco/Caller.h": '#include "algo/tn/Engine.h"\n',
    }
    expect("the calling wing", run(wing, project), 0, "files follow the layering")
    for label, rel, target, needle in [
        ("pair-HMM including an annotator", "algo/pairhmm/PairHMM.cpp", "algo/annotator/Annotator.h",
         "pairhmm may not include algo/annotator/Annotator.h"),
        ("assembler including an annotator", "algo/assembler/Graph.cpp", "algo/annotator/Annotator.h",
         "assembler may not include algo/annotator/Annotator.h"),
        ("tn including a caller", "algo/tn/Engine.h", "algo/somatic/Caller.h",
         "tn may not include algo/somatic/Caller.h"),
        ("onco including somatic", "algo/onco/Caller.h", "algo/somatic/Caller.h",
         "onco may not include algo/somatic/Caller.h"),
        ("somatic including onco", "algo/somatic/Caller.h", "algo/onco/Caller.h",
         "somatic may not include algo/onco/Caller.h"),
    ]:
        broken = dict(wing)
        broken[rel] += f'#include "{target}"\n'
        expect(label, run(broken, project), 1, needle)

    for f in failures:
        print(f, file=sys.stderr)
    if failures:
        return 1
    print("check_layers_test: every case behaves")
    return 0


if __name__ == "__main__":
    sys.exit(main())
