#!/usr/bin/env bash
# Installs, from Debian packages, whatever the build, the tests and the demo
# need and is not yet on the machine. Quiet and quick when all is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config lld
  zlib1g-dev libbz2-dev liblzma-dev libssl-dev libdeflate-dev libxxhash-dev
  libhdf5-dev liblapack-dev libboost-dev liblmdb-dev
  libopencv-dev nlohmann-json3-dev python3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  samtools bcftools tabix python3 htslib-test picard-tools lmdb-utils
  art-nextgen-simulation-tools bwa  # simulated tumour/normal pairs
  delly lumpy-sv gawk  # bench/: structural-variant peers (lumpyexpress needs gawk)
  freebayes  # bench/haplotyper_accuracy.sh: a germline peer; scripts/freebayes-somatic.sh: a somatic baseline
  sambamba  # bench/dedup_vs_markdup.sh: a duplicate-marking peer
  python3-pandas python3-h5py  # numeric oracles of the copy-number tests, run with Debian's python3
  hdf5-tools bedtools  # the panel-of-normals file checked with h5dump; capture targets checked with bedtools
  python3-opencv  # python oracles of the model tests
  openssl curl  # the HTTP tests: certificates made with openssl; curl checks the proxy fakes
  clang libclang-rt-dev  # scripts/fuzz.sh: libFuzzer and the sanitizer runtimes
  python3-numpy python3-scipy  # numeric oracles of the recalibration tests
  python3-sklearn  # bench/: the mixture-model comparison
  python3-pysam  # read-level oracles of the tumour-normal assembly caller tests
  snakemake  # the README's workflow-engine example, run by the tests
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "install-deps: installing packages needs root: run this script as root, or install sudo;" \
        "missing: ${missing[*]}" >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  # A first install downloads up to about 0.6 GB, most of it for the tests
  # and benchmarks; apt shows its progress.
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
