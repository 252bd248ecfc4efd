#!/bin/sh
# kdtool drives an ID TECH Augusta reader that kdsim plays in the fake HID
# directory (another process, as a real reader would be): open and device
# information, an EMV transaction left open on the reader, swipes (the card
# comes; the reader does not answer), a contact chip sale and a decline, a
# firmware update through the bootloader and back, the clock and an EMV
# load, also one that the reader refuses midway.
# Usage: kdtool_augusta_test.sh path/to/kdtool path/to/kdsim load-file kdsim-examples-dir [PART]
# PART (open, swipe, chip, cancel, refund, usechip, firmware, misc; all when not given) runs one
# group of the checks, so that the groups can run side by side.
set -u
T=$1
SIM=$2
LOADFILE=$3
EXAMPLES=$4
PART=${5:-all}
part() { [ "$PART" = all ] || [ "$PART" = "$1" ]; }
dir=$(mktemp -d)
simpid=
cleanup() {
    [ -n "$simpid" ] && kill "$simpid" 2>/dev/null && wait "$simpid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }
HID="$dir/hid"
SERIAL=AUG1

# Starts the reader with the scenario given as JSON text; returns once its
# first line names the device. The files of the one before go first, so
# that nothing of it is read for the new one.
start_sim() {
    rm -f "$dir/sim.log" "$dir/rec.jsonl"
    printf '%s\n' "$1" >"$dir/scenario.json"
    "$SIM" --protocol augusta --scenario "$dir/scenario.json" --record "$dir/rec.jsonl" \
        hid --dir "$HID" --vendor 0acd --product 3820 --serial "$SERIAL" --quiet --for 120 >"$dir/sim.log" 2>&1 &
    simpid=$!
    i=0
    until grep -q "^hid " "$dir/sim.log" 2>/dev/null; do
        i=$((i + 1)); [ $i -gt 400 ] && { echo "no simulator"; cat "$dir/sim.log"; exit 1; }
        kill -0 "$simpid" 2>/dev/null || { echo "simulator ended"; cat "$dir/sim.log"; exit 1; }
        sleep 0.05
    done
}
stop_sim() {
    kill "$simpid" 2>/dev/null
    wait "$simpid" 2>/dev/null
    simpid=
}
# Card data (tracks, KSNs) is checked here, so kdtool prints it in clear.
run() { env KSTD_FAKEHID_DIR="$HID" "$T" run --log 7 --timeout 20000 --show-card-data "$@" 2>&1; }
# The commands the reader received (hexadecimal), one a line; its events.
received() { sed -n 's/^{"t":[0-9]*,"dir":"in","kind":"msg","data":"\(.*\)"}$/\1/p' "$dir/rec.jsonl"; }
events() { sed -n 's/^{"t":[0-9]*,"dir":"event","kind":"event","data":"\(.*\)"}$/\1/p' "$dir/rec.jsonl"; }
has() { printf '%s\n' "$1" | grep -q "$2"; }

if part open; then
# ---- open and information
start_sim '{}'
out=$(run idtech_augusta HID $SERIAL info then capabilities then loas then get_loadidentifier)
for want in "open: SUCCESS" "device_fwver=1.01.003" "serialnum=AUG0012345" "device_model=IDT Augusta" \
    "device_kernver=1.10.037" "loadid=4C4F41443031" "capabilities: 0x28000" "5C,21,6028C8,F000F0A001"; do
    has "$out" "$want" || bad "info: no '$want' in: $out"
done
[ "$(received | head -n 7 | tr '\n' ' ')" = "784602 7831 784602 784620 72460802 72460201 725301290130 " ] ||
    bad "open sent: $(received | tr '\n' ' ')"
stop_sim

# ---- an EMV transaction left open: the first serial query is refused,
# the transaction cancelled and the LED switched off before the versions
start_sim '{"orphaned_emv": true}'
out=$(run idtech_augusta HID $SERIAL info)
has "$out" "serialnum=AUG0012345" || bad "orphaned open: $out"
has "$out" "Orphaned EMV transaction detected" || bad "orphaned open not logged: $out"
[ "$(received | head -n 5 | tr '\n' ' ')" = "784602 724606 724620000000 7831 784602 " ] ||
    bad "orphaned open sent: $(received | tr '\n' ' ')"
stop_sim
fi

if part swipe; then
# ---- a swipe: two polls without card data, then the card (the example
# reader, which holds no terminal data)
start_sim "$(cat "$EXAMPLES/augusta-swipe.json")"
out=$(run idtech_augusta HID $SERIAL get_loadidentifier then payment_start purchase 10.00 msr 20000)
has "$out" "loadid=$" || bad "no terminal data: $out"
has "$out" "result: SUCCESS" || bad "swipe: $out"
has "$out" 'e_trackdata=%B4761\*\*\*\*\*\*\*\*0010^CARDHOLDER/VISA^2512\*\*\*\*\*\*\*\*\*?;4761' || bad "swipe track data: $out"
has "$out" "e_id=CardShield|FFFF9876543210E00002" || bad "swipe KSN: $out"
[ "$(received | grep -c '^7346510130$')" = 3 ] || bad "swipe polls: $(received | tr '\n' ' ')"
received | grep -q '^7346500130$' || bad "not armed"
received | grep -q '^7346500132$' && bad "disarmed after card data"
stop_sim

# ---- the reader does not answer the polls: three repolls, then the
# fourth unanswered poll fails and the swipe is disarmed
start_sim '{"swipe_silent": true}'
out=$(run idtech_augusta HID $SERIAL payment_start purchase 10.00 msr 20000)
has "$out" "result: DEVICE_ERROR" || bad "silent swipe: $out"
has "$out" "error=get msr data failed: no response from device" || bad "silent swipe error: $out"
[ "$(received | grep -c '^7346510130$')" = 4 ] || bad "silent polls: $(received | tr '\n' ' ')"
[ "$(received | tail -n 1)" = 7346500132 ] || bad "not disarmed: $(received | tr '\n' ' ')"
stop_sim
fi

if part chip; then
# ---- a contact chip sale: start, continue, complete with the host's
# approval, card removal
start_sim '{"removal_polls": 1}'
out=$(run idtech_augusta HID $SERIAL payment_start purchase 10.00 contact 20000 then payment_continue 10.00 0 \
    then payment_complete 8A023030 then remove_card)
[ "$(printf '%s\n' "$out" | grep -c 'result: SUCCESS')" = 4 ] || bad "chip sale: $out"
has "$out" "e_trackdata=4761730000000119D251200F|A1B2C3D4E5F60718293A4B5C6D7E8F90" || bad "chip track data: $out"
has "$out" "icc=4F07A00000000310105F2D02656E9F26081122334455667788DFEE120AFFFF9876543210E00001$" ||
    bad "start icc: $out"
has "$out" "needcomplete=yes" || bad "no needcomplete: $out"
has "$out" "icc=9F2701408A023030" || bad "complete icc: $out"
received | grep -q '^7246050100FFFFFFFF9F0206000000001000' || bad "start body: $(received | tr '\n' ' ')"
received | grep -q '^7246050301.*8A023030DF1006656E66726573$' || bad "complete body: $(received | tr '\n' ' ')"
[ "$(events | tr '\n' ' ')" = "led on emv started emv approved led off led blink card removed led off " ] ||
    bad "chip sale events: $(events | tr '\n' ' ')"
stop_sim

fi

if part cancel; then
# ---- a new payment while the reader still holds an EMV transaction
# cancels that one on the reader first
start_sim '{}'
out=$(run idtech_augusta HID $SERIAL payment_start purchase 10.00 contact 20000 then payment_start purchase 5.00 contact 20000)
[ "$(printf '%s\n' "$out" | grep -c 'result: SUCCESS')" = 2 ] || bad "second payment: $out"
[ "$(received | grep -v '^72460201\|^7831\|^7846\|^725301\|^72460802' | cut -c1-8 | tr '\n' ' ')" = \
"72462001 72460501 724606 72462000 72462001 72460501 724606 72462000 " ] || bad "second payment sent: $(received | tr '\n' ' ')"
stop_sim

fi

if part refund; then
# ---- a refund's continue without debit cancels the transaction; a start
# cancelled; card removal with no card in the reader polls once, no blink
start_sim '{}'
out=$(run idtech_augusta HID $SERIAL payment_start refund 10.00 contact 20000 then payment_continue 10.00 0 \
    then payment_start purchase 1.00 contact 20000 then payment_start_cancel)
[ "$(printf '%s\n' "$out" | grep -c 'result: SUCCESS')" = 4 ] || bad "refund and cancel: $out"
received | grep -q '^72460502' && bad "a refund was continued"
[ "$(received | grep -c '^724606$')" = 2 ] || bad "cancels: $(received | tr '\n' ' ')"
received | grep -q '^7246050100FFFFFFFF.*9C0120$' || bad "refund type: $(received | tr '\n' ' ')"
stop_sim
start_sim '{}'
out=$(run idtech_augusta HID $SERIAL remove_card)
has "$out" "result: SUCCESS" || bad "remove card: $out"
[ "$(received | grep -c '^724624$')" = 1 ] || bad "removal polls: $(received | tr '\n' ' ')"
events | grep -q 'led blink' && bad "blinked without a card"
stop_sim

fi

if part usechip; then
# ---- a chip card swiped: the reader says "USE CHIP READER"; with the
# stripe allowed the payment ends (no fallback yet)
start_sim '{"use_chip_reader": true}'
out=$(run idtech_augusta HID $SERIAL payment_start purchase 10.00 msr,contact 20000)
has "$out" "result: CHIPCARDSWIPED" || bad "use chip reader: $out"
has "$out" "Can't accept EMV swipe, not enough insert attempts yet to allow fallback mode" || bad "use chip reader error: $out"
received | grep -q '^724606$' || bad "the EMV transaction was not cancelled: $(received | tr '\n' ' ')"
stop_sim

# ---- the card declines at complete
start_sim '{"complete_result": "decline"}'
out=$(run idtech_augusta HID $SERIAL payment_start purchase 10.00 contact 20000 then payment_continue 10.00 0 \
    then payment_complete 8A023030)
has "$out" "result: DECLINE (18)" || bad "decline: $out"
has "$out" "error=emv complete - transaction declined" || bad "decline error: $out"
has "$out" "icc=9F2701008A023035" || bad "decline icc: $out"
stop_sim
fi

if part firmware; then
# ---- firmware update: 832 + 2048 bytes through the bootloader (1024-byte
# blocks), the reader back with the new firmware
python3 - "$dir/fw.bin" "$dir/bad.bin" <<'EOF'
import sys
d = bytearray(2880)
d[18:22] = bytes([0x00, 0x01, 0x20, 0x00])
h = bytes([1, 16]) + b"Version 1.02.000" + bytes([2, 7]) + b"Augusta"
d[64:64 + len(h)] = h
for i in range(576, 2880):
    d[i] = (i * 7) & 0xFF
open(sys.argv[1], "wb").write(d)
open(sys.argv[2], "wb").write(d[:1000])
EOF
start_sim '{}'
out=$(run idtech_augusta HID $SERIAL upload "$dir/bad.bin" fw.bin)
has "$out" "result: INVALIDUSE" || bad "short firmware: $out"
has "$out" "invalid firmware file, file is truncated or wrong format" || bad "short firmware error: $out"
received | grep -q '^78467A' && bad "short firmware was started"
out=$(run idtech_augusta HID $SERIAL upload "$dir/fw.bin" fw.bin then info)
[ "$(printf '%s\n' "$out" | grep -c 'result: SUCCESS')" = 2 ] || bad "firmware: $out"
has "$out" "device_fwver=1.02.000" || bad "new firmware not reported: $out"
[ "$(events | grep '^firmware block' | tr '\n' ' ')" = "firmware block 00000000 256 firmware block 01000000 256 \
firmware block 00200100 1024 firmware block 00240100 1024 firmware block FFFFFFFF 256 " ] ||
    bad "blocks: $(events | tr '\n' ' ')"
received | grep -q '^784601$' || bad "no bootloader status"
# Each block's bytes as the file holds them.
blocks=$(received | sed -n 's/^42\(........\)//p' | tr -d '\n')
file=$(od -An -v -tx1 "$dir/fw.bin" | tr -d ' \n' | tr a-f A-F | cut -c129-)
[ "$blocks" = "$file" ] || bad "the blocks are not the file"
events | grep -q '^firmware installed$' || bad "not installed"
stop_sim

# A bootloader that refuses the blocks: the first block is sent again three
# times, then the update fails; the reader stays in its bootloader.
start_sim '{"refuse_command": "42"}'
out=$(run idtech_augusta HID $SERIAL upload "$dir/fw.bin" fw.bin)
has "$out" "result: GENERICFAIL" || bad "refused block: $out"
has "$out" "error=receive send block ack failed: " || bad "refused block error: $out"
[ "$(received | grep -c '^4200000000')" = 4 ] || bad "block resends: $(received | cut -c1-12 | tr '\n' ' ')"
events | grep -q '^firmware' && bad "a refused block was stored"
stop_sim
fi

if part misc; then
# ---- reboot: the reader goes away and comes back; reopened, it works
start_sim '{"reboot_down_ms": 300}'
out=$(run idtech_augusta HID $SERIAL reboot then info)
[ "$(printf '%s\n' "$out" | grep -c 'result: SUCCESS')" = 2 ] || bad "reboot: $out"
has "$out" "serialnum=AUG0012345" || bad "reboot info: $out"
events | grep -q '^rebooting$' || bad "no reboot"
[ "$(received | grep -c '^7831$')" = 2 ] || bad "not reopened: $(received | tr '\n' ' ')"
stop_sim

# ---- the clock: TZ=UTC0, the BCD bytes between the time before and after
start_sim '{}'
before=$(date -u +%y%m%d%H%M%S)
out=$(env TZ=UTC0 KSTD_FAKEHID_DIR="$HID" "$T" run --timeout 20000 idtech_augusta HID $SERIAL set_datetime 2>&1)
after=$(date -u +%y%m%d%H%M%S)
has "$out" "result: SUCCESS" || bad "clock: $out"
got=$(received | sed -n 's/^785301500806\([0-9]\{12\}\)00$/\1/p')
[ -n "$got" ] && [ "$got" -ge "$before" ] && [ "$got" -le "$after" ] || bad "clock '$got' not between $before and $after"
stop_sim

# ---- EMV load: the terminal data cleared first, the new load id written
# last; a load the reader refuses midway leaves no load id, neither in the
# driver nor on the reader (read again by a reopen)
start_sim '{"has_capks": false}'
out=$(run --load "$LOADFILE" idtech_augusta HID $SERIAL load 0 then get_loadidentifier then close then open \
    then get_loadidentifier)
[ "$(printf '%s\n' "$out" | grep -c '^loadid=4E4557494431$')" = 2 ] || bad "load: $out"
[ "$(events | tr '\n' ' ')" = "terminal cleared capk loaded terminal config 5 terminal loaded aids cleared aid loaded \
terminal loaded " ] || bad "load events: $(events | tr '\n' ' ')"
stop_sim
start_sim '{"refuse_commands": ["72460103"]}'
out=$(run --load "$LOADFILE" idtech_augusta HID $SERIAL load 0 also get_loadidentifier then close then open \
    then get_loadidentifier)
has "$out" "result: GENERICFAIL" || bad "refused load: $out"
has "$out" "error=receive EMV AID load response failed: " || bad "refused load error: $out"
[ "$(printf '%s\n' "$out" | grep -c '^loadid=$')" = 2 ] || bad "a refused load left a load id: $out"
events | grep -q '^terminal loaded$' || bad "the terminal step did not run"
stop_sim
# A load whose terminal data cannot be built sends nothing.
printf '%s\n' '{"fields": {"termcaps": "6028C8", "loadid": "4E4557"}}' >"$dir/noloa.json"
start_sim '{}'
out=$(run --load "$dir/noloa.json" idtech_augusta HID $SERIAL load 0 also get_loadidentifier)
has "$out" "error=\[Terminal\] Couldn't retrieve LOA ID for major terminal config" || bad "no loa_id: $out"
has "$out" "loadid=4C4F41443031" || bad "an unbuilt load changed the load id: $out"
received | grep -q '^7246020[23]\|^7246040[34]\|^7246010[34]' && bad "an unbuilt load reached the reader"
stop_sim

# ---- the MSR LED: taken and released (the display entry of a test build)
start_sim '{}'
out=$(run idtech_augusta HID $SERIAL msr_led take then msr_led release)
[ "$(printf '%s\n' "$out" | grep -c 'result: SUCCESS')" = 2 ] || bad "msr led: $out"
[ "$(received | grep '^78530111' | tr '\n' ' ')" = "78530111080101000000000000 78530111080001000000000000 " ] ||
    bad "msr led sent: $(received | tr '\n' ' ')"
[ "$(events | tr '\n' ' ')" = "msr led taken msr led released " ] || bad "msr led events: $(events | tr '\n' ' ')"
stop_sim
fi

exit $fail
