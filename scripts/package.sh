#!/usr/bin/env bash
# Builds a Release tree with Debian's hardening flags (build-release/, or the directory given) and
# makes the Debian package ravix_<version>_<arch>.deb in it with CPack; prints the package's path.
# Its Depends field is computed from the binaries by dpkg-shlibdeps. Install it with
#   apt install ./build-release/ravix_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$(realpath -m "${1:-$root/build-release}")
scripts/setup.sh

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# Debian's flags, -O2 included (CMake's Release level is left out); no -g: the binaries are
# stripped anyway, and debug information only slows the build.
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS | sed -E 's/(^| )-g( |$)/ /g')"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DRAVIX_TESTS=OFF \
  -DRAVIX_BENCH=OFF -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
output=$(cd "$build" && cpack -G DEB)
package=$(printf '%s\n' "$output" | sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p')
if [ -z "$package" ]; then
  printf '%s\n' "$output" >&2
  echo "package.sh: cpack made no package" >&2
  exit 1
fi
echo "$package"
