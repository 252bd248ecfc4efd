#!/usr/bin/env bash
# Runs the main job: pravine beside the payment-server simulator kalvex-sim
# and the Ingenico RBA terminal simulator (kdsim --protocol rba) on a
# pseudo-terminal, all in the foreground with their logs; Ctrl-C stops them.
#
# Installs what is missing and builds the release preset as scripts/test.sh
# does (only the programs needed; fast when already built). On first run it
# writes into the user configuration directory ($XDG_CONFIG_HOME, else
# ~/.config): Pravine/pravine.ini pointing at the payment-server simulator,
# whose certificate is trusted through its CA directory (kalvex-sim/ca), and
# kdsim/rba-terminal.json, the terminal's scenario: an iSC250 set up by a
# POS before, with a Visa chip card in front of it for every sale. Existing
# files are used as they are. The terminal is opened through the link
# kdsim/rba-tty (p_device=SER:<that path>, p_devicetype=ingenico_rba).
#
#   scripts/run.sh [--terminal DEVICE [--type TYPE]]
#
#   --terminal DEVICE  a real terminal instead of the simulator (none is
#                      started), as p_device names it: SER:/dev/ttyUSB0,
#                      IP:192.168.1.20:12000, HID:...; a bare path means SER:
#   --type TYPE        its p_devicetype (default ingenico_rba)
#
#   PRAVINE_PORT=N     port of pravine in a new configuration (default 8123)
#   KALVEX_SIM_PORT=N  port of the payment-server simulator (default 19443)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

