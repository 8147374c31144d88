#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages the build and the tests need, skipping those already
# present; packages named as arguments are installed beside them (scripts/fuzz.sh adds clang).
set -euo pipefail
packages=(
  g++ cmake make pkg-config ca-certificates openssl curl
  libssl-dev libyaml-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libsqlite3-dev libzstd-dev nlohmann-json3-dev zlib1g-dev python3 python3-yaml
  # the Debian package (scripts/package.sh) and its test: dpkg-shlibdeps and dpkg-buildflags,
  # manual pages rendered with man, the completion loader, and lintian
  dpkg-dev man-db bash-completion lintian
  # the service's test: the unit checked by systemd-analyze (systemd, not run), the user switch of
  # setpriv (util-linux), the metrics read by Prometheus's own parser, and README's online backup
  systemd adduser python3-prometheus-client sqlite3
  # ravix-local's console: the chart library it embeds, and the browser its end-to-end test drives
  libjs-dygraphs chromium chromium-driver python3-selenium
  # syslog clients of the end-to-end tests: logger (util-linux), rsyslog with its TLS and
  # elasticsearch outputs, and the libraries of syslog-ng, which tests/support/syslog_ng.sh unpacks
  # into the build (it conflicts with rsyslog as a package)
  util-linux bsdutils rsyslog rsyslog-gnutls rsyslog-elasticsearch libivykis0 libnet1 libwrap0
  # ravix-local's HTTP collectors: OTLP's protobuf messages and push bodies in snappy
  libprotobuf-dev protobuf-compiler libsnappy-dev
  # the table tests of its pure functions run under node's own test runner
  nodejs
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Node.js and npm for the collectors' npm clients, from Debian unless the machine has them already.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi
# The OpenTelemetry SDK's log exporters and pino-loki, at the versions package-lock.json pins.
collectors="$(dirname "$0")/../tests/collectors"
if [ ! -f "$collectors/node_modules/.package-lock.json" ] ||
   [ "$collectors/package-lock.json" -nt "$collectors/node_modules/.package-lock.json" ]; then
  (cd "$collectors" && npm ci --no-audit --no-fund --loglevel=error)
fi
