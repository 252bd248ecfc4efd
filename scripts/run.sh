#!/usr/bin/env bash
# Runs the main job: pravine beside the payment-server simulator kalvex-sim
# and a payment device simulator (kdsim), all in the foreground with their
# logs; Ctrl-C stops them.
#
# Installs what is missing and builds the release preset as scripts/test.sh
# does (only the programs needed; fast when already built). On first run it
# writes into the user configuration directory ($XDG_CONFIG_HOME, else
# ~/.config): Pravine/pravine.ini pointing at the payment-server simulator,
# whose certificate is trusted through its CA directory (kalvex-sim/ca), and
# the device's scenario in kdsim/ (below). Existing files are used as they
# are (a scenario an earlier run.sh wrote and nobody edited is brought up to
# date).
#
#   scripts/run.sh [--type TYPE] [--terminal DEVICE]
#
#   --type TYPE        the device type (p_devicetype, default ingenico_rba).
#                      Without --terminal a simulator of that type starts:
#     ingenico_rba         an Ingenico iSC250 on RBA (kdsim/rba-terminal.json,
#                          on the pseudo-terminal kdsim/rba-tty); a Visa chip
#                          card for every sale, the customer confirms amounts,
#                          signs when asked and swipes the card when a card
#                          read asks for a swipe
#     ingenico_tcpx        an Ingenico iPP320 on TCPX with its VEGA module
#                          (kdsim/tcpx-terminal.json, kdsim/tcpx-tty); a Visa
#                          chip card for every sale, the customer confirms
#                          amounts (the green key)
#     verifone_vx          a Verifone MX915 on XPI (kdsim/xpi-terminal.json,
#                          kdsim/xpi-tty); a Visa chip card for every sale
#     idtech_augusta       an ID TECH Augusta, USB HID only, in the fake HID
#                          directory kdsim/hid (KSTD_FAKEHID_DIR for kdsim and
#                          pravine; kdsim/augusta-reader.json); a Visa swiped
#                          for every sale
#     idtech_spectrum_pro  an ID TECH Spectrum Pro without PIN pad
#                          (kdsim/spectrum-reader.json, kdsim/spectrum-tty); a
#                          Visa swiped for each of the first 100 sales
#                      The ID TECH readers report no chip capability to
#                      pravine, which therefore sells on them by swipe.
#   --terminal DEVICE  a real device instead of the simulator (none is
#                      started), as p_device names it: SER:/dev/ttyUSB0,
#                      IP:192.168.1.20:12000, HID:...; a bare path means SER:
#
#   PRAVINE_PORT=N     port of pravine in a new configuration (default 8123)
#   KALVEX_SIM_PORT=N  port of the payment-server simulator in a new
#                      configuration (default 19443)
#                      With Pravine/pravine.ini already there its ports are
#                      used (run.sh says so when a variable names another);
#                      a start that fails removes the configuration it wrote,
#                      so the next run writes it again with these variables.
#
# The simulator's messages go to kdsim/record.jsonl; the files pravine
# uploads to the RBA terminal land in kdsim/files. kalvex-sim/scenario.json,
# when there is one, is the payment-server simulator's scenario (outcomes it
# picks: tools/kalvex-sim/README.md).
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
types="ingenico_rba ingenico_tcpx verifone_vx idtech_augusta idtech_spectrum_pro"
if [ -z "$terminal" ] && [[ " $types " != *" $ttype "* ]]; then
  echo "run.sh: no simulator of the device type $ttype; one of: $types (or --terminal for a real device)" >&2
  exit 1
fi

conf=${XDG_CONFIG_HOME:-$HOME/.config}
pdir=$conf/Pravine
# One run.sh per configuration: a second one would fight the first over its
# ports and its device links. The lock is held (by this script and the
# programs it starts) until the stack has stopped; the file names who holds it.
mkdir -p "$pdir"
lock=$pdir/run.sh.lock
exec 9<>"$lock"
if ! flock -n 9; then
  echo "run.sh: another run.sh (pid $(head -c 32 "$lock" | tr -cd 0-9)) is running with the configuration in" \
    "$conf; stop it first, or give this one another XDG_CONFIG_HOME" >&2
  exit 1
fi
echo $$ > "$lock"

./scripts/deps.sh
# A tree configured once is configured again by ninja itself when a
# CMakeLists.txt changes: cmake --preset (seconds, at every start) runs only
# for a tree not configured yet.
if [ ! -f build/release/build.ninja ]; then
  echo "run.sh: configuring the release build" >&2
  cmake --preset release >/dev/null
