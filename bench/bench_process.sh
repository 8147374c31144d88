#!/usr/bin/env bash
# Times whole ravix processes sending one signed GET to a local server, beside curl sending the
# same request, and measures ravix's peak memory for a 200 MB reply. Builds nothing.
#
# Usage: bench/bench_process.sh [RAVIX] [RUNS]
#   RAVIX  a built ravix, best a Release build (default: build/ravix)
#   RUNS   requests per client (default: 200)
# Needs python3 (the local server), curl and /usr/bin/time; uses hyperfine when installed.
set -euo pipefail

ravix=$(realpath "${1:-build/ravix}")
runs=${2:-200}
big_mb=200
[ -x "$ravix" ] || { echo "no ravix at $ravix (build it first: cmake --build build)" >&2; exit 1; }

work=$(mktemp -d /tmp/ravix-bench-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A minimal local server: every request gets the content of $reply_file in one write, then the
# connection closes. (python's http.server spends ~10 ms per request, which would hide the
# clients' own cost.)
reply_file=$work/reply
mkdir -p "$work/run"
printf '{"code":0,"data":42}' >"$reply_file"
cat >"$work/server.py" <<'PY'
import socket, sys, threading
reply_file = sys.argv[1]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)
def serve(conn):
    with conn:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(65536)
            if not chunk:
                return
            head += chunk
        with open(reply_file, "rb") as f:
            body = f.read()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body) + body)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
coproc SERVER { exec python3 "$work/server.py" "$reply_file"; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
endpoint=http://127.0.0.1:$port

ravix_cmd=("$ravix" project countProject --ak x --sk y --endpoint "$endpoint" --region_id r)
# The same request as ravix sends; the signature is a fixed text of the right shape.
curl_cmd=(curl -s -o /dev/null --http1.1 --compressed
  -H "User-Agent: ravix-sdk/bench" -H "Content-Type: application/json" -H "Accept:"
  -H "Varno-Qel-Request-Id: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
  -H "Qel-Authorization: x Headers=varno-qel-request-id;qel-date Signature=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
  -H "Qel-Date: 20240101T000000Z" -H "Regionid: r"
  "$endpoint/v1/project/count")

cd "$work/run"
reply=$("${ravix_cmd[@]}" 2>&1) || true
case $reply in
  *'"data":42'*) ;;
  *) echo "ravix did not get the reply; it printed:" >&2; echo "$reply" >&2; exit 1 ;;
esac

# Mean wall time of one run in microseconds, over $runs runs of the command.
mean_us() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

echo "== $runs requests each to $endpoint/v1/project/count"
if command -v hyperfine >/dev/null; then
  hyperfine --warmup 5 --runs "$runs" "$(printf '%q ' "${ravix_cmd[@]}")" "$(printf '%q ' "${curl_cmd[@]}")"
fi
"${ravix_cmd[@]}" >/dev/null 2>&1; "${curl_cmd[@]}" >/dev/null 2>&1  # warm caches
ravix_us=$(mean_us "${ravix_cmd[@]}")
curl_us=$(mean_us "${curl_cmd[@]}")
echo "ravix: ${ravix_us} us per request (whole process)"
echo "curl:  ${curl_us} us per request (whole process)"
awk -v r="$ravix_us" -v c="$curl_us" 'BEGIN { printf "ratio ravix/curl: %.2f\n", r / c }'

echo "== peak memory for a ${big_mb} MB reply"
head -c $((big_mb * 1024 * 1024)) /dev/zero | tr '\0' 'x' >"$reply_file"
rm -f request*.log
# Peak resident memory in kB of one run; the bytes it printed go to $work/printed.
peak_kb() {
  /usr/bin/time -v -o "$work/time.txt" "$@" 2>/dev/null | wc -c >"$work/printed"
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt"
}
ravix_kb=$(peak_kb "${ravix_cmd[@]}")
ravix_printed=$(($(cat "$work/printed") / 1024 / 1024))
curl_kb=$(peak_kb "${curl_cmd[@]}")
echo "ravix peak RSS: $((ravix_kb / 1024)) MB (printed ${ravix_printed} MB; the reply is also logged)"
echo "curl peak RSS:  $((curl_kb / 1024)) MB (streams to /dev/null)"
awk -v k="$ravix_kb" -v m="$big_mb" 'BEGIN { printf "ravix peak / reply size: %.2f\n", k / 1024 / m }'
