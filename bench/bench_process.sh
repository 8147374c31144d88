#!/usr/bin/env bash
# Times whole ravix processes beside curl sending the same requests to a local server (plain
# HTTP; HTTPS with a test CA trusted through SSL_CERT_FILE; HTTPS with a trust store shaped like
# the system's), interleaved in one run, counts the instructions of one run of each, and measures
# peak memory for a small request, for 200 MiB plain and gzip replies, and for a gzip bomb.
# Builds nothing.
#
# Usage: bench/bench_process.sh [RAVIX] [RUNS]
#   RAVIX  a built ravix, best a release build (default: build-release/ravix), configured with
#          -DCMAKE_BUILD_TYPE=Release (the package's dynamic build) or with RAVIX_STATIC_LINK too
#   RUNS   requests per client and row (default: 100); big replies run RUNS/20 times (at least 3)
# Needs python3 (the local server and the timing), openssl, gzip, curl, /usr/bin/time and
# valgrind (the instruction counts; skipped without it).
set -euo pipefail

ravix=$(realpath "${1:-build-release/ravix}")
runs=${2:-100}
big_runs=$((runs / 20 > 3 ? runs / 20 : 3))
big_mib=200
[ -x "$ravix" ] || { echo "no ravix at $ravix (build it first, see the usage above)" >&2; exit 1; }

work=$(mktemp -d /tmp/ravix-bench-XXXXXX)
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/run"

# A minimal local server: every request gets the content of the reply file in one write (with
# "Content-Encoding: gzip" when asked), then the connection closes. python's http.server spends
# ~10 ms per request, which would hide the clients' own cost.
cat >"$work/server.py" <<'PY'
import socket, ssl, sys, threading
reply_file, coding = sys.argv[1], sys.argv[2]
context = None
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)
def serve(conn):
    try:
        if context:
            conn = context.wrap_socket(conn, server_side=True)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(65536)
            if not chunk:
                return
            head += chunk
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        body = head.split(b"\r\n\r\n", 1)[1]
        while len(body) < length:
            body += conn.recv(65536)
        with open(reply_file, "rb") as f:
            data = f.read()
        extra = b"Content-Encoding: gzip\r\n" if coding == "gzip" else b""
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                     + extra + b"Content-Length: %d\r\n\r\n" % len(data) + data)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY

# Runs each command of a list RUNS times, interleaved (each round in a fresh random order), and
# prints the median wall and CPU (user+sys) times and each median's ratio to the first row's.
cat >"$work/measure.py" <<'PY'
import os, random, shlex, statistics, sys, time
runs, path = int(sys.argv[1]), sys.argv[2]
commands = []
for line in open(path):
    label, words = line.rstrip("\n").split("\t", 1)
    commands.append((label, shlex.split(words)))
