#!/usr/bin/env bash
# The two Debian packages installed on this machine, and ravix-local run as its systemd unit would
# run it (CI has no init system). First this build on its own: the user, directories and modes its
# packages make, the generated key, and the unit that systemd-analyze verifies. Then an upgrade: the
# packages of the commit before this one (or of RAVIX_UPGRADE_FROM, any commit git can name), built
# from that commit's own sources by its own scripts/package.sh, are installed, and their ravix-local,
# started as the unit would start it (its user, environment file, working directory and umask),
# takes a project, a log unit and records; this build's packages go over them, keep the database,
# the key and the edited conffile, and ravix finds the data once the service starts again. That
# service then takes new data, answers /health and /metrics (read by Debian's Prometheus client
# parser), logs no secret, and SIGTERM stops it within the unit's TimeoutStopSec. Removal keeps the
# data, and purge takes everything away.
#   test_service.sh SOURCE_DIR RELEASE_BUILD_DIR
# The previous commit's packages are kept in RELEASE_BUILD_DIR/previous-commit/<commit>/, so only
# the first run builds them. Needs root (it installs packages); exits 77 (skipped) otherwise, or
# when ravix-local is already installed here, which it would replace and purge, or, once every
# other check passed, when there is no commit to upgrade from (a shallow clone that cannot fetch
# one more commit).
set -euo pipefail
source_dir=$1
build_dir=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing the packages needs root"
  exit 77
fi
for installed in ravix ravix-local; do
  if dpkg-query -W -f='${Status}' "$installed" 2>/dev/null | grep -q 'ok installed'; then
    echo "skipped: $installed is installed on this machine; this test would replace and purge it"
    exit 77
  fi
done

source "$(dirname "$0")/common.sh"

work=$(mktemp -d)
chmod 755 "$work"
server_pid=
# dpkg, not apt: a package installed from a file is unknown to apt once gone, and apt then purges nothing.
purge_packages() { dpkg --purge ravix-local ravix >/dev/null 2>&1 || true; }
cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null
  purge_packages
  rm -rf "$work"
}
trap cleanup EXIT

apt_install() {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o Dpkg::Options::=--force-confold "$@" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; return 1; }
}

unit=/lib/systemd/system/ravix-local.service
keys=/etc/ravix-local/keys
conf=/etc/ravix-local/ravix-local.conf

git_source() { git -c safe.directory="$source_dir" -C "$source_dir" "$@"; }

# Builds the packages of COMMIT from its own sources with its own scripts/package.sh in CACHE and
# keeps only them, in CACHE/COMMIT; whatever CACHE held before goes (one commit is enough).
build_previous_packages() {
  local commit=$1 cache=$2
  rm -rf "$cache"
  mkdir -p "$cache/source"
  echo "building the packages of $commit with its own scripts/package.sh"
  if ! git_source archive "$commit" | tar -x -C "$cache/source"; then
    fail "git archive $commit failed"
    return 1
  fi
  if ! "$cache/source/scripts/package.sh" "$cache/build" >"$cache/built" 2>"$cache/build.log"; then
    fail "the packages of $commit did not build: $(tail -n 20 "$cache/build.log")"
    return 1
  fi
  mkdir "$cache/$commit"
  local deb
  while read -r deb; do cp "$deb" "$cache/$commit/"; done < <(grep '\.deb$' "$cache/built")
  (cd "$cache/$commit" && ls -- *.deb) >"$cache/$commit/packages"
  rm -rf "$cache/source" "$cache/build" "$cache/built" "$cache/build.log"
}

