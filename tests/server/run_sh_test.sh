#!/usr/bin/env bash
# Runs scripts/run.sh as the README says, in a private configuration
# directory on free ports, sends the curl and kvx examples it prints (one of
# them through pravine to the simulator), asks the terminal simulator it
# started for its information, and checks that Ctrl-C stops pravine and
# both simulators; then once more with a real terminal named instead, where
# no terminal simulator starts.
set -euo pipefail
root=$1
t=$(mktemp -d)
runner=""
cleanup() {
  [ -n "$runner" ] && kill -INT -- "-$runner" 2>/dev/null || true
  sleep 0.5
  [ -n "$runner" ] && kill -KILL -- "-$runner" 2>/dev/null || true
  # The programs run in sessions of their own: whatever a failed run left.
  pkill -KILL -f -- "$t/cfg/" 2>/dev/null || true
  rm -rf "$t"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
export XDG_CONFIG_HOME=$t/cfg HOME=$t PRAVINE_PORT=$(free_port) KALVEX_SIM_PORT=$(free_port)

# A script started in the background ignores SIGINT, which a Ctrl-C at a
# terminal would deliver; env gives it back.
start_run() {
  setsid env --default-signal=INT "$root/scripts/run.sh" "$@" > "$t/out" 2>&1 < /dev/null &
  runner=$!
  for _ in $(seq 1800); do
    grep -q '^Ctrl-C stops them all' "$t/out" && break
    kill -0 "$runner" 2>/dev/null || { cat "$t/out"; echo "run.sh ended early"; exit 1; }
    sleep 0.1
  done
  grep -q '^Ctrl-C stops them all' "$t/out" || { cat "$t/out"; echo "no examples printed"; exit 1; }
}
# Ctrl-C stops everything, pravine in order.
interrupt_run() {
  kill -INT -- "-$runner"
  for _ in $(seq 300); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$runner" 2>/dev/null; then echo "run.sh still running after Ctrl-C"; exit 1; fi
  for _ in $(seq 50); do
    pgrep -f -- "$t/cfg/" >/dev/null || break
    sleep 0.1
  done
  if pgrep -f -- "$t/cfg/" >/dev/null; then
    pgrep -af -- "$t/cfg/"; echo "a process was left behind"; exit 1
  fi
  grep -q 'DEINIT Pravine is exiting' "$t/out" || { cat "$t/out"; echo "pravine did not shut down in order"; exit 1; }
  runner=""
}

if "$root/scripts/run.sh" --bogus > "$t/usage" 2>&1; then echo "an unknown option was taken"; exit 1; fi
grep -q 'unknown option --bogus' "$t/usage" || { cat "$t/usage"; exit 1; }

start_run
curl_cmd=$(grep -E '^  curl .*version' "$t/out")
kvx_cmd=$(grep -E '^  .*/kvx .*p_action=ping' "$t/out")
pass_cmd=$(grep -E '^  .*/kvx .*p_action=passthrough' "$t/out")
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
csv=$(bash -c "$pass_cmd")
[ "$(echo "$csv" | head -1 | tr -d '\r')" = "batchnum,sub,status,totaltransnum,totaltransamount" ] || { echo "passthrough example: $csv"; exit 1; }


# The terminal simulator runs on the link it names, as an iSC250.
grep -qx "\[kdsim\] pty $t/cfg/kdsim/rba-tty" "$t/out" || { cat "$t/out"; echo "no terminal simulator"; exit 1; }
grep -q "^The terminal is p_device=SER:$t/cfg/kdsim/rba-tty p_devicetype=ingenico_rba\." "$t/out" ||
  { cat "$t/out"; echo "the terminal is not named"; exit 1; }
info=$(bash -c "${kvx_cmd/p_action=ping/p_action=deviceinfo username=acme:clerk password=pw p_device=SER:$t/cfg/kdsim/rba-tty p_devicetype=ingenico_rba}")
echo "$info" | grep -qx 'p_errorcode=SUCCESS' || { echo "deviceinfo: $info"; exit 1; }
echo "$info" | grep -qx 'device_model=iSC250' || { echo "deviceinfo: $info"; exit 1; }
interrupt_run

# A real terminal instead: no simulator of it, and the examples name it.
start_run --terminal /dev/ttyUSB9
grep -q '^\[kdsim\]' "$t/out" && { cat "$t/out"; echo "a terminal simulator started"; exit 1; }
grep -q '^The terminal is p_device=SER:/dev/ttyUSB9 p_devicetype=ingenico_rba\.' "$t/out" ||
  { cat "$t/out"; echo "the terminal is not named"; exit 1; }
grep -q '<p_device>SER:/dev/ttyUSB9</p_device>' "$t/out" || { cat "$t/out"; echo "the sale example does not name it"; exit 1; }
interrupt_run
echo "2 passed, 0 failed"
