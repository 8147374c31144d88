#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DRAVIX_SANITIZE=ON
cmake --build build-asan -j"$(nproc)"
# The Release tree and the Debian package, which the package test then only brings up to date.
scripts/package.sh build-release >/dev/null
ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
