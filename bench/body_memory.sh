#!/usr/bin/env bash
# Peak memory of ravix-local while many large request bodies arrive at once. For each ravix-local
# binary given (say an old and a new Release build, measured in one run), starts it on a fresh
# database with --max-body-bytes MIB MiB and the default 256 MiB budget of bodies in flight, sends
# CLIENTS signed putLogs bodies of MIB MiB at once (ravix_local_body_bench: Content-Length, a unit
# indexed as the bench's), and prints the server's resident memory before the load (its base),
# its peak (VmHWM), both in MiB, the peak less the base over the budget, and how the bodies were
# answered. With ROUNDS, the clients come that many times, one round after the other.
# Usage: bench/body_memory.sh BODY_BENCH RAVIX_LOCAL...
#   (env CLIENTS, default 16; MIB, default 64; ROUNDS, default 1; FRAMING: length, chunked or gzip)
set -euo pipefail

bench=${1:?usage: body_memory.sh BODY_BENCH RAVIX_LOCAL...}
shift
clients=${CLIENTS:-16}
mib=${MIB:-64}
rounds=${ROUNDS:-1}
budget_mib=256
work=$(mktemp -d)
pid=
trap '[ -z "$pid" ] || kill $pid 2>/dev/null; rm -rf "$work"' EXIT

kib() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$2/status"; }

for server in "$@"; do
    rm -rf "$work"/db*
    "$server" --listen 127.0.0.1:0 --db "$work/db" --key bodyAK:bodySK:r1 --quiet \
        --max-body-bytes $((mib * 1024 * 1024)) >"$work/out" 2>"$work/err" &
    pid=$!
    for _ in $(seq 600); do grep -q '^listening on' "$work/out" && break; sleep 0.1; done
    port=$(sed -n 's/^listening on http:\/\/127.0.0.1:\([0-9]*\)$/\1/p' "$work/out")
    [ -n "$port" ] || { echo "$server did not start:" >&2; cat "$work/err" >&2; exit 1; }
    base=$(kib VmRSS $pid)
    answered=$(for _ in $(seq "$rounds"); do "$bench" "$port" bodyAK bodySK r1 "$clients" "$mib"; done)
    peak=$(kib VmHWM $pid)
    kill -TERM $pid
    wait $pid || true
    pid=
    awk -v s="$server" -v b="$base" -v p="$peak" -v g="$budget_mib" -v a="$answered" 'BEGIN {
        printf "%s\n  base %.0f MiB, peak %.0f MiB, (peak - base) / budget %.2f\n  %s\n",
               s, b / 1024, p / 1024, (p - b) / 1024 / g, a }'
done