# Sets previous_commit, previous_client_deb and previous_server_deb to the commit an upgrade starts
# from and its packages, or no_previous to the reason there are none.
previous_commit='' previous_client_deb='' previous_server_deb='' no_previous=''
find_previous_packages() {
  local from=${RAVIX_UPGRADE_FROM:-HEAD~1}
  if ! git_source rev-parse --git-dir >/dev/null 2>&1; then
    no_previous="$source_dir is not a git repository"
    return
  fi
  # A shallow clone lacks the commit before its own: one more is fetched from where it came.
  local fetched=''
  if ! git_source rev-parse -q --verify "$from^{commit}" >/dev/null &&
    [ "$(git_source rev-parse --is-shallow-repository)" = true ]; then
    fetched=$(timeout 300 git -c safe.directory="$source_dir" -C "$source_dir" fetch -q --deepen=1 2>&1 |
      head -c 300) || true
    fetched="it is a shallow clone, and fetching one more commit brought none${fetched:+: $fetched}"
  fi
  if ! previous_commit=$(git_source rev-parse -q --verify "$from^{commit}"); then
    no_previous="$source_dir has no commit $from to upgrade from${fetched:+ ($fetched)}"
    # A commit named on purpose that is not there is a mistake, not a missing history.
    if [ -n "${RAVIX_UPGRADE_FROM:-}" ]; then
      fail "RAVIX_UPGRADE_FROM: $no_previous"
    fi
    return 0
  fi
  local cache=$build_dir/previous-commit
  if [ ! -s "$cache/$previous_commit/packages" ]; then
    build_previous_packages "$previous_commit" "$cache" || {
      no_previous="the packages of $previous_commit did not build"
      return
    }
  fi
  local kept=$cache/$previous_commit
  previous_client_deb=$(sed -n 's|^\(ravix_.*\.deb\)$|'"$kept"'/\1|p' "$kept/packages")
  previous_server_deb=$(sed -n 's|^\(ravix-local_.*\.deb\)$|'"$kept"'/\1|p' "$kept/packages")
  if [ -z "$previous_server_deb" ] || [ -z "$previous_client_deb" ]; then
    no_previous="$previous_commit makes no ravix and ravix-local packages to upgrade from: $(tr '\n' ' ' <"$kept/packages")"
  fi
}

# The system user, the directories and their modes, after WHAT.
check_layout() {
  local what=$1 uid home shell path expected got
  IFS=: read -r _ _ uid _ _ home shell < <(getent passwd ravix-local) || fail "no user ravix-local after $what"
  [ "${uid:-0}" -gt 0 ] && [ "${uid:-1000}" -lt 1000 ] || fail "ravix-local is not a system user (uid ${uid:-none})"
  [ "${home:-}" = /var/lib/ravix-local ] || fail "ravix-local's home is '${home:-}'"
  [[ ${shell:-} == */nologin || ${shell:-} == /bin/false ]] || fail "ravix-local has a login shell: ${shell:-}"
  while read -r path expected; do
    got=$(stat -c '%U:%G %a' "$path" 2>/dev/null) || got=missing
    [ "$got" = "$expected" ] || fail "after $what, $path is $got, expected $expected"
  done <<MODES
/var/lib/ravix-local ravix-local:ravix-local 750
/etc/ravix-local root:ravix-local 750
$keys ravix-local:ravix-local 600
$conf root:root 644
$unit root:root 644
MODES
}

# Building the previous commit is the long part; it comes before anything is installed.
find_previous_packages

# This build on its own, on a machine without it: the user, directories and modes, one generated
# key, the conffile, and the unit as systemd-analyze checks it (its directives, its program, its
# manual page) as installed.
apt_install "$client_deb" "$server_deb"
check_layout "a new install"
grep -Eq '^AK[0-9a-f]{16}:[0-9a-f]{48}:local$' "$keys" || fail "the key file holds no generated key: $(grep -vc '^#' "$keys") lines"
dpkg-query -W -f='${Conffiles}\n' ravix-local | grep -q " $conf " || fail "$conf is not a conffile"
[ -x /usr/bin/ravix ] && [ -x /usr/bin/ravix-local ] || fail "the programs are not installed"
if ! systemd-analyze verify "$unit" >"$work/verify.log" 2>&1; then
  fail "systemd-analyze verify: $(cat "$work/verify.log")"
