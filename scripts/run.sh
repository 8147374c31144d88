#!/usr/bin/env bash
# Sets up, builds a release build and runs ravix (its help, for now).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
cd "$(mktemp -d)" && "$OLDPWD/build/ravix" "$@"
