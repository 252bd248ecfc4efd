#!/usr/bin/env bash
# Load benchmark of pravine over TLS on loopback, run by hand (never by CI):
#   - ping requests per second and p99 latency with 1, 64 and 1,000
#     concurrent connections, in the STX framing (bench/server/pravine_load)
#     and in the XML framing (wrk);
#   - the same XML load against nginx serving a fixed TLS response;
#   - new full TLS handshakes per CPU-second of pravine and of openssl
#     s_server with the same key, and `openssl speed rsa2048`;
#   - 1,000 idle TLS connections held, and pravine's resident memory idle
#     and while holding them.
# Installs wrk and nginx-light when missing. Figures go to standard output;
# copy them into bench/README.md with the machine.
#
#   SECONDS_PER_RUN=N   length of each load run (default 10)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
dur=${SECONDS_PER_RUN:-10}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
cmake --preset release >/dev/null
cmake --build --preset release --target pravine pravine_load >/dev/null
load=$root/build/release/bench/server/pravine_load

t=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$t"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)

port=$(free_port)
mkdir -p "$t/cfg" "$t/run"
printf '[pravine]\nport=%s\n[kalvex]\nhost=127.0.0.1\nport=19443\n' "$port" > "$t/pravine.ini"
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} XDG_CONFIG_HOME=$t/cfg XDG_RUNTIME_DIR=$t/run "$root/build/release/server/pravine" -c "$t/pravine.ini" -s 2> "$t/pravine.log" &
ppid=$!; pids+=($ppid)
for _ in $(seq 300); do grep -q ') running' "$t/pravine.log" && break; sleep 0.1; done
key=$t/cfg/Pravine/server.key cert=$t/cfg/Pravine/server.cert

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -r)"
echo "pravine idle RSS: $(rss_kb $ppid) kB"

echo "== STX ping over TLS (persistent connections; pravine_load, 4 client threads)"
for c in 1 64 1000; do
  echo "connections $c: $($load load 127.0.0.1 "$port" "$c" "$dur" 4)"
done

cat > "$t/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '<KalvexTrans><Trans identifier="1"><p_action>ping</p_action></Trans></KalvexTrans>'
LUA
# nginx: a fixed answer of the same size, closing after each answer as pravine's HTTP/1.0 answers make
# wrk do, with one worker like pravine's one event-loop thread, and TLS 1.3 as pravine negotiates
# (nginx 1.22 offers only up to TLS 1.2 unless told, whose resumption skips the key exchange).
nport=$(free_port)
kport=$(free_port)
body='<?xml version="1.0" encoding="UTF-8"?><KalvexResp><DataTransferStatus code="SUCCESS"/><Resp identifier="1"><verbiage>PONG</verbiage><p_errorcode>SUCCESS</p_errorcode><code>AUTH</code></Resp></KalvexResp>'
mkdir -p "$t/nginx"
cat > "$t/nginx/nginx.conf" <<NGX
worker_processes 1;
pid $t/nginx/nginx.pid;
error_log $t/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $t/nginx;
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.3;
    keepalive_timeout 0;
    location / { default_type text/plain; return 200 '$body'; }
  }
  server {
    listen 127.0.0.1:$kport ssl;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.3;
    keepalive_requests 100000000;
    location / { default_type text/plain; return 200 '$body'; }
  }
}
NGX
nginx -c "$t/nginx/nginx.conf" -p "$t/nginx" &
pids+=($!)
sleep 1
wrk_line() { wrk -t"$(( $1 < 4 ? $1 : 4 ))" -c"$1" -d"${dur}s" --latency -s "$t/post.lua" "$2" 2>&1 | awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} END {print "rps " r " p99 " p}'; }
echo "== XML ping over TLS with wrk (pravine answers HTTP/1.0, so wrk reconnects, resuming the TLS session)"
for c in 1 64 1000; do
  echo "connections $c: pravine $(wrk_line "$c" "https://127.0.0.1:$port/") | nginx $(wrk_line "$c" "https://127.0.0.1:$nport/")"
done

echo "== nginx on persistent connections (HTTP/1.1 keep-alive), to set beside pravine's STX figures above"
for c in 1 64 1000; do
  echo "connections $c: nginx $(wrk_line "$c" "https://127.0.0.1:$kport/")"
done

echo "== new full TLS handshakes per CPU-second of the server"
hs_run() {
  local pid=$1 p=$2
  local c0; c0=$(cpu_ticks "$pid")
  local out; out=$($load handshakes 127.0.0.1 "$p" 16 "$dur" 4)
  local c1; c1=$(cpu_ticks "$pid")
  local n; n=$(echo "$out" | awk '{print $2}')
  echo "$out, server CPU $(( (c1 - c0) * 1000 / hz )) ms, per CPU-second $(( n * hz / ( (c1 - c0) > 0 ? (c1 - c0) : 1 ) ))"
}
echo "pravine: $(hs_run $ppid "$port")"
sport=$(free_port)
openssl s_server -quiet -key "$key" -cert "$cert" -accept "$sport" -naccept 100000000 > /dev/null 2>&1 < /dev/null &
spid=$!; pids+=($spid)
sleep 1
echo "openssl s_server: $(hs_run $spid "$sport")"
echo "openssl speed rsa2048 (one core): $(openssl speed -seconds 3 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {print $6 " sign/s, " $7 " verify/s"}')"

echo "== 1,000 idle TLS connections"
$load idle 127.0.0.1 "$port" 1000 5 4 &
lpid=$!
for _ in $(seq 600); do [ "$(ls /proc/$ppid/fd | wc -l)" -ge 1000 ] && break; sleep 0.1; done
sleep 2
echo "pravine RSS holding them: $(rss_kb $ppid) kB"
wait $lpid
echo "pravine RSS after: $(rss_kb $ppid) kB"