fi

# The packages the upgrade starts from, on a machine that has had ravix-local (its user stays);
# without them this build stays, and the data below is only kept across a restart.
if [ -z "$no_previous" ]; then
  purge_packages
  apt_install "$previous_client_deb" "$previous_server_deb"
  echo "upgrading from $(dpkg-query -W -f='${Version}' ravix-local), built from $previous_commit"
fi

# The conffile, edited as an administrator would: a free loopback port for this test.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i "s/^RAVIX_LOCAL_FLAGS=.*/RAVIX_LOCAL_FLAGS=--listen 127.0.0.1:$port/" "$conf"
base=http://127.0.0.1:$port

# The value of one directive of the unit's [Service] section.
directive() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }

# Starts ExecStart as the unit would: its user and group, no privilege, its working directory and
# umask, and only the variables of its environment file, expanded as systemd expands them ($NAME
# split at blanks, ${NAME} one word).
start_unit() {
  local environment_file user group directory mask
  environment_file=$(directive EnvironmentFile)
  user=$(directive User)
  group=$(directive Group)
  directory=$(directive WorkingDirectory)
  mask=$(directive UMask)
  declare -A variables=()
  local line name value
  while IFS= read -r line; do
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    name=${line%%=*}
    value=${line#*=}
    variables[$name]=$value
  done <"$environment_file"
  local command=() word part
  for word in $(directive ExecStart); do
    if [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      read -ra part <<<"${variables[${BASH_REMATCH[1]}]:-}"
      command+=("${part[@]}")
    elif [[ $word =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
      command+=("${variables[${BASH_REMATCH[1]}]:-}")
    else
      command+=("$word")
    fi
  done
  local environment=()
  for name in "${!variables[@]}"; do environment+=("$name=${variables[$name]}"); done
  (cd "$directory" && umask "$mask" &&
    exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${environment[@]}" \
      setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs -- "${command[@]}") \
    >>"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do
    [ "$(curl -s "$base/health" 2>/dev/null)" = serving ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.2
  done
  fail "ravix-local did not serve: $(tail -n 5 "$work/server.log")"
  return 1
}

# Sends SIGTERM and waits for the unit's TimeoutStopSec at most; the exit status must be 0.
stop_unit() {
  local limit=${1%s} status=0
  kill -TERM "$server_pid"
  for _ in $(seq 1 $((limit * 10))); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$server_pid" 2>/dev/null; then
    fail "ravix-local still runs ${limit}s after SIGTERM"
    kill -KILL "$server_pid"
  fi
  wait "$server_pid" || status=$?
  server_pid=
  [ "$status" -eq 0 ] || fail "ravix-local ended with status $status after SIGTERM"
}

# ravix in a directory of its own, with the key the package made.
mkdir "$work/client"
cd "$work/client"
IFS=: read -r ak sk _ < <(grep -v '^#' "$keys" | head -n 1)
ravix_run() { ravix "$@" --config=local 2>&1; }
ravix configure --ak="$ak" --sk="$sk" --endpoint="$base" --region_id=local --region_name=local >/dev/null

# The key's ingestion token, read as the service reads its keys.
ingest_token() {
  setpriv --reuid=ravix-local --regid=ravix-local --init-groups /usr/bin/ravix-local --key-file "$keys" \
    --print-ingest-token "$ak"
}
# Sends records (messages at 2024-05-01T10:40:0N, N counting from 0) to UNIT through the bulk API.
send_records() {
  local token=$1 unit_code=$2 body='' n=0 message
  shift 2
  for message in "$@"; do
    body+=$(printf '{"index":{}}\n{"@timestamp":"2024-05-01T10:40:0%dZ","message":"%s"}' "$n" "$message")$'\n'
    n=$((n + 1))
  done
  printf '%s' "$body" |
    curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" -H 'Content-Type: application/x-ndjson' \
      --data-binary @- "$base/$unit_code/_bulk" | grep -qx 200
}
# The messages getLogs finds in the unit.
found_logs() {
  ravix_run log getLogs --project_code="$project" --unit_code="$unit_code" --start_time=1714550000 \
    --end_time=1714570000
}
# Creates a project named NAME and prints its code.
create_project() {
  local created
  created=$(ravix_run project createProject --project_name="$1")
  sed -n 's/.*"projectCode": *"\([^"]*\)".*/\1/p' <<<"$created"
  grep -q '"projectCode"' <<<"$created" || echo "createProject: $created" >&2
}

# The data the upgrade must keep, made by the packages it starts from.
start_unit
timeout_stop=$(directive TimeoutStopSec)
project=$(create_project kept-over-upgrade)
[ -n "$project" ] || fail "no project to keep"
made=$(ravix_run logUnit createLogUnit --project_code="$project" --unit_name=app)
unit_code=$(sed -n 's/.*"unitCode": *"\([^"]*\)".*/\1/p' <<<"$made")
[ -n "$unit_code" ] || fail "createLogUnit: $made"
send_records "$(ingest_token)" "$unit_code" first second || fail "the bulk API did not take the records"
grep -q second <<<"$(found_logs)" || fail "getLogs does not find the records: $(found_logs)"
stop_unit "$timeout_stop"

# The upgrade: this build's packages over the previous commit's. Two commits of one release share
# its version, and apt installs a package of the version installed only as a reinstall, so this
# build is then labelled just above the previous one; what it holds is unchanged.
if [ -z "$no_previous" ]; then
  keys_before=$(sha256sum "$keys")
  version=$(dpkg-deb -f "$server_deb" Version)
  previous_version=$(dpkg-deb -f "$previous_server_deb" Version)
  upgrade=("$client_deb" "$server_deb")
  if dpkg --compare-versions "$previous_version" ge "$version"; then
    version=$previous_version+next
    upgrade=()
    for deb in "$client_deb" "$server_deb"; do
      rm -rf "$work/repack"
      dpkg-deb -R "$deb" "$work/repack"
      sed -i "s/^Version: .*/Version: $version/" "$work/repack/DEBIAN/control"
      upgrade+=("$work/$(basename "$deb" .deb)-next.deb")
      dpkg-deb -b --root-owner-group "$work/repack" "${upgrade[-1]}" >/dev/null
    done
  fi
  apt_install "${upgrade[@]}"
  for package in ravix ravix-local; do
    installed=$(dpkg-query -W -f='${Version}' "$package")
    [ "$installed" = "$version" ] || fail "the upgrade left $package at $installed, not $version"
  done
  dpkg-deb --fsys-tarfile "$server_deb" | tar -xO ./usr/bin/ravix-local | cmp -s - /usr/bin/ravix-local ||
    fail "the installed ravix-local is not this build's"
  check_layout "the upgrade"
  [ "$(sha256sum "$keys")" = "$keys_before" ] || fail "the upgrade changed the key file"
  grep -q "^RAVIX_LOCAL_FLAGS=--listen 127.0.0.1:$port\$" "$conf" || fail "the upgrade lost the edited conffile"
fi

# This build's service: it migrates the database at start, finds what was kept, and takes more.
: >"$work/server.log"
start_unit
listed=$(ravix_run project listProject)
grep -q kept-over-upgrade <<<"$listed" || fail "the project is gone after the upgrade: $listed"
grep -q second <<<"$(found_logs)" || fail "the records are gone after the upgrade: $(found_logs)"
[ -n "$(create_project made-after-upgrade)" ] || fail "no project made after the upgrade"
token=$(ingest_token)
send_records "$token" "$unit_code" third || fail "the bulk API did not take a record after the upgrade"
grep -q third <<<"$(found_logs)" || fail "getLogs does not find the record sent after the upgrade: $(found_logs)"

# /health and /metrics, without a credential; the metrics as Prometheus's own parser reads them.
[ "$(curl -s "$base/health")" = serving ] || fail "/health does not say serving"
curl -s "$base/metrics" >"$work/metrics.txt"
/usr/bin/python3 - "$work/metrics.txt" <<'PYTHON' || fail "/metrics: $(head -c 2000 "$work/metrics.txt")"
import sys
from prometheus_client.parser import text_string_to_metric_families

# The parser names a counter's family without its _total; its samples keep the full name.
families = {family.name: family for family in text_string_to_metric_families(open(sys.argv[1]).read())}
def value(name, **labels):
    for family in families.values():
        for sample in family.samples:
            if sample.name == name and all(sample.labels.get(k) == v for k, v in labels.items()):
                return sample.value
    raise SystemExit(f"no sample {name} {labels}")
assert families["ravix_local_http_request_duration_seconds"].type == "histogram"
assert value("ravix_local_http_requests_total", path="/v1/project/create", status="200") == 1
assert value("ravix_local_http_request_duration_seconds_count", path="/health") >= 1
# Two records kept from before the start, one taken since.
assert value("ravix_local_records") == 3
assert value("ravix_local_ingested_records_total", protocol="bulk") == 1
assert value("ravix_local_database_size_bytes") > 0
for gauge in ("ravix_local_background_work_pending", "ravix_local_http_connections"):
    value(gauge)
for counter in ("ravix_local_search_timeouts_total", "ravix_local_busy_refusals_total",
                "ravix_local_http_connections_accepted_total"):
    value(counter)
PYTHON

# README's backup, taken while the service runs: a consistent copy that holds what was stored.
backup=/var/lib/ravix-local/backup-test.db
setpriv --reuid=ravix-local --regid=ravix-local --init-groups sqlite3 /var/lib/ravix-local/ravix-local.db \
  ".backup '$backup'" || fail "the online backup failed"
[ "$(sqlite3 "$backup" 'PRAGMA integrity_check')" = ok ] || fail "the backup is not a sound database"
[ "$(sqlite3 "$backup" "SELECT count(*) FROM projects WHERE name = 'kept-over-upgrade'")" = 1 ] ||
  fail "the backup lacks the project"
rm -f "$backup"

stop_unit "$timeout_stop"
grep -q '^method=POST path=/v1/project/create status=200 duration_ms=[0-9.]* peer=127.0.0.1$' "$work/server.log" ||
  fail "no access-log line of createProject: $(head -n 5 "$work/server.log")"
grep -qF -- "$sk" "$work/server.log" && fail "the access log holds the secret key"
grep -qF -- "$token" "$work/server.log" && fail "the access log holds the ingestion token"
grep -qx 'ravix-local: stopped' "$work/server.log" || fail "ravix-local did not close the database on SIGTERM"

# Removal keeps the data, the key and the configuration, and the client; purge takes them away.
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq ravix-local >/dev/null 2>&1 || fail "apt-get remove failed"
[ ! -e /usr/bin/ravix-local ] || fail "remove left /usr/bin/ravix-local"
[ -x /usr/bin/ravix ] || fail "removing ravix-local removed ravix"
for kept in /var/lib/ravix-local/ravix-local.db "$keys" "$conf"; do
  [ -e "$kept" ] || fail "remove deleted $kept"
done
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq ravix-local >/dev/null 2>&1 || fail "apt-get purge failed"
for gone in /var/lib/ravix-local /etc/ravix-local; do
  [ ! -e "$gone" ] || fail "purge left $gone"
done

if [ -n "$no_previous" ] && ((failures == 0)); then
  echo "skipped: every other check passed, but the upgrade was not checked: $no_previous"
  exit 77
fi
finish "service checks passed"
