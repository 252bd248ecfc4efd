#!/usr/bin/env bash
# Load benchmark of pravine over TLS on loopback, run by hand (never by CI):
#   - ping requests per second and p99 latency with 1, 64 and 1,000
#     concurrent connections, in the STX framing (bench/server/pravine_load)
#     and in the XML framing (wrk);
#   - the same XML load against nginx serving a fixed TLS response;
#   - new full TLS handshakes per CPU-second of pravine and of openssl
#     s_server with the same key, and `openssl speed rsa2048`;
#   - 1,000 idle TLS connections held, and pravine's resident memory idle
#     and while holding them;
#   - peers that send without end and read none of their answers: stray
#     bytes (one, then twenty, each of up to 512 MiB), pipelined pings (one,
#     then twenty, each of up to 30 MiB), and twenty that each send one
#     request that never ends (an HTTP chunked body, an STX frame, each up
#     to 15 MiB): what they got sent before pravine stopped taking it (and
#     how many pravine closed), pravine's resident memory at its height,
#     while it holds them and after they closed;
#   - the latency of one ping at a time (median, worst) on a connection of
#     its own while twenty peers flood with stray bytes, then with
#     pipelined pings, reading their answers as fast as they come; and
#     while one peer, then ten, send large requests one after the other
#     (many keys, many XML elements, one large value, many XML nodes that
#     are no element; up to the 16 MiB cap).
# Installs wrk and nginx-light when missing. Figures go to standard output;
# copy them into bench/README.md with the machine.
#
#   SECONDS_PER_RUN=N   length of each load run (default 10)
#   SERVER_CPUS=LIST    run pravine, nginx and openssl s_server under
#                       `taskset -c LIST` (default: not pinned)
#   CLIENT_CPUS=LIST    run pravine_load and wrk under `taskset -c LIST`
#                       (default: not pinned)
#   CONNECTIONS="..."   connection counts of the ping runs (default "1 64 1000")
#   PRAVINE=PATH        the pravine program to measure (default the release
#                       build's; the tree is then not built)
#   PING_ONLY=1         only the STX ping runs and nginx's keep-alive runs
#                       (no XML, handshake or idle runs)
#   FLOOD_ONLY=1        only the flooding peers (nothing installed)
#   CHECK=1             with FLOOD_ONLY: exit 1 unless pravine's memory
#                       stays within its bound of where it was while the
#                       peers flood, at its height (stray bytes: 32 MiB for
#                       one, 64 MiB for twenty; pings: 8 MiB for one, 32 MiB
#                       for twenty, and none closed; requests that never
#                       end: 96 MiB), and is back within 8 MiB once they
#                       have closed (16 MiB after the requests that never
#                       end; the time it takes is printed) (the release
#                       check of CTest)
#   FAIR_SECONDS=N      length of each latency run beside flooding peers
#                       (default 5; 0: no latency runs)
#   LARGE_SECONDS=N     length of each latency run beside peers sending
#                       large requests (default 20: ten peers sending 16 MiB
#                       each take several seconds for their first ones)
#   LARGE_ONLY=1        only the latency runs beside large requests
#   PRAVINE_LOAD=PATH   the load client (default the release build's)
# Each ping run also prints the server's CPU time during the run, requests
# per server CPU-second, and the client's CPU time (a client near 100 % of
# its cores limits the figure, not the server).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
dur=${SECONDS_PER_RUN:-10}
conns=${CONNECTIONS:-1 64 1000}
srv=(); [ -n "${SERVER_CPUS:-}" ] && srv=(taskset -c "$SERVER_CPUS")
cli=(); [ -n "${CLIENT_CPUS:-}" ] && cli=(taskset -c "$CLIENT_CPUS")

need=()
if [ -z "${FLOOD_ONLY:-}${LARGE_ONLY:-}" ]; then
  command -v wrk >/dev/null || need+=(wrk)
  command -v nginx >/dev/null || need+=(nginx-light)
fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
if [ -z "${PRAVINE:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target pravine pravine_load >/dev/null
fi
pravine=${PRAVINE:-$root/build/release/server/pravine}
load=${PRAVINE_LOAD:-$root/build/release/bench/server/pravine_load}

t=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$t"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# The highest resident memory since peak_reset (the kernel's high-water mark).
peak_kb() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
peak_reset() { echo 5 > "/proc/$1/clear_refs"; }
hz=$(getconf CLK_TCK)

port=$(free_port)
mkdir -p "$t/cfg" "$t/run"
printf '[pravine]\nport=%s\n[kalvex]\nhost=127.0.0.1\nport=19443\n' "$port" > "$t/pravine.ini"
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} XDG_CONFIG_HOME=$t/cfg XDG_RUNTIME_DIR=$t/run "${srv[@]}" "$pravine" -c "$t/pravine.ini" -s 2> "$t/pravine.log" &
ppid=$!; pids+=($ppid)
for _ in $(seq 300); do grep -q ') running' "$t/pravine.log" && break; sleep 0.1; done
key=$t/cfg/Pravine/server.key cert=$t/cfg/Pravine/server.cert

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -r)"
echo "pravine idle RSS: $(rss_kb $ppid) kB"
echo "server CPUs: ${SERVER_CPUS:-not pinned}; client CPUs: ${CLIENT_CPUS:-not pinned}"

