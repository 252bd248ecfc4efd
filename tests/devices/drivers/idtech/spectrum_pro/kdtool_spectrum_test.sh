#!/bin/sh
# kdtool against the Spectrum Pro simulator (kdsim --protocol spectrum): the
# open without a PIN pad (its exact commands), with an unpaired PIN pad and,
# over the fake HID directory, with a paired L100; the PIN pad operations
# (card class menu, confirmation, cashback menu, PIN entry) with the keys the
# card holder presses; and passthrough left off after every operation,
# however it ended (success, PIN pad cancel, time-out, NAK, dropped link).
# Where card data (PIN block, KSN, tracks) is checked, kdtool is asked to
# print it in clear.
# Usage: kdtool_spectrum_test.sh kdtool kdsim load.json load-3c.json [PART]
# PART (open, swipe, emv, passthrough, load; all when not given) runs one
# group of the checks, so that the groups can run side by side.
set -u
T=$1
SIM=$2
LOAD=$3
LOAD3C=$4
PART=${5:-all}
part() { [ "$PART" = all ] || [ "$PART" = "$1" ]; }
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
expect() { case "$out" in *"$1"*) ;; *) bad "no '$1' in: $out" ;; esac; }
refuse() { case "$out" in *"$1"*) bad "'$1' in: $out" ;; esac; }

# start_sim NAME JSON [hid]: a reader behind $dir/NAME (pty) or in the fake
# HID directory $dir/hid, recording to $dir/NAME.jsonl; each run has its own
# record file, so a check never reads an earlier simulator's record.
start_sim() {
    printf '%s\n' "$2" >"$dir/$1.json"
    if [ "${3:-}" = hid ]; then
        "$SIM" --protocol spectrum --scenario "$dir/$1.json" --record "$dir/$1.jsonl" hid --dir "$dir/hid" \
            --vendor 0acd --product 4010 --serial "$1" --quiet --for 120 >"$dir/$1.log" 2>&1 &
        simpid=$!
        i=0
        until grep -q "^hid " "$dir/$1.log"; do
            i=$((i + 1)); [ $i -gt 200 ] && { echo "no simulator: $(cat "$dir/$1.log")"; exit 1; }
            sleep 0.05
        done
        return
    fi
    "$SIM" --protocol spectrum --scenario "$dir/$1.json" --record "$dir/$1.jsonl" pty --link "$dir/$1" --quiet \
        --for 120 >"$dir/$1.log" 2>&1 &
    simpid=$!
    i=0
    until [ -e "$dir/$1" ]; do
        i=$((i + 1)); [ $i -gt 200 ] && { echo "no simulator: $(cat "$dir/$1.log")"; exit 1; }
        sleep 0.05
    done
}
# The commands the reader received, as hex, one per line.
commands() { sed -n 's/.*"dir":"in","kind":"msg","data":"\([0-9A-F]*\)".*/\1/p' "$dir/$1.jsonl"; }
# Its state changes, one per line.
events() { sed -n 's/.*"dir":"event","kind":"\([^"]*\)".*/\1/p' "$dir/$1.jsonl"; }
# Passthrough ended off: the last switch the reader saw was off.
pt_off() {
    last=$(events "$1" | grep '^passthrough ' | tail -n 1)
    [ "$last" = "passthrough off" ] || bad "$1: passthrough left '$last'"
}

if part open; then
# --- no PIN pad, serial line: the open's exact commands, nothing for a PIN pad
start_sim bare '{"serial": "SPBARE0001", "load_id": "4C4F41443031"}'
out=$("$T" run --timeout 15000 idtech_spectrum_pro SERIAL "$dir/bare" info then capabilities then loas \
    then get_loadidentifier then confirm "OK?" then set_datetime 2>&1)
