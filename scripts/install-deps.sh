#!/usr/bin/env bash
# The one list of system packages the project builds and tests with.
# Idempotent: quiet when everything is present; refreshes the package lists
# only when something has to be installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  lld
  clang-16 libclang-rt-16-dev clang-tidy-16
  zlib1g-dev libdeflate-dev libssl-dev libzstd-dev liblz4-dev
  libprotobuf-dev protobuf-compiler
  libflatbuffers-dev flatbuffers-compiler
  libroaring-dev nlohmann-json3-dev libpugixml-dev libxxhash-dev
  libstemmer-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-dev

  python3-pymzml
  libicu-dev
  liblucene++-dev
  libboost-dev
  liblingua-stopwords-perl
  python3-stemmer
  libfaiss-dev
  python3-faiss
  dataset-fashion-mnist
  python3-hnswlib
  libsqlite3-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
