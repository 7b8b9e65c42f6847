#!/usr/bin/env bash
# build.sh release|test : configures and builds one of the two trees.
#   release -> build/        (the run command uses it)
#   test    -> build-test/   (AddressSanitizer + UndefinedBehaviorSanitizer)
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
jobs=$(nproc)
case "$kind" in
  release) cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOD_TESTS=OFF -DVOD_BENCH=ON
           cmake --build build -j "$jobs" ;;
  test)    cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DVOD_SANITIZE=ON -DVOD_BENCH=OFF
           cmake --build build-test -j "$jobs" ;;
  *) echo "usage: $0 release|test" >&2; exit 2 ;;
esac
