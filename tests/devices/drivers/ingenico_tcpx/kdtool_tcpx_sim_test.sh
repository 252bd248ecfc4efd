#!/bin/sh
# kdtool against the TCPX terminal simulator (kdsim --protocol tcpx) on a
# pty, with the example scenarios: open (serial number 78123456 from a
# Moneris number, version 01.23) with the VEGA session, the information,
# LOAs, load id and capabilities, close; a session left open; a line with
# faults; a card left in the reader at close; a chip sale to needcontinue,
# needcomplete and its completion, and the same through payment_begin; a
# swipe; the prompts, PIN, display, date and time, card removal and reboot;
# an EMV load with the load file kept beside this script, whose load id is
# read back by the next open. kdtool masks the card data it prints unless
# --show-card-data asks for it: a sale's card number, tracks and PIN block
# appear in clear only then. The simulator's record shows what the
# terminal received. Usage: kdtool_tcpx_sim_test.sh kdtool kdsim examples-dir
set -u
T=$1
SIM=$2
EX=$3
LD=$(dirname "$0")
dir=$(mktemp -d)
simpid=
stop_sim() {
    [ -n "$simpid" ] && kill "$simpid" 2>/dev/null && wait "$simpid" 2>/dev/null
    simpid=
}
cleanup() {
    stop_sim
    rm -rf "$dir"
}
trap cleanup EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# start_sim SCENARIO: the terminal on $dir/tty, its record in $dir/rec.jsonl.
start_sim() {
    stop_sim
    rm -f "$dir/tty" "$dir/rec.jsonl"
    "$SIM" --protocol tcpx --scenario "$1" --record "$dir/rec.jsonl" pty --link "$dir/tty" --quiet --for 120 \
        >"$dir/sim.log" 2>&1 &
    simpid=$!
    i=0
    until [ -e "$dir/tty" ]; do
        i=$((i + 1)); [ $i -gt 200 ] && { echo "no simulator"; cat "$dir/sim.log"; exit 1; }
        sleep 0.05
    done
}
expect() { case "$out" in *"$1"*) ;; *) bad "no '$1' in: $out" ;; esac; }
refuse() { case "$out" in *"$1"*) bad "'$1' in: $out" ;; esac; }
recorded() { grep -c -- "$1" "$dir/rec.jsonl"; }

start_sim "$EX/tcpx-open.json"
out=$("$T" run --timeout 15000 ingenico_tcpx SERIAL "$dir/tty" info then loas then get_loadidentifier \
    then capabilities then close 2>&1)
[ $? -eq 0 ] || bad "kdtool failed: $out"
expect "open: SUCCESS (1)"
expect "serialnum=78123456"
expect "device_appver=01.23"
expect "device_kernver=04.12"
expect "device_model=iPP320"
expect "device_app=TCPX"
expect "device_has_contactless=false"
expect "loadid=5A1B2C3D"
expect "1C,22,E0F8C8,F000F0A001,yes"
expect "capabilities: 0x65201"
expect "close: SUCCESS (1)"
# The terminal's record: what the open and close sent, the session opened
# and closed (F1 packets shown decoded).
for m in '"data":"50."' '"data":"51.S"' '"data":"5D.4"' '"data":"5D.3"' '"data":"5D.5"' '"data":"60.0"' \
         '"data":"6U.0000000"' '"session opened"' '"session closed"' '"bitmap shown: 0"'; do
    [ "$(recorded "$m")" -ge 1 ] || bad "record lacks $m"