stop_sim
expect "open: SUCCESS (1)"
expect "pinpad_status=not connected"
expect "serialnum=SPBARE0001"
expect "device_model=Spectrum Pro"
expect "device_kernver=1.10.037"
expect "capabilities: 0x28000"
expect "loa=id,termtype,termcaps,addltermcaps
4C,25,6008C8,6000F05001
"
refuse "3C,25"
expect "loadid=4C4F41443031"
expect "result: FUNCNOTSUPPORTED (2)"
got=$(commands bare | head -n 6 | tr '\n' ' ')
want="724620010000 7646210E00080000010203040506070200FFFF 724608020000 7646230000 724602010000 7646250000 "
[ "$got" = "$want" ] || bad "open commands: '$got', want '$want'"
commands bare | grep -q '^\(78\|75\|8A\)' && bad "PIN pad commands without a PIN pad: $(commands bare | tr '\n' ' ')"
# The close ends the session (00 00 in place of FF FF).
commands bare | tail -n 1 | grep -q '^7646210E000800000102030405060702000000$' || bad "no session end"

# --- an unpaired PIN pad: no PIN, debit taken out of the card classes
start_sim unpaired '{"pinpad": "unpaired"}'
out=$("$T" run --timeout 15000 idtech_spectrum_pro SERIAL "$dir/unpaired" info then capabilities then loas \
    then cardclass 3 then pin 4761739001010010 1 2>&1)
stop_sim
expect "pinpad_status=connected, but not paired"
expect "pinpad_fwver=1.00.005"
expect "pinpad_modelnum=IDPA-L100"
expect "pinpad_serialnum=L100000042"
expect "capabilities: 0x2F600"
expect "3C,25,60D8C8,6000F05001"
expect "cardclass=1"
expect "result: FUNCNOTSUPPORTED (2)"
events unpaired | grep -q '^listening$' && bad "a menu for a single card class"
pt_off unpaired

# --- a PIN pad whose log is full: the open dumps it and goes on
start_sim logfull '{"pinpad": "paired", "pinpad_log_full": true}'
out=$("$T" run --timeout 15000 idtech_spectrum_pro SERIAL "$dir/logfull" capabilities 2>&1)
stop_sim
expect "open: SUCCESS (1)"
expect "capabilities: 0x2F640"
got=$(commands logfull | grep '^\(754609\|78520151\)' | tr '\n' ' ')
[ "$got" = "754609 78520151 754609 " ] || bad "log dump: '$got'"
pt_off logfull

# --- a paired L100 over the fake HID directory: menus, confirmation, PIN
start_sim SPHID00001 '{"pinpad": "paired", "keys": ["F2", "F2", "F3", "F1", "F2", "Enter"]}' hid
out=$(env KSTD_FAKEHID_DIR="$dir/hid" "$T" run --timeout 15000 --show-card-data --load "$LOAD" idtech_spectrum_pro HID SPHID00001 \
    capabilities then cardclass 19 then confirm "Pay 10.00?" then select_amount cashback purchase 10.00 \
    then pin 4761739001010010 1 2>&1)
stop_sim
expect "capabilities: 0x2F640"
expect "cardclass=16"
expect "confirmed=yes"
expect "amount=4000"
expect "ksn=FFFF9876543210E00001"
expect "pin=1A2B3C4D5E6F7081"
# The first menu screen: three entries, the first marked, no UP label.
grep -q '"data":"display line 0: \* CREDIT  *"' "$dir/SPHID00001.jsonl" || bad "menu line 0"
grep -q '"data":"display line 1:   DEBIT  *"' "$dir/SPHID00001.jsonl" || bad "menu line 1"
grep -q '"data":"display line 3:        DOWN  SELECT "' "$dir/SPHID00001.jsonl" || bad "menu labels"
grep -q '"data":"display line 3: F1-YES         NO-F3"' "$dir/SPHID00001.jsonl" || bad "confirmation line 3"
commands SPHID00001 | grep -q '^7646AE0E00010102009600020014000200454E$' || bad "PIN request: $(commands SPHID00001 | grep 7646AE)"
pt_off SPHID00001

