#!/usr/bin/env bash
# Unpacks syslog-ng from Debian's packages into DIR, without installing it: syslog-ng and rsyslog
# cannot both be installed (each provides system-log-daemon), and the tests need both. Its shared
# libraries (libivykis0, libnet1, and libwrap0 for its network sockets) come from scripts/setup.sh.
#
#   tests/support/syslog_ng.sh DIR
#
# Afterwards it runs as
#   LD_LIBRARY_PATH=DIR/usr/lib/syslog-ng DIR/usr/sbin/syslog-ng -F -f CONF \
#     --module-path=DIR/usr/lib/syslog-ng/3.38 --persist-file=F --pidfile=F --control=F
# (the module folder is the one version folder under DIR/usr/lib/syslog-ng; SCL files such as
# elastic-http.conf are under DIR/usr/share/syslog-ng/include/scl). Prints nothing on success;
# running it again over a complete DIR does nothing.
set -euo pipefail
dir=${1:?usage: syslog_ng.sh DIR}
# Tests that run at once unpack into the same folder one after another: none sees it half made.
mkdir -p "$(dirname "$dir")"
exec 9>"$dir.lock"
flock 9
[ -x "$dir/usr/sbin/syslog-ng" ] && [ -f "$dir/.unpacked" ] && exit 0
mkdir -p "$dir/debs"
(cd "$dir/debs" && apt-get download syslog-ng-core syslog-ng-mod-http syslog-ng-scl >/dev/null 2>&1 \
  || apt-get download syslog-ng-core syslog-ng-mod-http syslog-ng-scl)
for deb in "$dir"/debs/*.deb; do
  dpkg-deb -x "$deb" "$dir"
done
[ -x "$dir/usr/sbin/syslog-ng" ] || { echo "syslog_ng.sh: no syslog-ng in the unpacked packages" >&2; exit 1; }
touch "$dir/.unpacked"