terminal="" ttype=ingenico_rba
while [ $# -gt 0 ]; do
  case $1 in
    --terminal) [ $# -ge 2 ] || { echo "run.sh: --terminal needs a device" >&2; exit 1; }; terminal=$2; shift 2 ;;
    --type) [ $# -ge 2 ] || { echo "run.sh: --type needs a device type" >&2; exit 1; }; ttype=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 1 ;;
  esac
done
case $terminal in
  /*) terminal=SER:$terminal ;;
esac

./scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target pravine kalvex-sim kvx kdsim-cli >/dev/null

bin=$root/build/release
conf=${XDG_CONFIG_HOME:-$HOME/.config}
pdir=$conf/Pravine
simdir=$conf/kalvex-sim
kdir=$conf/kdsim
ini=$pdir/pravine.ini
scenario=$kdir/rba-terminal.json
sim_port=${KALVEX_SIM_PORT:-19443}
mkdir -p "$pdir" "$simdir"
if [ ! -e "$ini" ]; then
  cat > "$ini" <<INI
[pravine]
port=${PRAVINE_PORT:-8123}

[kalvex]
host=localhost
port=$sim_port
ssl_cadir=$simdir/ca
ssl_cert_validate=full
INI
  echo "wrote $ini"
fi
if [ -z "$terminal" ] && [ ! -e "$scenario" ]; then
  mkdir -p "$kdir"
  # The unit has the forms and the contactless file a POS put on it before,
  # so an open finds them; the first sale loads its EMV configuration (and
  # the terminal reboots). The card is inserted for every sale, approved
  # when the payment server approves, and leaves the reader after it.
  cat > "$scenario" <<'JSON'
{
  "comment": "An iSC250 with a Visa chip card; see tools/kdsim/README.md for the keys.",
  "unit": {"manufacturer": "INGENICO", "model": "iSC250", "serial": "80012345", "app_version": "2100",
           "kernel": "526", "stored_serial": "80012345"},
  "settings": {"kernel_delay_ms": 20, "removal_delay_ms": 300, "reboot_drop_ms": 100, "reboot_down_ms": 500},
  "config": {"91.1": "0", "14.3": "KV1A2B3C4D"},
  "files": [
    {"name": "PVCSEL.K3Z", "text": "<Form x=0 y=0/>"},
    {"name": "PVASEL.K3Z", "text": "<Form x=0 y=0/>"},
    {"name": "PVCCOD.K3Z", "text": "<Form x=0 y=0/>"},
    {"name": "PVAD.K3Z", "text": "<Form x=0 y=0/>"},
    {"name": "PVAD.PNG", "hex": "89504E470D0A1A0A"},
    {"name": "EMVCLESS.XML", "text": "<tlvtree ver=\"1.0\"/>", "crc": "698BA27C"}
  ],
  "cards": [
    {"kind": "chip", "pan": "4761739001010010", "expiry": "2812", "name": "CARDHOLDER/VISA",
     "emv": {"aid": "A0000000031010", "label": "VISA CREDIT", "decision": "online", "card_decision": "host",
             "cvm": "none"}}
  ]
}
JSON
  echo "wrote $scenario"
fi
# The ports as the configuration has them.
ini_value() {
  awk -F= -v sect="[$1]" -v key="$2" '
    /^[[:space:]]*\[/ { s = $0; gsub(/[[:space:]]/, "", s); next }
    s == sect { k = $1; gsub(/[[:space:]]/, "", k); if (k == key) { v = $2; gsub(/^[[:space:]]+|[[:space:]]+$/, "", v); print v } }
  ' "$ini" | tail -n 1
}
port=$(ini_value pravine port)
port=${port:-8123}
sim_port=$(ini_value kalvex port)
sim_port=${sim_port:-19443}

logs=$(mktemp -d)
pv_pid="" others=()
# How long pravine is given to finish the transactions in flight: a payment
# waiting for the payment server may take its whole guard time (75 s, and
# 20 s more while the link comes up) before its answer or its time-out.
drain_s=100
# pv_alive: pravine runs (not a zombie waiting to be reaped).
pv_alive() {
  [ "$(cut -d' ' -f3 "/proc/$pv_pid/stat" 2>/dev/null)" != Z ] && kill -0 "$pv_pid" 2>/dev/null
}
# pv_wait TENTHS: waits until pravine has ended, or the time is up.
pv_wait() {
  for _ in $(seq "$1"); do pv_alive || return 0; sleep 0.1; done
  ! pv_alive
}
# A second Ctrl-C while pravine drains: its second signal, which makes it
# write every transaction in flight to its log and end at once.
hurry() {
  echo "run.sh: ending pravine at once (its log lists what was in flight)" >&2
  kill -TERM "$pv_pid" 2>/dev/null || true
}
stop() {
  trap - INT TERM EXIT
  # pravine first, so that it finishes its transactions and closes the
  # terminal and its payment-server link in order; then the simulators.
  if [ -n "$pv_pid" ]; then
    trap hurry INT TERM
    kill -TERM "$pv_pid" 2>/dev/null || true
    echo "run.sh: stopping pravine: it finishes the transactions in flight first, waited for up to" \
      "$drain_s s (the payment server's guard time); Ctrl-C again ends it at once" >&2
    if ! pv_wait $((drain_s * 10)); then
      echo "run.sh: pravine did not finish in $drain_s s: ending it at once" >&2
      hurry
      pv_wait 50 || kill -KILL "$pv_pid" 2>/dev/null || true
    fi
    trap - INT TERM
    wait "$pv_pid" 2>/dev/null || true
  fi
  for p in "${others[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$logs"
}
trap stop INT TERM EXIT
# await PID PATTERN FILE NAME: waits (up to 60 s) until the program's
# output shows the line that says it is up; stops when it ended instead.
await() {
  for _ in $(seq 600); do
    grep -q "$2" "$3" 2>/dev/null && return 0
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "$2" "$3" 2>/dev/null || { echo "$4 did not start" >&2; exit 2; }
}

# Each program runs in a session of its own, so that a Ctrl-C reaches only
# this script, which stops them in order (pravine takes a second signal as
# "stop at once"); the log filters ignore it, so the last lines still show.
setsid "$bin/tools/kalvex-sim/kalvex-sim" --listen "127.0.0.1:$sim_port" --cert-dir "$simdir" \
  --record "$simdir/record.jsonl" > >(trap '' INT; tee "$logs/sim.out" | sed -u 's/^/[kalvex-sim] /') \
  2> >(trap '' INT; sed -u 's/^/[kalvex-sim] /' >&2) &
others+=($!)
if [ -z "$terminal" ]; then
  # The terminal's first line names its pseudo-terminal; --quiet keeps its
  # message trace in the record file only; the files pravine uploads to
  # the terminal land in kdsim/files.
  mkdir -p "$kdir/files"
  setsid "$bin/tools/kdsim/kdsim" --protocol rba --scenario "$scenario" --record "$kdir/record.jsonl" \
    --save-dir "$kdir/files" pty --link "$kdir/rba-tty" --quiet \
    > >(trap '' INT; tee "$logs/kdsim.out" | sed -u 's/^/[kdsim] /') 2> >(trap '' INT; sed -u 's/^/[kdsim] /' >&2) &
  others+=($!)
  terminal=SER:$kdir/rba-tty ttype=ingenico_rba
  await "${others[1]}" '^pty ' "$logs/kdsim.out" "the terminal simulator"
fi
await "${others[0]}" '^cert ' "$logs/sim.out" "the payment-server simulator"

# The entry dialog needs a display; without one it runs off screen.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
fi
# Qt's off-screen platform warns each time the dialog comes to the front.
setsid "$bin/server/pravine" -c "$ini" -s 2> >(trap '' INT; tee "$logs/pravine.log" |
  sed -u '/^This plugin does not support raise()$/d; s/^/[pravine] /' >&2) &
pv_pid=$!
await "$pv_pid" ') running' "$logs/pravine.log" pravine

cat <<TXT

pravine listens on port $port (TLS), the payment-server simulator on $sim_port.
Send a first request in the XML framing with curl:

  curl --cacert $pdir/server.cert --data-binary '<KalvexTrans><Trans identifier="1"><p_action>version</p_action></Trans></KalvexTrans>' https://localhost:$port/

or in the key=value framing with kvx:

  $bin/tools/kvx/kvx --cafile $pdir/server.cert --verify full localhost:$port p_action=ping

and one that reaches the payment server, its batch totals through pravine:

  $bin/tools/kvx/kvx --cafile $pdir/server.cert localhost:$port p_action=passthrough action=admin admin=bt username=acme:clerk password=pw

The terminal is p_device=$terminal p_devicetype=$ttype. A sale on it:

  curl --cacert $pdir/server.cert --data-binary "<KalvexTrans><Trans identifier='2'><p_action>txnrequest</p_action><action>sale</action><amount>10.00</amount><username>acme:clerk</username><password>pw</password><p_device>$terminal</p_device><p_devicetype>$ttype</p_devicetype></Trans></KalvexTrans>" https://localhost:$port/

  $bin/tools/kvx/kvx --cafile $pdir/server.cert localhost:$port p_action=txnrequest action=sale amount=10.00 username=acme:clerk password=pw p_device=$terminal p_devicetype=$ttype

The test client against this pravine (it needs a display):

  $bin/tester/pravinetester -l localhost:$port -u acme:clerk -p pw -c Serial -a ${terminal#SER:} -t $ttype -d $logs

Ctrl-C stops them all: pravine first, once its transactions in flight have
ended (up to $drain_s s); a second Ctrl-C ends it at once.
TXT
wait "$pv_pid"