# Runs a client command; prints its output, the server's CPU time during it,
# requests per server CPU-second (from the "rps N" in the output) and the
# client's CPU time.
per_cpu() {
  local pid=$1; shift
  local c0; c0=$(cpu_ticks "$pid")
  local out; out=$( { TIMEFORMAT='%U %S'; time "$@" > "$t/client.out" 2>&1; } 2>&1 )
  local c1; c1=$(cpu_ticks "$pid")
  local ms=$(( (c1 - c0) * 1000 / hz ))
  local line; line=$(cat "$t/client.out")
  local rps; rps=$(echo "$line" | awk '{for (i = 1; i < NF; i++) if ($i == "rps") print $(i + 1)}')
  local per; per=$(awk -v r="${rps:-0}" -v ms="$ms" -v d="$dur" 'BEGIN {printf "%.0f", (ms > 0 ? r * d * 1000 / ms : 0)}')
  echo "$line | server CPU ${ms} ms, rps per server CPU-second $per | client CPU $(echo "$out" | awk '{printf "%.2f s", $1 + $2}')"
}

# Peers that send without end and read nothing: each flood runs until
# pravine takes no more of any peer, then pravine's memory is read at its
# height, while it holds them and once they have closed (pravine gives
# freed memory back a second after the last such peer went: the time it
# took is printed, and a minute is the most it is waited for). Its
# arguments: the kind of flood, the peers, the MiB each sends at most, the
# bound at the height (MiB), the bound after they closed (MiB), and "none"
# when pravine must close none of them.
flood() {
  local kind=$1 peers=$2 mib=$3 bound_mib=$4 after_mib=$5 none=${6:-}
  local before; before=$(rss_kb $ppid)
  peak_reset $ppid
  coproc FLOOD { "${cli[@]}" "$load" flood 127.0.0.1 "$port" "$peers" "$mib" "$kind"; }
  local line; read -r line <&"${FLOOD[0]}"
  local held; held=$(rss_kb $ppid)
  local peak; peak=$(peak_kb $ppid)
  echo close >&"${FLOOD[1]}"
  read -r _ <&"${FLOOD[0]}"
  wait "$FLOOD_PID" || true
  local after=$held closed_at; closed_at=$(date +%s%N)
  for _ in $(seq 600); do
    after=$(rss_kb $ppid)
    [ "$after" -le $(( before + after_mib * 1024 )) ] && break
    sleep 0.1
  done
  local took=$(( ($(date +%s%N) - closed_at) / 100000000 ))
  local closed=${line##* closed }
  line=${line#held sent_mib }
  echo "$kind: peers $peers of up to $mib MiB: sent MiB (least, most, all) ${line% closed *}, closed by pravine $closed | pravine RSS before $before kB, at its height $peak kB (+$(( (peak - before) / 1024 )) MB), holding them $held kB (+$(( (held - before) / 1024 )) MB), after they closed $after kB (+$(( (after - before) / 1024 )) MB, within $after_mib MiB after $(( took / 10 )).$(( took % 10 )) s)"
  if [ -n "${CHECK:-}" ] && { [ "$peak" -gt $(( before + bound_mib * 1024 )) ] || [ "$after" -gt $(( before + after_mib * 1024 )) ] ||
                              { [ -n "$none" ] && [ "$closed" != 0 ]; }; }; then
    echo "FAILED: more than +$bound_mib MiB at the height, not back within $after_mib MiB after they closed${none:+, or some closed}" >&2
    exit 1
  fi
}
# One ping at a time on a connection of its own while peers flood, reading
# their answers: its median and worst latency (a figure, not a check).
fair() {
  local kind=$1 peers=$2 secs=${3:-${FAIR_SECONDS:-5}}
  local line; line=$("${cli[@]}" "$load" fair 127.0.0.1 "$port" "$peers" "$secs" "$kind")
  local worst; worst=$(echo "$line" | awk '{for (i = 1; i < NF; i++) if ($i == "worst_us") print $(i + 1)}')
  local median; median=$(echo "$line" | awk '{for (i = 1; i < NF; i++) if ($i == "median_us") print $(i + 1)}')
  echo "$kind: $peers peers flooding, a ping at a time beside them: ${line#probe } | median $(( median / 1000 )) ms, worst $(( worst / 1000 )) ms"
}
# One ping at a time beside peers that send large requests, each the next
# once its answer came. The large values come first: a build that took a
# request's many keys leaves hundreds of MB free in its heap, where large
# values then find pages already touched, which a fresh pravine's do not.
large() {
  echo "== a ping beside peers sending large requests, one at a time each"
  for kind in stxvalue xmlvalue stxkeys4 stxkeys xmlelements xmlpis xmlcomments xmlcdata xmlattributes; do
    fair "$kind" 1 "${LARGE_SECONDS:-20}"
  done
  fair stxkeys4 10 "${LARGE_SECONDS:-20}"
  fair mixed 10 "${LARGE_SECONDS:-20}"
}
floods() {
  echo "== peers that send without end and read nothing"
  flood stray 1 512 32 8
  flood stray 20 512 64 8
  flood pings 1 30 8 8 none
  flood pings 20 30 32 8 none
  flood chunked 20 15 96 16
  flood frame 20 15 96 16
  [ "${FAIR_SECONDS:-5}" = 0 ] && return
  echo "== a ping beside peers that flood"
  fair stray 20
  fair pings 20
  large
}
if [ -n "${LARGE_ONLY:-}" ]; then
  large
  exit 0
fi
if [ -n "${FLOOD_ONLY:-}" ]; then
  floods
  exit 0
fi

echo "== STX ping over TLS (persistent connections; pravine_load, 4 client threads)"
for c in $conns; do
  echo "connections $c: $(per_cpu "$ppid" "${cli[@]}" "$load" load 127.0.0.1 "$port" "$c" "$dur" 4)"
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
"${srv[@]}" nginx -c "$t/nginx/nginx.conf" -p "$t/nginx" &
pids+=($!)
sleep 1
# The worker process (the master only forks it and waits).
npid=$(pgrep -P "$(cat "$t/nginx/nginx.pid")" | head -1)
wrk_run() { "${cli[@]}" wrk -t"$(( $1 < 4 ? $1 : 4 ))" -c"$1" -d"${dur}s" --latency -s "$t/post.lua" "$2" 2>&1 | awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} END {print "rps " r " p99 " p}'; }
wrk_line() { wrk_run "$@"; }
if [ -z "${PING_ONLY:-}" ]; then
echo "== XML ping over TLS with wrk (pravine answers HTTP/1.0, so wrk reconnects, resuming the TLS session)"
for c in $conns; do
  echo "connections $c: pravine $(wrk_line "$c" "https://127.0.0.1:$port/") | nginx $(wrk_line "$c" "https://127.0.0.1:$nport/")"
done
fi

echo "== nginx on persistent connections (HTTP/1.1 keep-alive), to set beside pravine's STX figures above"
for c in $conns; do
  echo "connections $c: nginx $(per_cpu "$npid" wrk_run "$c" "https://127.0.0.1:$kport/")"
done
[ -n "${PING_ONLY:-}" ] && exit 0

echo "== new full TLS handshakes per CPU-second of the server"
hs_run() {
  local pid=$1 p=$2
  local c0; c0=$(cpu_ticks "$pid")
  local out; out=$("${cli[@]}" $load handshakes 127.0.0.1 "$p" 16 "$dur" 4)
  local c1; c1=$(cpu_ticks "$pid")
  local n; n=$(echo "$out" | awk '{print $2}')
  echo "$out, server CPU $(( (c1 - c0) * 1000 / hz )) ms, per CPU-second $(( n * hz / ( (c1 - c0) > 0 ? (c1 - c0) : 1 ) ))"
}
echo "pravine: $(hs_run $ppid "$port")"
sport=$(free_port)
"${srv[@]}" openssl s_server -quiet -key "$key" -cert "$cert" -accept "$sport" -naccept 100000000 > /dev/null 2>&1 < /dev/null &
spid=$!; pids+=($spid)
sleep 1
echo "openssl s_server: $(hs_run $spid "$sport")"
echo "openssl speed rsa2048 (one core): $(openssl speed -seconds 3 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {print $6 " sign/s, " $7 " verify/s"}')"

echo "== 1,000 idle TLS connections"
"${cli[@]}" $load idle 127.0.0.1 "$port" 1000 5 4 &
lpid=$!
for _ in $(seq 600); do [ "$(ls /proc/$ppid/fd | wc -l)" -ge 1000 ] && break; sleep 0.1; done
sleep 2
echo "pravine RSS holding them: $(rss_kb $ppid) kB"
wait $lpid
echo "pravine RSS after: $(rss_kb $ppid) kB"

floods