devnull = os.open(os.devnull, os.O_WRONLY)
def once(argv):
    start = time.perf_counter_ns()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=[
        (os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit(f"{argv[0]} ended with status {status}")
    return (time.perf_counter_ns() - start) / 1e6, (usage.ru_utime + usage.ru_stime) * 1e3
samples = {label: [] for label, _ in commands}
for label, argv in commands:
    once(argv)  # warm the page cache
for _ in range(runs):
    order = commands[:]
    random.shuffle(order)
    for label, argv in order:
        samples[label].append(once(argv))
base = None
print(f"  {'':34} {'wall ms':>9} {'cpu ms':>8} {'wall/1st':>9} {'cpu/1st':>8}")
for label, _ in commands:
    wall = statistics.median(s[0] for s in samples[label])
    cpu = statistics.median(s[1] for s in samples[label])
    base = base or (wall, cpu)
    print(f"  {label:34} {wall:9.2f} {cpu:8.2f} {wall / base[0]:9.2f} {cpu / base[1]:8.2f}")
PY

# start_server NAME REPLY_FILE CODING [CERT KEY]: starts a server; its port goes to $NAME.
start_server() {
  local name=$1
  shift
  python3 "$work/server.py" "$@" >"$work/$name.port" &
  server_pids+=($!)
  for _ in $(seq 100); do [ -s "$work/$name.port" ] && break; sleep 0.05; done
  printf -v "$name" '%s' "$(cat "$work/$name.port")"
}

# A test CA and a server certificate for 127.0.0.1 that it signs; clients trust the CA only
# through SSL_CERT_FILE (curl also gets it as --cacert).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null
export SSL_CERT_FILE=$work/ca.pem

# A trust store shaped like the system's, with the test CA added as update-ca-certificates would:
# the system's bundle plus the CA, and a directory of the system's certificates plus the CA,
# hashed by openssl rehash. curl gets both, as it uses its defaults; ravix gets the directory
# through SSL_CERT_DIR and, SSL_CERT_FILE unset, keeps the system's bundle as its default file.
mkdir -p "$work/system/certs"
cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" >"$work/system/bundle.pem"
cp -L /etc/ssl/certs/*.pem "$work/system/certs/" 2>/dev/null || true
cp "$work/ca.pem" "$work/system/certs/bench-ca.pem"
openssl rehash "$work/system/certs" 2>/dev/null
echo "== trust store shaped like the system's: $(grep -c 'BEGIN CERTIFICATE' "$work/system/bundle.pem") certificates in the bundle"

printf '{"code":0,"data":42}' >"$work/small"
start_server plain_port "$work/small" plain
start_server tls_port "$work/small" plain "$work/server.pem" "$work/server.key"

# The same requests as ravix sends; the signature is a fixed text of the right shape.
curl_base="curl -s -o /dev/null --http1.1 --compressed --cacert $work/ca.pem -H 'User-Agent: ravix-sdk/bench' -H 'Content-Type: application/json' -H 'Accept:' -H 'Varno-Qel-Request-Id: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0' -H 'Qel-Authorization: x Headers=varno-qel-request-id;qel-date Signature=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=' -H 'Qel-Date: 20240101T000000Z' -H 'Regionid: r'"
body='{"projectName":"web"}'
ravix_flags="--ak x --sk y --region_id r"
cd "$work/run"
for endpoint in "http://127.0.0.1:$plain_port" "https://127.0.0.1:$tls_port"; do
  reply=$("$ravix" project createProject --project_name web $ravix_flags --endpoint "$endpoint" 2>&1) || true
  case $reply in
    *'"data":42'*) ;;
    *) echo "ravix did not get the reply from $endpoint; it printed:" >&2; echo "$reply" >&2; exit 1 ;;
  esac
done

curl_system="${curl_base/--cacert $work\/ca.pem/--cacert $work/system/bundle.pem --capath $work/system/certs}"
# with_trust KIND COMMAND...: runs the command with the test CA through SSL_CERT_FILE, or, for
# KIND system, with the system-shaped store.
with_trust() {
  local kind=$1
  shift
  if [ "$kind" = system ]; then
    (unset SSL_CERT_FILE; export SSL_CERT_DIR=$work/system/certs; "$@")
  else
    "$@"
  fi
}
for row in "http $plain_port plain" "https $tls_port plain" "https $tls_port system"; do
  set -- $row
  endpoint=$1://127.0.0.1:$2
  curl_cmd=$curl_base
  [ "$3" = system ] && curl_cmd=$curl_system
  {
    printf 'curl POST\t%s -d %q %s\n' "$curl_cmd" "$body" "$endpoint/v1/project/create"
    printf 'ravix project createProject\t%q project createProject --project_name web %s --endpoint %s\n' \
      "$ravix" "$ravix_flags" "$endpoint"
    printf 'curl GET\t%s %s\n' "$curl_cmd" "$endpoint/v1/project/list?pageNum=1&pageSize=10"
    printf 'ravix project listProject\t%q project listProject %s --endpoint %s\n' \
      "$ravix" "$ravix_flags" "$endpoint"
  } >"$work/commands"
  trust="test CA through SSL_CERT_FILE"
  [ "$3" = system ] && trust="system-shaped trust store"
  [ "$1" = http ] && trust="plain"
  echo "== $runs requests of each, $1 ($trust), interleaved; ratios are to curl POST"
  with_trust "$3" python3 "$work/measure.py" "$runs" "$work/commands"
done
{
  printf '/bin/true\t/bin/true\n'
  printf 'ravix --help\t%q --help\n' "$ravix"
} >"$work/commands"
echo "== start-up alone"
python3 "$work/measure.py" "$runs" "$work/commands"

# User-space instructions of one run, counted by callgrind (steady where wall time is not).
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
if command -v valgrind >/dev/null; then
  echo "== instructions of one run (callgrind), millions; ratio is ravix / curl"
  for row in "http $plain_port plain" "https $tls_port plain" "https $tls_port system"; do
    set -- $row
    endpoint=$1://127.0.0.1:$2
    curl_cmd=$curl_base
    [ "$3" = system ] && curl_cmd=$curl_system
    c=$(with_trust "$3" eval "instructions $curl_cmd -d '$body' $endpoint/v1/project/create")
    r=$(with_trust "$3" instructions "$ravix" project createProject --project_name web $ravix_flags \
      --endpoint "$endpoint")
    awk -v n="$1 $3 createProject" -v c="$c" -v r="$r" \
      'BEGIN { printf "  %-34s curl %8.1f  ravix %8.1f  ratio %.3f\n", n, c / 1e6, r / 1e6, r / c }'
  done
  c=$(instructions /bin/true)
  r=$(instructions "$ravix" --help)
  awk -v c="$c" -v r="$r" \
    'BEGIN { printf "  %-34s true %8.2f  ravix %8.2f  ratio %.2f\n", "--help beside /bin/true", c / 1e6, r / 1e6, r / c }'
fi

# Peak resident memory in kB of one run of the shell command line.
peak_kb() {
  /usr/bin/time -f %M -o "$work/time.txt" sh -c "$1" >/dev/null 2>&1 || true
  cat "$work/time.txt"
}
echo "== peak memory of one small request (kB)"
echo "  curl POST:                 $(peak_kb "$curl_base -d '$body' http://127.0.0.1:$plain_port/v1/project/create")"
echo "  ravix project createProject: $(peak_kb "$ravix project createProject --project_name web $ravix_flags --endpoint http://127.0.0.1:$plain_port")"

# Big replies: ravix prints the reply to a file and writes it to the audit log; curl writes it
# to a file once.
head -c $((big_mib * 1024 * 1024)) /dev/zero | tr '\0' 'x' >"$work/big"
gzip -1 -c "$work/big" >"$work/big.gz"
start_server big_port "$work/big" plain
start_server gz_port "$work/big.gz" gzip
for row in "plain $big_port" "gzip $gz_port"; do
  set -- $row
  endpoint=http://127.0.0.1:$2
  {
    printf 'curl to a file\tsh -c %q\n' "$curl_base -o $work/curl.out $endpoint/v1/project/count"
    printf 'ravix to a file\tsh -c %q\n' "rm -f request*.log; $ravix project countProject $ravix_flags --endpoint $endpoint >$work/ravix.out"
  } >"$work/commands"
  echo "== a $big_mib MiB $1 reply, $big_runs runs of each, interleaved"
  python3 "$work/measure.py" "$big_runs" "$work/commands"
  rm -f request*.log
  kb=$(peak_kb "$ravix project countProject $ravix_flags --endpoint $endpoint >$work/ravix.out")
  printed=$(($(stat -c %s "$work/ravix.out") / 1024 / 1024))
  awk -v k="$kb" -v m="$big_mib" -v p="$printed" \
    'BEGIN { printf "  ravix peak RSS %d MiB, %.2f x the reply (printed %d MiB)\n", k / 1024, k / 1024 / m, p }'
  rm -f "$work/ravix.out" "$work/curl.out" request*.log
done

# A gzip bomb: 2 GiB of zeros packed into about 2 MB. ravix stops at its reply limit.
echo "== a gzip bomb decoding to 2 GiB"
head -c $((2048 * 1024 * 1024)) /dev/zero | gzip -9 >"$work/bomb.gz"
start_server bomb_port "$work/bomb.gz" gzip
bomb_cmd="$ravix project countProject $ravix_flags --endpoint http://127.0.0.1:$bomb_port"
start=$(date +%s%N)
kb=$(peak_kb "$bomb_cmd >$work/bomb.out")
end=$(date +%s%N)
echo "  packed: $(($(stat -c %s "$work/bomb.gz") / 1024)) kB"
echo "  ravix peak RSS: $((kb / 1024)) MiB in $(((end - start) / 1000000)) ms"
echo "  ravix printed: $(tail -c 200 "$work/bomb.out")"
echo "  audit log: $(du -ck request*.log | tail -1 | cut -f1) kB"