# --- numeric input: the ZIP code prompt of the current language (a
# placeholder of the device-encrypted prompt), the digits typed
start_sim input '{"pinpad": "paired", "input": "90210"}'
out=$("$T" run --timeout 15000 --keep-going idtech_spectrum_pro SERIAL "$dir/input" input zip then input 0 2>&1)
stop_sim
expect "input=90210"
expect "result: INVALIDUSE (5)"
commands input | grep -q '^754622000905' || bad "no ZIP code request: $(commands input | tr '\n' ' ')"
pt_off input

# --- PIN entry: cancelled by the caller (the PIN pad is told), or on the
# PIN pad (nothing more is sent)
start_sim pincaller '{"pinpad": "paired", "pin": "none"}'
out=$("$T" run --timeout 15000 --cancel-after 1000 idtech_spectrum_pro SERIAL "$dir/pincaller" \
    pin 4761739001010010 1 2>&1)
stop_sim
expect "result: CANCEL (19)"
commands pincaller | grep -q '^7646AE010000$' || bad "no PIN entry cancel: $(commands pincaller | tr '\n' ' ')"
start_sim pinpadcancel '{"pinpad": "paired", "pin": "cancel"}'
out=$("$T" run --timeout 15000 idtech_spectrum_pro SERIAL "$dir/pinpadcancel" pin 4761739001010010 1 2>&1)
stop_sim
expect "result: CANCEL (19)"
expect "error=Cancelled"
commands pinpadcancel | grep -q '^7646AE010000$' && bad "a PIN pad cancel was cancelled again"
fi

if part swipe; then
# --- a swipe: the insert prompt, the status polls, the removal and the
# card data
swipe='{"track1": "%B400005******5556^DEBIT/SECRET^2712?", "track2": ";400005******5556=2712?"}'
start_sim swipe "{\"pinpad\": \"paired\", \"cards\": [$swipe]}"
out=$("$T" run --timeout 15000 --show-card-data idtech_spectrum_pro SERIAL "$dir/swipe" payment_start purchase 20.00 msr 30000 2>&1)
stop_sim
expect "status: REMOVE_CARD (2)"
expect "e_trackdata=%B400005******5556^DEBIT/SECRET^2712?;400005******5556=2712?|"
expect "e_id=CardShield|FFFF9876543210E00010"
grep -q '"data":"display line 0: PURCHASE \$20.00"' "$dir/swipe.jsonl" || bad "no transaction line"
grep -q '"data":"display line 2: INSERT CARD"' "$dir/swipe.jsonl" || bad "no insert prompt"
grep -q '"data":"display line 0: PLEASE REMOVE CARD"' "$dir/swipe.jsonl" || bad "no removal prompt"
events swipe | grep -q '^beeper off$' || bad "beeper not switched off for the wait"
[ "$(events swipe | grep -c '^beep$')" = 0 ] || bad "a beep after a good read"
pt_off swipe
# Without a PIN pad the reader alone is polled.
start_sim swipebare "{\"cards\": [$swipe]}"
out=$("$T" run --timeout 15000 --show-card-data idtech_spectrum_pro SERIAL "$dir/swipebare" payment_start purchase 20.00 msr 30000 2>&1)
stop_sim
expect "e_id=CardShield|FFFF9876543210E00010"
commands swipebare | grep -q '^\(78\|75\|8A\)' && bad "PIN pad commands without a PIN pad"
# Card data from another reader than the one opened: swapped.
start_sim swapped '{"cards": [{"track2": ";400005******5556=2712?", "serial": "SPOTHER999"}]}'
out=$("$T" run --timeout 15000 idtech_spectrum_pro SERIAL "$dir/swapped" payment_start purchase 20.00 msr 30000 2>&1)
stop_sim
expect "result: DEVICE_SWAPPED (14)"
refuse "e_trackdata="
# The card holder presses Cancel on the PIN pad while the reader waits.
start_sim swipecancel '{"pinpad": "paired", "keys": ["Cancel"]}'
out=$("$T" run --timeout 15000 idtech_spectrum_pro SERIAL "$dir/swipecancel" payment_start purchase 20.00 msr 30000 2>&1)
stop_sim
expect "result: CANCEL (19)"
expect "error=Canceled"
[ "$(grep -c '"data":"beep: A00F6400"' "$dir/swipecancel.jsonl")" = 3 ] || bad "no triple beep"
events swipecancel | grep -q '^beeper on$' || bad "beeper left off"
pt_off swipecancel

