#!/bin/sh
# kdtool against the XPI terminal simulator (kdsim --protocol xpi) on a pty:
# open and device information, a contact EMV payment through start,
# continue and complete with the example load file, the commands the
# terminal recorded in their order, a TransArmor swipe, and a terminal
# whose XPI version is too old. kdtool masks the card data it prints (card
# number, tracks, PIN block, KSN) unless --show-card-data asks for it.
# Usage: kdtool_xpi_test.sh kdtool kdsim examples-dir load.json
set -u
T=$1
SIM=$2
EX=$3
LOAD=$4
HERE=$(cd "$(dirname "$0")" && pwd)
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

# start_sim SCENARIO NAME: a terminal behind $dir/NAME, recording to $dir/NAME.jsonl
start_sim() {
    rm -f "$dir/$2"
    "$SIM" --protocol xpi --scenario "$1" --record "$dir/$2.jsonl" pty --link "$dir/$2" --quiet \
        --for 120 >"$dir/$2.log" 2>&1 &
    simpid=$!
    i=0
    until [ -e "$dir/$2" ]; do
        i=$((i + 1)); [ $i -gt 200 ] && { echo "no simulator"; cat "$dir/$2.log"; exit 1; }
        sleep 0.05
    done
}

expect() { case "$out" in *"$1"*) ;; *) bad "no '$1' in: $out" ;; esac; }
refuse() { case "$out" in *"$1"*) bad "'$1' in: $out" ;; esac; }

# --- open, information, a contact EMV payment
start_sim "$EX/xpi-chip-sale.json" chip
out=$("$T" run --timeout 15000 --load "$LOAD" verifone_vx SERIAL "$dir/chip" \
    info then capabilities then payment_start purchase 25.00 contact 30000 \
    then payment_continue 25.00 1 then payment_complete 8A023030910A01020304050607083030 2>&1)
expect "open: SUCCESS (1)"
expect "device_model=MX925"
expect "device_appver=8.30"
expect "serialnum=804-555-001"
expect "capabilities: 0x27FFB"
expect "language=FR"
expect "needcontinue=yes"
expect "needcomplete=yes"
# Printed masked: the PIN block and KSN hidden, the card number and track 2
# of the chip data down to their last four digits.
expect "ksn=<redacted>"
expect "pin=<redacted>"
expect "5A08************0010"
expect "5710************0010D"
for secret in 8B3C2F1E0A9D4C57 FFFF9876543210E00001 4761739001010010 CARDHOLDER/VISA; do
    refuse "$secret"
done
# The final chip data: the host's answer code and the card's approval.
expect "icc=8A023030"
expect "9F270140"
case "$out" in *"FAILURE"*|*"ERROR"*|*"TIMEOUT"*) bad "unexpected: $out" ;; esac
stop_sim
# What the terminal received, in order.
got=$(sed -n 's/.*"dir":"in","kind":"msg","data":"\([A-Z*0-9]\{2,3\}\).*/\1/p' "$dir/chip.jsonl" | tr '\n' ' ')
want="S00 Z8 S01 S95 E00 S00 S01 D30 C30 C32 C36 C34 S00 S00 S01 "
[ "$got" = "$want" ] || bad "commands: '$got', want '$want'"
grep -q '"event","data":"card entry: amount=2500 txn=00 lang=1"' "$dir/chip.jsonl" || bad "card entry: $(cat "$dir/chip.jsonl")"
grep -q '"event","data":"complete: decision=00 code=00 card=approves"' "$dir/chip.jsonl" || bad "completion"

# --- a TransArmor swipe: the clear tracks come encrypted (printed as they
# came, as asked)
start_sim "$EX/xpi-transarmor.json" tra
out=$("$T" run --timeout 15000 --show-card-data verifone_vx SERIAL "$dir/tra" payment_start purchase 5.00 msr 30000 2>&1)
expect "e_id=TransArmor|TAKEY00001"
expect "e_trackdata=;541333******0012=27112010000000000?|"
expect "expdate=1127"
printf '%s\n' "$out" | grep -q '^trackdata=' && bad "clear tracks reported: $out"
stop_sim

# --- a line with faults still opens and pays
start_sim "$EX/xpi-faults.json" faults
out=$("$T" run --timeout 15000 --load "$LOAD" verifone_vx SERIAL "$dir/faults" \
    payment_start purchase 1.00 contact 30000 2>&1)
expect "open: SUCCESS (1)"
expect "needcontinue=yes"
stop_sim
grep -q '"dir":"in","kind":"nak"' "$dir/faults.jsonl" || bad "the wrong LRC was not answered NAK"