fi
# Ninja's counter on one line while it builds; the whole output when it fails.
programs=(pravine kalvex-sim kvx kdsim-cli kdtool pravinetester pravinetester-receipt pravinetester-planrun)
build_log=$(mktemp)
if ! cmake --build --preset release -j "${K_JOBS:-$(nproc)}" --target "${programs[@]}" 2>&1 | tee "$build_log" |
  awk '/^\[[0-9]+\/[0-9]+\] / { printf "\rrun.sh: building %s", $1 > "/dev/stderr"; fflush("/dev/stderr"); shown = 1 }
       END { if (shown) print "" > "/dev/stderr" }'; then
  cat "$build_log" >&2
  rm -f "$build_log"
  echo "run.sh: the build failed" >&2
  exit 1
fi
rm -f "$build_log"

bin=$root/build/release
simdir=$conf/kalvex-sim
kdir=$conf/kdsim
ini=$pdir/pravine.ini
sim_port=${KALVEX_SIM_PORT:-19443}
mkdir -p "$pdir" "$simdir"
wrote_ini=""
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
  wrote_ini=1
fi
# The simulated device: its kdsim protocol, scenario file, how kdsim plays
# it, and p_device.
hid_serial=AUG0012345
case $ttype in
  ingenico_rba) proto=rba scenario=$kdir/rba-terminal.json link=$kdir/rba-tty ;;
  ingenico_tcpx) proto=tcpx scenario=$kdir/tcpx-terminal.json link=$kdir/tcpx-tty ;;
  verifone_vx) proto=xpi scenario=$kdir/xpi-terminal.json link=$kdir/xpi-tty ;;
  idtech_augusta) proto=augusta scenario=$kdir/augusta-reader.json link="" ;;
  idtech_spectrum_pro) proto=spectrum scenario=$kdir/spectrum-reader.json link=$kdir/spectrum-tty ;;
  *) proto="" scenario="" link="" ;;
esac
# A scenario as an earlier run.sh wrote it: replaced, unless someone edited
# it. The RBA customer never confirmed an amount, then never signed nor
# swiped; the TCPX customer pressed no key, so a txnfinish waited on its
# amount's confirmation.
if [ -z "$terminal" ] && [ -e "$scenario" ]; then
  case $proto:$(sha256sum < "$scenario" | cut -d' ' -f1) in
    rba:92384825e0c1ac32e8b60efe6ed4f034f86a45ae8489db03fa91262339501bf5 | \
      rba:e96eabf5528790ca74b9252d9b81ea25d303542f206439b3d2b0a8335da39685 | \
      tcpx:915dfd8d36375e391262d577f581ce7e1cbdba52728ee84325ec788595e35fe6) rm -f "$scenario" ;;
  esac