# --- remove_card: the message on every poll while the card is in, a beep
# once it has been waited for 3 s, the display cleared when it is out
start_sim removal '{"pinpad": "paired", "card_in": true, "card_in_polls": 9}'
out=$("$T" run --timeout 20000 idtech_spectrum_pro SERIAL "$dir/removal" remove_card 2>&1)
stop_sim
expect "result: SUCCESS (1)"
events removal | grep -q '^card taken out$' || bad "the card never left"
grep -q '"data":"display line 0: PLEASE REMOVE CARD"' "$dir/removal.jsonl" || bad "no removal prompt"
grep -q '"data":"beep: A00FF401"' "$dir/removal.jsonl" || bad "no 500 ms beep after 3 s"
[ "$(sed -n '/"kind":"card taken out"/,$p' "$dir/removal.jsonl" | grep -c '"kind":"display cleared"')" -ge 1 ] ||
    bad "display not cleared after the removal"
pt_off removal
# No card: one poll, no prompt.
start_sim nocard '{"pinpad": "paired"}'
out=$("$T" run --timeout 20000 idtech_spectrum_pro SERIAL "$dir/nocard" remove_card 2>&1)
stop_sim
expect "result: SUCCESS (1)"
grep -q 'PLEASE REMOVE CARD' "$dir/nocard.jsonl" && bad "a removal prompt without a card"
fi

if part emv; then
# --- a chip card's EMV start leaves the transaction active; a new payment
# cancels it on the reader before anything else
start_sim chip '{"chip": true}'
out=$("$T" run --timeout 15000 --keep-going idtech_spectrum_pro SERIAL "$dir/chip" \
    payment_start purchase 10.00 msr,contact 30000 then payment_start purchase 10.00 msr 1000 \
    then payment_start_cancel 2>&1)
stop_sim
expect "needcontinue=yes"
expect "result: TIMEOUT (21)"
expect "result: CANNOTRUN (3)"
got=$(commands chip | sed -n '/^72460501/,$p' | head -n 2 | cut -c1-8 | tr '\n' ' ')
[ "$got" = "72460501 72460600 " ] || bad "the earlier transaction was not cancelled first: '$got'"
[ "$(commands chip | grep -c '^7246060000$')" = 1 ] || bad "EMV cancel count: $(commands chip | tr '\n' ' ')"

# No PIN pad and no card: the reader waits for the card, and the caller's
# time-out ends the wait (the transaction is then cancelled on the reader).
start_sim nocardemv '{}'
out=$("$T" run --timeout 15000 idtech_spectrum_pro SERIAL "$dir/nocardemv" payment_start purchase 10.00 contact 300 2>&1)
stop_sim
expect "result: TIMEOUT (21)"
refuse "card removed prematurely"
events nocardemv | grep -q '^emv start waiting for a card$' || bad "no start: $(events nocardemv | tr '\n' ' ')"
events nocardemv | grep -q '^emv cancelled$' || bad "the waiting start was not cancelled"

# The continue goes online; a caller's cancel then cancels on the reader.
start_sim online '{"chip": true}'
out=$("$T" run --timeout 15000 idtech_spectrum_pro SERIAL "$dir/online" \
    payment_start purchase 10.00 msr,contact 30000 then payment_continue 10.00 1 then payment_start_cancel 2>&1)
stop_sim
expect "goonline=yes"
expect "needcomplete=yes"
got=$(commands online | grep '^7246050\|^724606' | cut -c1-8 | tr '\n' ' ')
[ "$got" = "72460501 72460502 72460600 " ] || bad "EMV commands: '$got'"
events online | grep -q '^emv cancelled$' || bad "the reader's transaction was not cancelled"

