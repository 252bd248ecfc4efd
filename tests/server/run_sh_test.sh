#!/usr/bin/env bash
# Runs scripts/run.sh as the README says, in a private configuration
# directory on free ports, sends the curl and kvx examples it prints, and
# checks that Ctrl-C stops pravine and the simulator.
set -euo pipefail
root=$1
t=$(mktemp -d)
runner=""
cleanup() {
  [ -n "$runner" ] && kill -INT -- "-$runner" 2>/dev/null || true
  sleep 0.5
  [ -n "$runner" ] && kill -KILL -- "-$runner" 2>/dev/null || true
  rm -rf "$t"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
export XDG_CONFIG_HOME=$t/cfg HOME=$t PRAVINE_PORT=$(free_port) KALVEX_SIM_PORT=$(free_port)

setsid "$root/scripts/run.sh" > "$t/out" 2>&1 < /dev/null &
runner=$!
for _ in $(seq 1800); do
  grep -q '^Ctrl-C stops both' "$t/out" && break
  kill -0 "$runner" 2>/dev/null || { cat "$t/out"; echo "run.sh ended early"; exit 1; }
  sleep 0.1
done
grep -q '^Ctrl-C stops both' "$t/out" || { cat "$t/out"; echo "no examples printed"; exit 1; }

curl_cmd=$(grep -E '^  curl ' "$t/out")
kvx_cmd=$(grep -E '^  .*/kvx ' "$t/out")
xml=$(bash -c "$curl_cmd -s")
echo "$xml" > "$t/reply.xml"
code=$(xmllint --xpath 'string(/KalvexResp/Resp/p_errorcode)' "$t/reply.xml")
verb=$(xmllint --xpath 'string(/KalvexResp/Resp/verbiage)' "$t/reply.xml")
[ "$code" = SUCCESS ] || { echo "curl example: $xml"; exit 1; }
[ "$verb" = "8.4.1 BUILD 51439 (linux x64)" ] || { echo "curl example: $xml"; exit 1; }
kv=$(bash -c "$kvx_cmd")
echo "$kv" | grep -qx 'verbiage=PONG' || { echo "kvx example: $kv"; exit 1; }
echo "$kv" | grep -qx 'p_errorcode=SUCCESS' || { echo "kvx example: $kv"; exit 1; }
grep -q '^\[kalvex-sim\] port ' "$t/out" || { echo "no simulator output"; exit 1; }

# Ctrl-C stops both.
kill -INT -- "-$runner"
for _ in $(seq 300); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$runner" 2>/dev/null; then echo "run.sh still running after Ctrl-C"; exit 1; fi
if pgrep -f -- "$t/cfg/Pravine/pravine.ini" >/dev/null || pgrep -f -- "--cert-dir $t/cfg/kalvex-sim" >/dev/null; then
  echo "a process was left behind"; exit 1
fi
grep -q 'DEINIT Pravine is exiting' "$t/out" || { cat "$t/out"; echo "pravine did not shut down in order"; exit 1; }
runner=""
echo "1 passed, 0 failed"