fi
if [ -z "$terminal" ] && [ ! -e "$scenario" ]; then
  mkdir -p "$kdir"
  case $proto in
    rba)
      # The unit has the forms and the contactless file a POS put on it
      # before, so an open finds them; the first sale loads its EMV
      # configuration (and the terminal reboots). The card is inserted for
      # every sale, approved when the payment server approves, and leaves
      # the reader after it; the customer answers Yes when asked to confirm
      # an amount (a txnfinish shows its amount for confirmation), signs
      # when asked (reqsignature), and swipes the same card when a card
      # request asks for a swipe alone (cardrequest).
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
  ],
  "swipes": [
    {"kind": "swipe", "pan": "4761739001010010", "expiry": "2812", "name": "CARDHOLDER/VISA", "service_code": "201"}
  ],
  "keys": [{"form": "AMTV.K3Z", "key": "Y"}],
  "signature": {"status": "0", "sample": true}
}
JSON
      ;;
    tcpx)
      # A terminal without a load id: the first sale loads VEGA's EMV data
      # and stores the payment server's load id. The card is inserted at
      # each prompt; VEGA offers its one application, hands over the card's
      # data, asks to go online and approves with the host's answer. The
      # customer presses the green key (F, yes) at every question awaiting
      # a key, a txnfinish's "AMOUNT OK?" among them; later than the card
      # comes, so that the card prompt gets the card.
      cat > "$scenario" <<'JSON'
{
  "comment": "An iPP320 on TCPX with a Visa chip card; see tools/kdsim/README.md for the keys.",
  "identity": {"serial": "123456 00000078", "model": "iPP320"},
  "card": {"kind": "insert", "delay_ms": 200},
  "customer": {"keys": "F", "keys_repeat": true, "delay_ms": 500},
  "settings": {"removal_delay_ms": 300},
  "vega": [
    {"service": 2, "send": [{"service": 3, "reason": 255,
      "data": "1A56495341204352454449540A4130303030303030303331303130"}]},
    {"service": 3, "send": [{"service": 6, "reason": 255}]},
    {"service": 6, "send": [{"service": 18, "reason": 3,
      "data": "005A000847617390010100105F2400032812310057000C4761739001010010D2812201004F0007A00000000310109F3400031E0300"}]},
    {"service": 18, "send": [{"service": 14, "reason": 255, "data": "9F26000811223344556677889F27000180009500050000008000"}]},
    {"service": 14, "send": [{"service": 17, "reason": 2, "data": "9F27000140009500050000008000009B0002E800"}]}
  ]
}
JSON
      ;;
    xpi)
      # The terminal keeps no load id: pravine loads its EMV configuration on
      # the first chip sale and keeps the id in its INI. A Visa chip card for
      # every sale, approved when the payment server approves.
      cat > "$scenario" <<'JSON'
{
  "comment": "An MX915 on XPI with a Visa chip card; see tools/kdsim/README.md for the keys.",
  "info": {"model": "MX915 P", "serial": "804-777-001"},
  "cards": [{"kind": "chip", "pan": "4761739001010010", "expiry": "2812", "name": "CARDHOLDER/VISA",
             "emv": {"aid": "A0000000031010", "label": "VISA CREDIT"}}]
}
JSON
      ;;
    augusta)
      # The reader's own Visa (CardShield-encrypted tracks), swiped at the
      # first poll after each arming.
      cat > "$scenario" <<JSON
{
  "comment": "An Augusta with a Visa swiped for every sale; see tools/kdsim/README.md for the keys.",
  "serial": "$hid_serial",
  "swipe_after_polls": 1
}
JSON
      ;;
    spectrum)
      # One card per card read: the same Visa, masked tracks as the reader
      # shows them, a hundred times.
      {
        echo '{'
        echo '  "comment": "A Spectrum Pro without PIN pad, a Visa swiped for each of 100 sales; see tools/kdsim/README.md.",'
        echo '  "serial": "SP00012345",'
        echo '  "pinpad": "none",'
        echo '  "cards": ['
        for i in $(seq 100); do
          sep=,; [ "$i" = 100 ] && sep=""
          echo '    {"track1": "%B476173******0010^CARDHOLDER/VISA^2812?", "track2": ";476173******0010=2812?"}'"$sep"
        done
        echo '  ]'
        echo '}'
      } > "$scenario"
      ;;
  esac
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
# The variables choose the ports of a new configuration only: one that is
# there keeps its own (pravine and the POS programs pointed at it rely on
# them), and run.sh says which port is used instead of the one asked for.
if [ -z "$wrote_ini" ]; then
  if [ -n "${PRAVINE_PORT:-}" ] && [ "$PRAVINE_PORT" != "$port" ]; then
    echo "run.sh: PRAVINE_PORT=$PRAVINE_PORT is not applied: pravine listens on port $port, as $ini has it;" \
      "edit its [pravine] port, or remove the file to have it written again with PRAVINE_PORT" >&2
  fi
  if [ -n "${KALVEX_SIM_PORT:-}" ] && [ "$KALVEX_SIM_PORT" != "$sim_port" ]; then
    echo "run.sh: KALVEX_SIM_PORT=$KALVEX_SIM_PORT is not applied: the payment-server simulator listens on port" \
      "$sim_port, as $ini has it; edit its [kalvex] port, or remove the file to have it written again with" \
      "KALVEX_SIM_PORT" >&2
  fi
fi