# The whole chip payment: start, continue, the host's answer.
start_sim approved '{"chip": true}'
out=$("$T" run --timeout 15000 idtech_spectrum_pro SERIAL "$dir/approved" \
    payment_start purchase 10.00 msr,contact 30000 then payment_continue 10.00 1 \
    then payment_complete 8A023030 then payment_start_cancel 2>&1)
stop_sim
expect "goonline=yes"
expect "result: CANNOTRUN (3)"
events approved | grep -q '^emv complete$' || bad "no completion"
commands approved | grep -q '^72460503' || bad "no completion command"
commands approved | grep -q '^724606' && bad "a completed transaction was cancelled"
fi

if part passthrough; then
# --- passthrough off however an operation ends
# Cancel on the PIN pad during the confirmation.
start_sim cancel '{"pinpad": "paired", "keys": ["Cancel"]}'
out=$("$T" run --timeout 15000 idtech_spectrum_pro SERIAL "$dir/cancel" confirm "Sure?" 2>&1)
stop_sim
expect "result: CANCEL (19)"
expect "error=Canceled"
pt_off cancel
# The PIN pad never answers a display line: the operation times out.
start_sim silent '{"pinpad": "paired", "faults": [{"match": "8A4626", "action": "ignore", "times": -1}]}'
out=$("$T" run --timeout 15000 idtech_spectrum_pro SERIAL "$dir/silent" confirm "Sure?" 2>&1)
stop_sim
expect "result: TIMEOUT (21)"
pt_off silent
# The beep is refused with a NAK that is not retried.
start_sim naked '{"pinpad": "paired", "faults": [{"match": "75460102", "action": "nak", "status": 62218, "times": -1}]}'
out=$("$T" run --timeout 15000 idtech_spectrum_pro SERIAL "$dir/naked" cardclass 3 2>&1)
stop_sim
expect "error=receiving ack failed"
pt_off naked
# The link drops during the confirmation: the next open switches
# passthrough off before anything else.
start_sim dropped '{"pinpad": "paired", "faults": [{"match": "75460B", "action": "drop"}]}'
out=$("$T" run --timeout 15000 idtech_spectrum_pro SERIAL "$dir/dropped" confirm "Sure?" 2>&1)
expect "result: DEVICE_DISCONNECTED (17)"
out=$("$T" run --timeout 15000 idtech_spectrum_pro SERIAL "$dir/dropped" capabilities 2>&1)
stop_sim
expect "capabilities: 0x2F640"
first=$(sed -n '/"kind":"disconnected"/,$p' "$dir/dropped.jsonl" |
    sed -n 's/.*"dir":"in","kind":"msg","data":"\([0-9A-F]*\)".*/\1/p' | head -n 1)
[ "$first" = 724620010000 ] || bad "after the drop the first command was '$first'"
pt_off dropped

# --- reboot: the PIN pad shows the message and reboots, then the reader;
# after it comes back passthrough is switched off and the status read
start_sim reboot '{"pinpad": "paired", "reboot_down_ms": 300}'
out=$("$T" run --timeout 20000 idtech_spectrum_pro SERIAL "$dir/reboot" reboot then capabilities 2>&1)
stop_sim
expect "result: SUCCESS (1)"
expect "capabilities: 0x2F640"
grep -q '"data":"display line 0: REBOOTING"' "$dir/reboot.jsonl" || bad "no reboot message"
got=$(events reboot | grep '^\(pinpad reboot\|reader reboot\|connected\)$' | tr '\n' '|')
[ "$got" = "connected|pinpad reboot|reader reboot|connected|" ] || bad "reboot: '$got'"
got=$(sed -n '/"kind":"reader reboot"/,$p' "$dir/reboot.jsonl" |
    sed -n 's/.*"dir":"in","kind":"msg","data":"\([0-9A-F]*\)".*/\1/p' | head -n 2 | tr '\n' ' ')
[ "$got" = "724620010000 7646250000 " ] || bad "after the reboot: '$got'"
pt_off reboot
fi

