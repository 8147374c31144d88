# What both package tests share: the count of failed checks, and the two packages that
# scripts/package.sh makes from the Release tree. Sourced with SOURCE_DIR and RELEASE_BUILD_DIR set
# as source_dir and build_dir.

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Ends the test: exit 1 with the count of failed checks, else the line given.
finish() {
  if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "$1"
}

mapfile -t debs < <("$source_dir/scripts/package.sh" "$build_dir")
client_deb=$(printf '%s\n' "${debs[@]}" | grep '/ravix_[^/]*\.deb$')
server_deb=$(printf '%s\n' "${debs[@]}" | grep '/ravix-local_[^/]*\.deb$')
echo "packages: $client_deb $server_deb"