logs=$(mktemp -d)
pv_pid="" others=() port_failed=""  # port_failed: a program on a port of the configuration did not start
# How long pravine is given to finish the transactions in flight: a payment
# waiting for the payment server may take its whole guard time (75 s, and
# 20 s more while the link comes up) before its answer or its time-out.
drain_s=100
# pv_alive: pravine runs (not a zombie waiting to be reaped).
pv_alive() {
  [ "$(cut -d' ' -f3 "/proc/$pv_pid/stat" 2>/dev/null)" != Z ] && kill -0 "$pv_pid" 2>/dev/null
}
# pv_wait SECONDS: waits until pravine has ended, or that many seconds have
# passed by the clock (not by turns of the loop, each of which takes longer
# than its sleep).
pv_wait() {
  local end=$((SECONDS + $1))
  while pv_alive; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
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
  # (A pravine that did not start has ended already: nothing to say.)
  if [ -n "$pv_pid" ] && pv_alive; then
    trap hurry INT TERM
    kill -TERM "$pv_pid" 2>/dev/null || true
    echo "run.sh: stopping pravine: it finishes the transactions in flight first, waited for up to" \
      "$drain_s s (the payment server's guard time); Ctrl-C again ends it at once" >&2
    if ! pv_wait "$drain_s"; then
      echo "run.sh: pravine did not finish in $drain_s s: ending it at once" >&2
      hurry
      pv_wait 5 || kill -KILL "$pv_pid" 2>/dev/null || true
    fi
    trap - INT TERM
  fi
  [ -z "$pv_pid" ] || wait "$pv_pid" 2>/dev/null || true
  for p in "${others[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$logs"
  # A configuration written for a start that failed on its ports would send
  # the next run.sh to the same ports, whatever it is given: it goes.
  if [ -n "$port_failed" ] && [ -n "$wrote_ini" ]; then
    rm -f "$ini"
    echo "run.sh: removed $ini, which this start wrote (pravine port $port, the payment-server simulator's" \
      "$sim_port): the next run.sh writes it again (PRAVINE_PORT, KALVEX_SIM_PORT)" >&2
  elif [ -n "$port_failed" ]; then
    echo "run.sh: pravine's port $port and the payment-server simulator's $sim_port come from $ini: to use" \
      "others, edit it, or remove it to have it written again (PRAVINE_PORT, KALVEX_SIM_PORT)" >&2
  fi
  # Whatever still holds the lock's descriptor (a log filter finishing its
  # last lines), the stack has stopped: the next run.sh may start.
  flock -u 9 2>/dev/null || true
}
trap stop INT TERM EXIT
# await PID PATTERN FILE NAME [ports]: waits (up to 60 s) until the
# program's output shows the line that says it is up; stops when it ended
# instead (with "ports": a program that listens on a port of the
# configuration).
await() {
  for _ in $(seq 600); do
    grep -q "$2" "$3" 2>/dev/null && return 0
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "$2" "$3" 2>/dev/null && return 0
  echo "$4 did not start" >&2
  [ "${5:-}" = ports ] && port_failed=1
  exit 2
}

# Each program runs in a session of its own, so that a Ctrl-C reaches only
# this script, which stops them in order (pravine takes a second signal as
# "stop at once"); the log filters ignore it, so the last lines still show.
sim_scenario=()
[ -e "$simdir/scenario.json" ] && sim_scenario=(--scenario "$simdir/scenario.json")
setsid "$bin/tools/kalvex-sim/kalvex-sim" --listen "127.0.0.1:$sim_port" --cert-dir "$simdir" "${sim_scenario[@]}" \
  --record "$simdir/record.jsonl" > >(trap '' INT; tee "$logs/sim.out" | sed -u 's/^/[kalvex-sim] /') \
  2> >(trap '' INT; sed -u 's/^/[kalvex-sim] /' >&2) &
others+=($!)
if [ -z "$terminal" ]; then
  # The simulator's first line names its device; --quiet keeps its message
  # trace in the record file only.
  sim_args=(--protocol "$proto" --scenario "$scenario" --record "$kdir/record.jsonl")
  if [ "$proto" = rba ]; then
    # The files pravine uploads to the terminal land in kdsim/files.
    mkdir -p "$kdir/files"
    sim_args+=(--save-dir "$kdir/files")
  fi
  if [ "$proto" = augusta ]; then
    # A USB HID reader: kdsim plays it in the fake HID directory, where
    # pravine (and kdtool, with the same variable) finds it instead of the
    # machine's own HID devices.
    mkdir -p "$kdir/hid"
    chmod 700 "$kdir/hid"
    export KSTD_FAKEHID_DIR=$kdir/hid
    sim_args+=(hid --dir "$kdir/hid" --vendor 0acd --product 3820 --serial "$hid_serial" --product-string Augusta
      --manufacturer "ID TECH" --quiet)
    terminal=HID:$hid_serial
  else
    sim_args+=(pty --link "$link" --quiet)
    terminal=SER:$link
  fi
  setsid "$bin/tools/kdsim/kdsim" "${sim_args[@]}" \
    > >(trap '' INT; tee "$logs/kdsim.out" | sed -u 's/^/[kdsim] /') 2> >(trap '' INT; sed -u 's/^/[kdsim] /' >&2) &
  others+=($!)
  await "${others[1]}" '^\(pty\|hid\) ' "$logs/kdsim.out" "the device simulator"
