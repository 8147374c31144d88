#!/usr/bin/env bash
# The README tour: builds ravix and ravix-local (Release, build/), starts ravix-local over HTTPS
# (with a CA of its own, which ravix and curl trust for this tour only) on a free loopback port with
# a fresh database and a generated key pair, saves a ravix section for it, runs a
# short session showing each command and its reply, seeds a few hundred log records, searches them
# page by page, exports them and fetches the file through its signed link, and stops the server.
set -euo pipefail
# RAVIX_BUILD_DIR names a directory that already holds both built programs: nothing is built then.
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build="${RAVIX_BUILD_DIR:-}"
if [ -z "$build" ]; then
  build="$root/build"
  scripts/setup.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$(nproc)" --target ravix ravix-local >/dev/null
fi
build=$(cd "$build" && pwd)

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    wait "$server_pid" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A throwaway key pair for this tour only.
ak="tour$(openssl rand -hex 6)"
sk="$(openssl rand -hex 24)"
region="local-1"

# Starts ravix-local over HTTPS with the given extra flags and waits for its "listening on" line;
# ravix trusts the CA it made through SSL_CERT_FILE.
start_server() {
  "$build/src/local/ravix-local" --db "$work/tour.db" --key "$ak:$sk:$region" --quiet --tls-self-signed "$@" \
    >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  endpoint=
  for _ in $(seq 100); do
    endpoint=$(sed -n 's/^listening on //p' "$work/server.out")
    [ -n "$endpoint" ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
    sleep 0.1
  done
  [ -n "$endpoint" ] || { echo "ravix-local did not start" >&2; exit 1; }
  ca=$(sed -n 's/^TLS CA certificate: //p' "$work/server.out")
  export SSL_CERT_FILE="$ca"
}
stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid"
  server_pid=
}

start_server --listen 127.0.0.1:0
echo "# ravix-local is listening on $endpoint (database $work/tour.db); ravix trusts its CA $ca"
echo "# through SSL_CERT_FILE, as it would a company CA in production"
echo

mkdir "$work/client"
cd "$work/client"
ravix() { "$build/ravix" "$@"; }
last_reply=
# Shows one command and its output; keeps the reply for the next steps.
step() {
  { printf '$ ravix'; printf ' %q' "$@"; printf ' --config=local\n'; }
  local output
  output=$(ravix "$@" --config=local)
  echo "$output"
  echo
  last_reply=$(printf '%s\n' "$output" | sed -n 's/^response: //p')
}
member() { printf '%s\n' "$last_reply" | sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }

echo "\$ ravix configure --ak=$ak --sk=<generated sk> --endpoint=$endpoint --region_id=$region --region_name=local"
ravix configure --ak="$ak" --sk="$sk" --endpoint="$endpoint" --region_id="$region" --region_name=local
echo

step project createProject --project_name=web-shop "--description=Front end of the shop"
project=$(member projectCode)
step logUnit createLogUnit --project_code="$project" --unit_name=nginx-access --ttlDays=30 \
  "--description=nginx access log"
unit=$(member unitCode)
step logUnit createIndex --project_code="$project" --unit_code="$unit" \
  --fieldName=status,path,latency_ms --dataType=double,text,double
step project createProject --project_name=payments
step project listProject
step project pageProject --page_num=1 --page_size=1
step logUnit pageLogUnit --project_code="$project" --page_num=1 --page_size=10
step project renameProject --project_code="$project" --alias_name=shop
step logUnit renameLogUnit --unit_code="$unit" --alias_name=access
step logUnit getIndex --project_code="$project" --unit_code="$unit"
step project createProject --project_name=web-shop
step instance orderLogInstance
step instance getInstanceStatus

# Seed the unit: 300 access-log records, one every 12 seconds from 2024-05-01T10:00:00Z; every
# twentieth is a 504 whose message says "upstream timeout". ravix-local loads such a file at start.
from=1714557600
to=$((from + 3600))
awk -v from="$from" 'BEGIN {
  split("/api/users /api/orders /api/cart /health /login", paths, " ")
  for (i = 0; i < 300; i++) {
    status = i % 20 == 7 ? 504 : (i % 9 == 4 ? 404 : 200)
    note = status == 504 ? " upstream timeout" : ""
    path = paths[int(i / 7) % 5 + 1]
    printf "{\"time\":%d,\"method\":\"GET\",\"path\":\"%s\",\"status\":%d,\"latency_ms\":%d,\"msg\":\"GET %s %d%s\"}\n",
      from + 12 * i, path, status, (i * 37) % 900 + 5, path, status, note
  }
}' >"$work/access.ndjson"
port=${endpoint##*:}
stop_server
echo "# restarting ravix-local on port $port to load $(wc -l <"$work/access.ndjson") records into $unit:"
echo "\$ ravix-local --listen 127.0.0.1:$port --db tour.db --key ... --tls-self-signed --load $unit=access.ndjson"
start_server --listen "127.0.0.1:$port" --load "$unit=$work/access.ndjson"
sed 's/^/  /' "$work/server.out"
echo

# Search: server errors or timeouts, newest first, two a page; the cursor fetches the next page.
step log getLogs --project_code="$project" --unit_code="$unit" --start_time="$from" --end_time="$to" \
  "--query=status>=500 OR timeout" --reverse --limit=2
cursor=$(member cursor)
step log getLogs --project_code="$project" --unit_code="$unit" --start_time="$from" --end_time="$to" \
  "--query=status>=500 OR timeout" --reverse --limit=2 --cursor="$cursor"
# Indexed fields by prefix and value, full text, AND, OR, NOT and parentheses; then a query with a
# mistake, refused with its position.
step log getLogs --project_code="$project" --unit_code="$unit" --start_time="$from" --end_time="$to" \
  "--query=path:/api* AND NOT (status:200 OR timeout)" --limit=2
step log getLogs --project_code="$project" --unit_code="$unit" --start_time="$from" --end_time="$to" \
  "--query=path:/api* AND NOT (status:200 OR" --limit=2

# Export the slow requests as CSV, wait for the task, and fetch the file through its signed link.
step dataDownload create --unit_code="$unit" --from="$from" --to="$to" "--query=latency_ms>=850" \
  --format=csv --log_num=100
task=$(member taskCode)
for _ in $(seq 100); do
  ravix dataDownload query --task_code="$task" --config=local | grep -q '"status":"finished"' && break
  sleep 0.1
done
step dataDownload query --task_code="$task"
step dataDownload getSignUrl --task_code="$task"
url=$(member url)
echo "\$ curl -s --cacert \"\$SSL_CERT_FILE\" '$url' | head -5"
curl -s --cacert "$ca" "$url" | head -5
echo
step dataDownload list --unit_code="$unit"
step dataDownload delete --task_code="$task"
echo "\$ curl -s --cacert \"\$SSL_CERT_FILE\" '$url'"
curl -s --cacert "$ca" "$url"
echo
echo

# The same records in a browser: ravix-local's console. In a terminal the tour waits, so that they
# can be looked at, and shows the throwaway key to sign in with.
echo "# ravix-local's console: $endpoint/console/"
if [ -t 0 ] && [ -t 1 ]; then
  echo "# sign in with access key id $ak, secret key $sk, region $region (the browser must trust the CA"
  echo "# $ca, or be told to go on); press Enter to stop ravix-local"
  read -r _
else
  echo "# (run the tour in a terminal to keep ravix-local up and be shown the key to sign in with)"
fi
stop_server
echo "# ravix-local stopped"