if part load; then
# --- EMV load: an unpaired PIN pad is paired by a 3C configuration, and the
# new load identifier is reported
start_sim pair '{"pinpad": "unpaired", "load_id": "4F4C44"}'
out=$("$T" run --timeout 15000 --load "$LOAD3C" idtech_spectrum_pro SERIAL "$dir/pair" capabilities then load 1 \
    then capabilities then get_loadidentifier 2>&1)
stop_sim
expect "capabilities: 0x2F600"
expect "capabilities: 0x2F640"
expect "loadid=5A1B2C3D"
got=$(events pair | grep -v '^display\|^passthrough\|^session\|^connected\|^disconnected' | tr '\n' '|')
want="terminal cleared|capk loaded|terminal config|terminal loaded|aid loaded|terminal loaded|paired|"
[ "$got" = "$want" ] || bad "load: '$got', want '$want'"
# A pairing NAK fails at once: the pairing command went out once.
start_sim nopair '{"pinpad": "unpaired", "pair": "9061"}'
out=$("$T" run --timeout 15000 --keep-going --load "$LOAD3C" idtech_spectrum_pro SERIAL "$dir/nopair" load 1 then capabilities 2>&1)
stop_sim
expect "result: DEVICE_ERROR (16)"
expect "error=pinpad pairing failed - enable removal detection on pinpad + reader"
expect "capabilities: 0x2F600"
[ "$(commands nopair | grep -c '^7646380000$')" = 1 ] || bad "pairing resent: $(commands nopair | tr '\n' ' ')"
# A load the reader refuses half way leaves no load identifier: neither the
# driver's nor the reader's own (read again by a reopen).
start_sim badload '{"load_id": "4F4C44", "faults": [{"match": "72460103", "action": "nak", "status": 61450, "times": -1}]}'
out=$("$T" run --timeout 15000 --keep-going --load "$LOAD3C" idtech_spectrum_pro SERIAL "$dir/badload" load 1 \
    then get_loadidentifier then close then open then get_loadidentifier 2>&1)
stop_sim
expect "error=receive EMV AID load response failed"
[ "$(printf '%s\n' "$out" | grep -c '^loadid=$')" = 2 ] || bad "a refused load left a load id: $out"
refuse "loadid=4F4C44"
refuse "loadid=5A1B2C3D"

# --- firmware: 256 bytes, then 4 KiB blocks; a file of 256 bytes is refused
head -c 10256 /dev/zero | tr '\0' 'Z' >"$dir/fw.bin"
head -c 256 /dev/zero >"$dir/fw256.bin"
start_sim fw '{}'
out=$("$T" run --timeout 15000 --keep-going idtech_spectrum_pro SERIAL "$dir/fw" upload "$dir/fw.bin" "sp k21 app v1.00.001.bin" \
    then upload "$dir/fw256.bin" "SP MAX APP V1.00.001.bin" then upload "$dir/fw.bin" "SP XYZ APP V1.bin" 2>&1)
stop_sim
expect "result: SUCCESS (1)"
expect "error=invalid firmware file, file is partial or empty"
expect "error=invalid firmware file name, must look like: SP [targ] APP Vx.xx.xxx.bin, where [targ] is K21 or MAX"
got=$(events fw | grep '^firmware' | tr '\n' '|')
[ "$got" = "firmware start|firmware block|firmware block|firmware block|firmware block|firmware finish|" ] ||
    bad "firmware: '$got'"
grep -q '"data":"firmware start: SP K21 APP V1.00.001 10256"' "$dir/fw.jsonl" || bad "firmware start"
got=$(sed -n 's/.*"data":"firmware block: \([0-9]* [0-9]*\)".*/\1/p' "$dir/fw.jsonl" | tr '\n' '|')
[ "$got" = "0 256|1 4096|2 4096|3 1808|" ] || bad "firmware blocks: '$got'"
commands fw | grep -q "^764680" && bad "a refused file reached the reader"
fi

[ $fail -eq 0 ] && echo "kdtool spectrum checks passed"
exit $fail