fi
await "${others[0]}" '^cert ' "$logs/sim.out" "the payment-server simulator" ports

# The entry dialog needs a display; without one it runs off screen.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
fi
# Qt's off-screen platform warns each time the dialog comes to the front.
setsid "$bin/server/pravine" -c "$ini" -s 2> >(trap '' INT; tee "$logs/pravine.log" |
  sed -u '/^This plugin does not support raise()$/d; s/^/[pravine] /' >&2) &
pv_pid=$!
await "$pv_pid" ') running' "$logs/pravine.log" pravine ports
# pravine serves the loopback address it could bind when another program
# holds the other: the clients of that one, the examples below among them
# (localhost), would reach that program instead.
held=$(sed -n 's/.*Listener ipv[46] on \([^ ]*\) port [0-9]* could not be made (.*Address already in use).*/\1/p' \
  "$logs/pravine.log" | head -n 1)
if [ -n "$held" ]; then
  echo "run.sh: another program holds $held port $port, so pravine serves the other loopback address only, and" \
    "the examples (localhost:$port) would reach that program: stop it (ss -ltnp 'sport = :$port' names it), or" \
    "give pravine another port" >&2
  port_failed=1
  exit 2
fi

# The test client names the connectivity by its menu text and the path
# without the prefix.
case $terminal in
  SER:*) tconn=Serial ;;
  HID:*) tconn=HID ;;
  BT:*) tconn=Bluetooth ;;
  IPCLIENT:*) tconn='"IP Client"' ;;
  IP:*) tconn=IP ;;
  *) tconn=None ;;
esac
tpath=${terminal#*:}
# The test client's logs stay after run.sh has stopped.
tlogs=$conf/pravinetester/logs
mkdir -p "$tlogs"
case $ttype in
  idtech_*) how=" (by swipe: the reader reports no chip to pravine)" ;;
  *) how="" ;;
esac

cat <<TXT

pravine listens on port $port (TLS), the payment-server simulator on $sim_port.
Send a first request in the XML framing with curl:

  curl --cacert $pdir/server.cert --data-binary '<KalvexTrans><Trans identifier="1"><p_action>version</p_action></Trans></KalvexTrans>' https://localhost:$port/

or in the key=value framing with kvx:

  $bin/tools/kvx/kvx --cafile $pdir/server.cert --verify full localhost:$port p_action=ping

and one that reaches the payment server, its batch totals through pravine:

  $bin/tools/kvx/kvx --cafile $pdir/server.cert localhost:$port p_action=passthrough action=admin admin=bt username=acme:clerk password=pw

The terminal is p_device=$terminal p_devicetype=$ttype. A sale on it$how
(delayresponse: answered once the terminal is let go, ready for the next):

  curl --cacert $pdir/server.cert --data-binary "<KalvexTrans><Trans identifier='2'><p_action>txnrequest</p_action><action>sale</action><amount>10.00</amount><username>acme:clerk</username><password>pw</password><p_flags>delayresponse</p_flags><p_device>$terminal</p_device><p_devicetype>$ttype</p_devicetype></Trans></KalvexTrans>" https://localhost:$port/

  $bin/tools/kvx/kvx --cafile $pdir/server.cert localhost:$port p_action=txnrequest action=sale amount=10.00 username=acme:clerk password=pw p_flags=delayresponse p_device=$terminal p_devicetype=$ttype

The test client against this pravine (it needs a display; without one, put
xvfb-run -a in front, or QT_QPA_PLATFORM=offscreen for a window no one sees):

  $bin/tester/pravinetester -l localhost:$port -u acme:clerk -p pw -c $tconn -a $tpath -t $ttype -d $tlogs

Ctrl-C stops them all: pravine first, once its transactions in flight have
ended (up to $drain_s s); a second Ctrl-C ends it at once.
TXT
wait "$pv_pid"