done
[ "$(recorded '"dir":"in","kind":"msg","data":"F1.\\u0000\\u001b\\u0002')" -eq 1 ] || bad "one session open"
[ "$(recorded '"dir":"in","kind":"msg","data":"F1.\\u0000\\u001b\\u0003')" -eq 1 ] || bad "one session close"

# A session left open: closed and opened again.
start_sim "$EX/tcpx-session-open.json"
out=$("$T" run --timeout 15000 ingenico_tcpx SERIAL "$dir/tty" info then close 2>&1)
expect "open: SUCCESS (1)"
expect "serialnum=80012345"
expect "device_has_contactless=true"
expect "close: SUCCESS (1)"
[ "$(recorded '"dir":"in","kind":"msg","data":"F1.\\u0000\\u001b\\u0002')" -eq 2 ] || bad "no reopen of the session"

# Trouble on the line: the open gets through it.
start_sim "$EX/tcpx-faults.json"
out=$("$T" run --timeout 20000 ingenico_tcpx SERIAL "$dir/tty" info then close 2>&1)
expect "open: SUCCESS (1)"
expect "serialnum=78123456"
expect "close: SUCCESS (1)"
[ "$(recorded '"fault: NAK"')" -eq 1 ] || bad "no NAK"
[ "$(recorded '"fault: wrong LRC"')" -eq 1 ] || bad "no wrong LRC"

# A card left in the reader: the close prompts, beeps and waits for it.
start_sim "$EX/tcpx-card-in-reader.json"
out=$("$T" run --timeout 20000 ingenico_tcpx SERIAL "$dir/tty" close 2>&1)
expect "close: SUCCESS (1)"
[ "$(recorded '"data":"58.0040  PLEASE REMOVE')" -eq 1 ] || bad "no removal prompt"
[ "$(recorded '"data":"5B.5C"')" -ge 1 ] || bad "no beep"
[ "$(recorded '"card removed"')" -eq 1 ] || bad "the card did not leave"

# A chip sale: the card inserted at the prompt, VEGA's application, amount,
# callback, go-online and approval; the host's answer reaches VEGA. The
# chip data is printed with its card number and expiry masked.
start_sim "$EX/tcpx-chip-sale.json"
out=$("$T" run --timeout 20000 ingenico_tcpx SERIAL "$dir/tty" payment_start purchase 12.34 msr,contact 30000 \
    then payment_continue 12.34 0 then payment_complete 8A023030 then close 2>&1)
[ $? -eq 0 ] || bad "chip sale failed: $out"
expect "needcontinue=yes"
expect "icc=5A08************00105F2403******4F07A00000000310109F36020001"
expect "needcomplete=yes"
expect "goonline=yes"
expect "icc=5A08************00105F2403******4F07A00000000310109F360200019F260811223344556677889F27018095050000008000"
expect "icc=9F270140950500000080009B02E800"
refuse "4761739001010010"
expect "close: SUCCESS (1)"
for m in '"card inserted"' '"EMV command: service 2 sub-code 255"' '"EMV command: service 3 sub-code 1"' \
         '"EMV command: service 6 sub-code 1"' '"EMV command: service 18 sub-code 1"' \
         '"EMV command: service 14 sub-code 1"' 'PURCHASE $12.34' '1234\\u0001\\u00000' \
         '\\u000e\\u0001\\u0006\\u0000'; do
    [ "$(recorded "$m")" -ge 1 ] || bad "record lacks $m"
done

# The same card through payment_begin: start and continue in one; the chip
# data in clear, as asked.
start_sim "$EX/tcpx-chip-sale.json"
out=$("$T" run --timeout 20000 --show-card-data ingenico_tcpx SERIAL "$dir/tty" payment_begin purchase 5.00 contact \
    then payment_complete 8A023030 then close 2>&1)
[ $? -eq 0 ] || bad "payment_begin failed: $out"
expect "needcomplete=yes"
expect "icc=5A0847617390010100105F24032512314F07A00000000310109F360200019F2608"
case "$out" in *needcontinue*) bad "begin left needcontinue: $out" ;; esac
# Without an active payment, continue and complete are refused.
out=$("$T" run --timeout 20000 ingenico_tcpx SERIAL "$dir/tty" payment_continue 1.00 0 2>&1)
expect "CANNOTRUN"
stop_sim

# What the terminal cannot read is refused with its reason, before the
# terminal is asked for anything: an interface name kdtool does not know,
# and a start for a contactless card alone (this terminal has no such
# reader); the swipe after it still works.
start_sim "$EX/tcpx-swipe.json"
out=$("$T" run --timeout 20000 --keep-going --show-card-data ingenico_tcpx SERIAL "$dir/tty" payment_start purchase 5.00 ctls 30000 \
    then payment_start purchase 5.00 contactless 30000 then payment_start purchase 5.00 msr 30000 2>&1)
expect "result: INVALIDUSE"
expect "error=unknown interface in 'ctls' (msr, contact, contactless joined by ',' or '|', or a number)"
expect "error=payment start needs msr or contact: this terminal reads no contactless card"
expect "trackdata=%B4761739001010010^TEST/CARD^2512101?;4761739001010010=2512101?"
[ "$(recorded '"waiting for card (4)"')" -eq 1 ] || bad "a reader wait for the refused starts"
[ "$(recorded '"display:  PURCHASE $5.00')" -eq 1 ] || bad "a prompt for the refused starts"
stop_sim

# A swipe: both tracks assembled; then the prompts, PIN, display, date and
# time, card removal and reboot (card data in clear, as asked).
start_sim "$EX/tcpx-swipe.json"
out=$("$T" run --timeout 20000 --show-card-data ingenico_tcpx SERIAL "$dir/tty" \
    payment_start purchase 5.00 msr,contact 30000 \
    then confirm "Pay 5.00?" then cardclass 3 then cardclass 16 then pin 4761739001010010 2 then display HELLO \
    then set_datetime then remove_card then reboot then info 2>&1)
[ $? -eq 0 ] || bad "swipe and operations failed: $out"
expect "trackdata=%B4761739001010010^TEST/CARD^2512101?;4761739001010010=2512101?"
expect "confirmed=yes"
expect "cardclass=2"
expect "cardclass=16"
expect "pin=1A2B3C4D5E6F7081"
expect "serialnum=78123456"
for m in '"card swiped"' '"key pressed: F"' '"menu: PAYMENT TYPE: \[CREDIT\] \[DEBIT\]"' \
         '"PIN entry for account ending 1001"' '"display:       HELLO' '"date and time set: 20' '"reboot"' \
         '"back after reboot"' '"data":"ER."'; do
    [ "$(recorded "$m")" -ge 1 ] || bad "record lacks $m"
done
# The card class of one class answers at once: one menu only.
[ "$(recorded '"menu: ')" -eq 1 ] || bad "a menu for a single card class"
# After the swipe the prompt was cancelled ("50") and the insert wait (F0 7/18).
[ "$(recorded '"data":"F0.\\u0000\\u0004\\u0007\\u0000\\u0000\\u0012"')" -ge 1 ] || bad "insert wait not cancelled"

# The same swipe and PIN as printed by default: no card number, track or
# PIN block.
start_sim "$EX/tcpx-swipe.json"
out=$("$T" run --timeout 20000 ingenico_tcpx SERIAL "$dir/tty" payment_start purchase 5.00 msr,contact 30000 \
    then pin 4761739001010010 2 2>&1)
[ $? -eq 0 ] || bad "swipe and PIN failed: $out"
expect "trackdata=<redacted>"
expect "pin=<redacted>"
for secret in 4761739001010010 TEST/CARD 2512101 1A2B3C4D5E6F7081; do
    refuse "$secret"
done
stop_sim

# An EMV load with the load file kept with the tests: VEGA takes the init
# data in chunks, the load id goes into the terminal's table; the next
# open reads it back whole (it is longer than 64 characters).
LOADID=TCPX-LOAD-0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF-END
start_sim "$EX/tcpx-load.json"
out=$("$T" run --timeout 30000 --load "$LD/tcpx-load.json" ingenico_tcpx SERIAL "$dir/tty" get_loadidentifier \
    then load 0 then get_loadidentifier 2>&1)
[ $? -eq 0 ] || bad "load failed: $out"
expect "loadid=
"
expect "loadid=$LOADID"
[ "$(recorded '"init data loaded: ')" -eq 1 ] || bad "no init data loaded"
[ "$(recorded "\"load id stored: $LOADID\"")" -eq 1 ] || bad "load id not stored"
[ "$(recorded '"automatic initialisation on"')" -eq 1 ] || bad "no automatic initialisation"
[ "$(recorded '"EMV command: service 0 sub-code 255"')" -ge 2 ] || bad "init data in one chunk"
out=$("$T" run --timeout 20000 ingenico_tcpx SERIAL "$dir/tty" get_loadidentifier 2>&1)
expect "loadid=$LOADID"
stop_sim

# A TCPX terminal is on a serial line only.
"$SIM" --protocol tcpx listen --for 1 >"$dir/listen.log" 2>&1
[ $? -eq 1 ] || bad "listen accepted for tcpx"
grep -q "a TCPX terminal plays on a pty" "$dir/listen.log" || bad "listen: $(cat "$dir/listen.log")"

exit $fail
