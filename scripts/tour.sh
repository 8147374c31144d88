#!/usr/bin/env bash
# The README tour: builds ravix and ravix-local (Release, build/), starts ravix-local on a free
# loopback port with a fresh database and a generated key pair, saves a ravix section for it, runs a
# short session showing each command and its reply, and stops the server.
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

"$build/src/local/ravix-local" --listen 127.0.0.1:0 --db "$work/tour.db" \
  --key "$ak:$sk:$region" --quiet >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
endpoint=
for _ in $(seq 100); do
  endpoint=$(sed -n 's/^listening on //p' "$work/server.out")
  [ -n "$endpoint" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
  sleep 0.1
done
[ -n "$endpoint" ] || { echo "ravix-local did not start" >&2; exit 1; }
echo "# ravix-local is listening on $endpoint (database $work/tour.db)"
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

kill -TERM "$server_pid"
wait "$server_pid"
server_pid=
echo "# ravix-local stopped"