# --- an XPI version below 8.23 is refused
printf '{"info": {"version": "08.22"}}' >"$dir/old.json"
start_sim "$dir/old.json" old
out=$("$T" run --timeout 15000 verifone_vx SERIAL "$dir/old" info 2>&1)
expect "open: DEVICE_UNSUPPORTED (15)"
expect "error=Unsupported xpi version: 8.22"
stop_sim

# --- cardholder entries: card class, cashback, PIN (in clear, as asked)
cat >"$dir/entries.json" <<'EOS'
{"entries": {"selections": ["12", "11"], "ksn": "FFFF9876543210E00007", "pin_block": "00112233445566FF"}}
EOS
start_sim "$dir/entries.json" entries
out=$("$T" run --timeout 15000 --show-card-data --load "$LOAD" verifone_vx SERIAL "$dir/entries" \
    cardclass 31 then select_amount cashback purchase 0 then pin 4111111111111111 1 2>&1)
expect "cardclass=4"
expect "amount=4000"
expect "ksn=FFFF9876543210E00007"
expect "pin=00112233445566FF"
stop_sim
grep -q '"event","data":"list: SELECT PAYMENT: CREDIT,DEBIT,EBTCB,EBTFS"' "$dir/entries.jsonl" || bad "card class list"
grep -q '"event","data":"list: CASHBACK AMOUNT: 20,40,60"' "$dir/entries.jsonl" || bad "cashback list"

# --- the EMV configuration of two RIDs: the exact commands against the
# transcript kept with this test
printf '{"load": {"busy": 1}}' >"$dir/load2.json"
start_sim "$dir/load2.json" load2
out=$("$T" run --timeout 30000 --load "$HERE/xpi-load-2rid.json" verifone_vx SERIAL "$dir/load2" load 0 2>&1)
expect "result: SUCCESS (1)"
stop_sim
sed -n 's/.*"dir":"in","kind":"msg","data":"\(.*\)"}$/\1/p' "$dir/load2.jsonl" >"$dir/load2.got"
cmp -s "$dir/load2.got" "$HERE/xpi-load-2rid.transcript" ||
    bad "load transcript differs: $(diff "$HERE/xpi-load-2rid.transcript" "$dir/load2.got")"
grep -q '"event","data":"table 3: declared 4, written 4"' "$dir/load2.jsonl" || bad "EEST count"

# --- the key download: download mode at 9600 baud, the files, the reboot,
# the new key id
printf '{"settings": {"reboot_drop_ms": 20, "reboot_down_ms": 200}}' >"$dir/e2e.json"
start_sim "$dir/e2e.json" e2e
pkg="keytype:VerifoneRSA|KEYID:TAKEY00077|KEY:S0VZREFUQQ==|KEYIDP7S:U0lHMQ==|KEYP7S:U0lHMg==|TERMID:87654321"
out=$("$T" run --timeout 60000 verifone_vx SERIAL "$dir/e2e" e2e "$pkg" 0 then info 2>&1)
expect "result: SUCCESS (1)"
expect "device_encryption_keyid=TAKEY00077"
stop_sim
grep -q '"event","data":"ENQ at 9600 baud"' "$dir/e2e.jsonl" || bad "download speed: $(grep ENQ "$dir/e2e.jsonl")"
grep -q '"event","data":"file stored: XPIPubKey.PEM (7 bytes)"' "$dir/e2e.jsonl" || bad "key file"
grep -q '"event","data":"download mode left: keys loaded"' "$dir/e2e.jsonl" || bad "download mode not left"
grep -q '"event","data":"terminal id: TID\\\\x1C87654321"' "$dir/e2e.jsonl" || bad "terminal id: $(grep 'terminal id' "$dir/e2e.jsonl")"

# The XPI terminal neither connects in nor takes a scenario it cannot read.
"$SIM" --protocol xpi connect 127.0.0.1:9 --for 1 >"$dir/connect.log" 2>&1
[ $? -eq 1 ] && grep -q "does not connect in" "$dir/connect.log" || bad "connect mode: $(cat "$dir/connect.log")"
printf '{"cards": [{"kind": "magic"}]}' >"$dir/badscenario.json"
"$SIM" --protocol xpi --scenario "$dir/badscenario.json" pty --for 1 >"$dir/bad.log" 2>&1
[ $? -eq 1 ] && grep -q "cards\[0\].kind" "$dir/bad.log" || bad "bad scenario: $(cat "$dir/bad.log")"

[ $fail -eq 0 ] && echo "kdtool against the XPI simulator: passed"
exit $fail
