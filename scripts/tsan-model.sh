#!/usr/bin/env bash
# The random-forest filter's threaded code under ThreadSanitizer, outside the
# test command: builds the model tests and the driver with
# -fsanitize=thread (build-tsan/), runs the tests where threads share one
# forest (prediction on 8 threads, trees trained as pool tasks and merged,
# held-out probabilities in pool tasks), then "TNModelTrain" and
# "TNModelApply" on 8 threads. Any report fails.
#
#   scripts/tsan-model.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=$PWD/build-tsan
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$out" -j "${TSAN_JOBS:-4}" --target test_model driver modelfile
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# OpenCV runs its own parallel loops on TBB, which is not instrumented: its
# internal hand-offs show as races inside libtbb.
echo "called_from_lib:libtbb.so.12" > "$work/tsan.supp"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$work/tsan.supp"
"$out/tests/test_model" \
  --gtest_filter='RandomForestThreads.*:ForestTrainer.OneSeedOneForestWhateverThePool:ForestTrainer.ProgressLines:VariantModelFramework.*'
/usr/bin/python3 tests/algo/model/tntrain_data.py "$work" 2 1500 5
cat > "$work/params.json" <<JSON
{"TruthVCF": "$work/truth_0.vcf.gz,$work/truth_1.vcf.gz",
 "InputVCF": "$work/input_0.vcf.gz,$work/input_1.vcf.gz",
 "Model_Params_File": "$work/tn.model", "Features": "DP,AF,QUAL",
 "Preset_Params": {"max_num_of_tree_in_the_forest": 20}}
JSON
"$out/driver" -t 8 -r data/ref.fa --algo TNModelTrain -p "$work/params.json" 2>"$work/log" ||
  { cat "$work/log"; exit 1; }
"$out/driver" -t 8 -r data/ref.fa --algo TNModelApply -m "$work/tn.model" -v "$work/input_0.vcf.gz" \
  "$work/out.vcf.gz" >/dev/null 2>>"$work/log" || { cat "$work/log"; exit 1; }
if grep -q "ThreadSanitizer" "$work/log"; then cat "$work/log"; exit 1; fi
echo "tsan-model: passed"
