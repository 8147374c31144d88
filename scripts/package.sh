#!/usr/bin/env bash
# Builds a Release tree with Debian's hardening flags (build-release/, or the directory given) and
# makes the Debian packages ravix_<version>_<arch>.deb (the client) and ravix-local_<version>_<arch>.deb
# (the server as a systemd service) in it with CPack; prints their paths, one a line. Their Depends
# fields are computed from the binaries by dpkg-shlibdeps. Install them with
#   apt install ./build-release/ravix_*.deb ./build-release/ravix-local_*.deb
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
packages=$(printf '%s\n' "$output" | sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p')
if [ "$(printf '%s' "$packages" | grep -c '\.deb$')" -ne 2 ]; then
  printf '%s\n' "$output" >&2
  echo "package.sh: cpack did not make the two packages" >&2
  exit 1
fi
echo "$packages"
