#!/bin/sh
# kdtool drives an RBA terminal played by the kdsim command line with
# scripted rules, on a pty and over TCP: it opens, reports the terminal's
# information, prints and uploads in blocks, sets the clock, reboots and
# reconnects. Usage: kdtool_rba_test.sh path/to/kdtool path/to/kdsim
set -u
T=$1
SIM=$2
dir=$(mktemp -d)
simpid=
cleanup() {
    [ -n "$simpid" ] && kill "$simpid" 2>/dev/null && wait "$simpid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
fail=0
# A failure shows what the terminal saw last.
bad() {
    echo "FAIL: $*"
    fail=1
    [ -f "$dir/sim.log" ] && { echo "--- the terminal's log, last lines:"; tail -n 40 "$dir/sim.log"; }
}

F='\x1c'
G='\x1d'
UNIT="07.f0${F}iSC250${F}1234567890${F}f3${F}f4${F}f5${F}f6${F}f7${F}1610${F}f9${F}f10${F}f11${F}f12${F}f13${F}526${F}f15${F}f16${F}f17${F}f18${F}f19${F}f20${F}f21${F}f22"

# The terminal's settings as the driver wants them for a 16.1 iSC250, and
# its files: present, the default contactless file unchanged (the CRC-32 of
# the driver's own file).
s() { printf '%s' "$1${G}$2${F}$3"; }
SETTINGS="61.2$(s 10 1 1)${F}$(s 10 2 0)${F}$(s 10 3 2)${F}$(s 7 1 0)${F}$(s 7 15 1)${F}$(s 7 22 1)${F}$(s 7 28 1)\
${F}$(s 13 11 1)${F}$(s 13 14 1)${F}$(s 9 2 1)${F}$(s 9 15 1)${F}$(s 22 1 1)${F}$(s 22 2 1)${F}$(s 22 3 1)\
${F}$(s 22 4 1)${F}$(s 22 5 1)${F}$(s 22 6 1)${F}$(s 11 1 '1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1')\
${F}$(s 11 2 '1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0')${F}$(s 8 1 1)${F}$(s 19 1 1)${F}$(s 19 2 1)\
${F}$(s 19 3 2)${F}$(s 10 11 PVAD.K3Z)"
FOUND="63.0/HOST/FILE${F}6BEEE934"

# Waits for the simulator's first line, which names the device ($1: pty or
# listen).
wait_named() {
    i=0
    until grep -q "^$1 \|^port " "$dir/sim.log" 2>/dev/null; do
        i=$((i + 1)); [ $i -gt 200 ] && { echo "no simulator"; cat "$dir/sim.log"; exit 1; }
        sleep 0.05
    done
}

# Starts the terminal: $1 is pty or listen; its first line names it. The
# log of the one before goes first: its first line would name a device that
# is gone before the new simulator has truncated the file. The noise byte
# after a displayed message follows the message's ACK at once: sent some
# time later it could come after the kdtool run that showed the message had
# ended, in the next run's first read, before the ACK that run waits for.
start_sim() {
    rm -f "$dir/sim.log"
    "$SIM" "$1" $2 --auto-ack \
        --rule "frame=\"00.0000\" => frame:\"00.\"" \
        --rule "frame=\"11.\" => frame:\"11.00\"" \
        --rule "frame=\"07.\" => frame:\"$UNIT\"" \
        --rule "frame=\"61.4${G}10${F}\" => frame:\"61.24${G}10${F}34567890\"" \
        --rule "frame=\"61.91${G}1\" => frame:\"61.291${G}1${F}0\"" \
        --rule "frame:\"33.01.0000\" => frame:\"33.01.0000${F}${F}${F}${F}\"" \
        --rule "frame=\"29.00000409\" => frame:\"29.200004091\"" \
        --rule "frame=\"29.00000410\" => frame:\"29.200004101\"" \
        --rule "frame:\"61.10${G}1${F}\" => frame:\"$SETTINGS\"" \
        --rule "frame:\"63.\" => frame:\"$FOUND\"" \
        --rule "frame:\"91.0\" => frame:\"91.0\"" \
        --rule "frame:\"91.3\" => frame:\"91.0\"" \
        --rule "frame:\"62.0\" => frame:\"62.0\"" \
        --rule "frame:\"62.3\" => frame:\"62.0\"" \
        --rule "frame:\"24.MSG.K3Z\" => noise:1" \
        --rule "frame=\"97.\" => vanish delay:1500 back" \
        --for 120 >"$dir/sim.log" 2>&1 &
    simpid=$!
    wait_named "$1"
}

stop_sim() {
    kill "$simpid" 2>/dev/null
    wait "$simpid" 2>/dev/null
    simpid=
}

# The printable form of the frames the terminal received, one a line.
frames() {
    sed -n 's/^+[0-9.]* < frame [0-9A-F ]* *"\\x02\(.*\)\\x03.*"$/\1/p' "$dir/sim.log"
}

run_all() {
    where=$1
    conn=$2
    str=$3

    out=$("$T" run --log 7 --timeout 10000 ingenico_rba "$conn" "$str" info 2>&1)
    case "$out" in
        *"open: SUCCESS (1)"*"result: SUCCESS (1)"*"serialnum=1234567890"*"device_appver=160100"*"device_encryption=None"*) ;;
        *) bad "$where info: $out" ;;
    esac

    # 1016 bytes of print: a full block flagged 1, then one byte flagged 3.
    data=$(printf '%01016d' 7)
    out=$("$T" run --log 7 --timeout 10000 ingenico_rba "$conn" "$str" print "$data" 2>&1)
    case "$out" in *"result: SUCCESS (1)"*) ;; *) bad "$where print: $out" ;; esac
    frames | grep -q "^91\.10\{1015\}$" || bad "$where: no first print block"
    frames | grep -q "^91\.37$" || bad "$where: no last print block"

    # A 10-byte file: one block with the name in upper case.
    printf 'ABCDEFGHIJ' >"$dir/a.txt"
    out=$("$T" run --log 7 --timeout 10000 ingenico_rba "$conn" "$str" upload "$dir/a.txt" a.txt then needs_reboot 2>&1)
    case "$out" in *"result: SUCCESS (1)"*"needs_reboot: 1"*) ;; *) bad "$where upload: $out" ;; esac
    frames | grep -q '^62\.0801000011A\.TXT\\x1CABCDEFGHIJ$' || bad "$where: no upload block"

    # The clock in UTC: HHMMSS, then mmddyy.
    before=$(date -u +%H%M%S)
    day_before=$(date -u +%m%d%y)
    out=$(TZ=UTC0 "$T" run --log 7 --timeout 10000 ingenico_rba "$conn" "$str" set_datetime 2>&1)
    after=$(date -u +%H%M%S)
    day_after=$(date -u +%m%d%y)
    case "$out" in *"result: SUCCESS (1)"*) ;; *) bad "$where set_datetime: $out" ;; esac
    got=$(frames | sed -n 's/^28\.90000201\([0-9]\{6\}\)$/\1/p' | tail -1)
    [ -n "$got" ] && { [ "$got" = "$before" ] || [ "$got" = "$after" ] || [ "$got" -ge "$before" -a "$got" -le "$after" ]; } ||
        bad "$where: time '$got' not between $before and $after"
    day=$(frames | sed -n 's/^28\.90000202\([0-9]\{6\}\)$/\1/p' | tail -1)
    [ "$day" = "$day_before" ] || [ "$day" = "$day_after" ] || bad "$where: date '$day', not $day_before"

    # Reboot: the terminal goes away and comes back; the device is reopened
    # and works.
    out=$("$T" run --log 7 --timeout 20000 ingenico_rba "$conn" "$str" reboot then info 2>&1)
    case "$out" in
        *"result: SUCCESS (1)"*"result: SUCCESS (1)"*"serialnum=1234567890"*) ;;
        *) bad "$where reboot: $out" ;;
    esac
    frames | grep -q '^24\.MSG\.K3Z\\x1CTPROMPTLINE1,REBOOTING$' || bad "$where: no reboot message"
    frames | grep -q '^97\.$' || bad "$where: no reboot command"
}

start_sim pty "--link $dir/tty"
run_all pty SERIAL "$dir/tty"
stop_sim

start_sim listen ""
port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$dir/sim.log")
run_all tcp IP "127.0.0.1:$port"
stop_sim

# The same through the RBA terminal simulator: what the terminal stored,
# printed and recorded.
cat >"$dir/scenario.json" <<'JSON'
{
  "unit": {"model": "iSC250", "serial": "80012345", "app_version": "1900", "kernel": "467",
           "stored_serial": "80012345"},
  "settings": {"reboot_drop_ms": 20, "reboot_down_ms": 300}
}
JSON
start_rba() {
    rm -rf "$dir/files" "$dir/record.jsonl" "$dir/sim.log"
    mkdir -p "$dir/files"
    "$SIM" --protocol rba --scenario "$dir/scenario.json" --record "$dir/record.jsonl" --save-dir "$dir/files" \
        "$1" $2 --for 120 >"$dir/sim.log" 2>&1 &
    simpid=$!
    wait_named "$1"
}
received() {
    sed -n 's/^{"t":[0-9]*,"dir":"in","kind":"msg","data":"\(.*\)"}$/\1/p' "$dir/record.jsonl"
}

run_rba() {
    where=$1
    conn=$2
    str=$3
    out=$("$T" run --log 7 --timeout 10000 ingenico_rba "$conn" "$str" info then capabilities then loas 2>&1)
    case "$out" in
        *"serialnum=80012345"*"device_appver=190000"*"capabilities: 0xEFEFB"*"1C,22,E0F8C8,F000F0A001,yes"*) ;;
        *) bad "$where info: $out" ;;
    esac
    printf 'ABC\000\037\377xyz' >"$dir/b.bin"
    printf 'line one\nline two\n' >"$dir/receipt.txt"
    out=$(TZ=UTC0 "$T" run --log 7 --timeout 20000 ingenico_rba "$conn" "$str" upload "$dir/b.bin" b.bin \
        then print_file "$dir/receipt.txt" then set_datetime then reboot then info 2>&1)
    case "$out" in
        *"result: SUCCESS (1)"*"result: SUCCESS (1)"*"result: SUCCESS (1)"*"result: SUCCESS (1)"*"serialnum=80012345"*) ;;
        *) bad "$where operations: $out" ;;
    esac
    cmp -s "$dir/b.bin" "$dir/files/B.BIN" || bad "$where: the terminal did not store the file as sent"
    received | grep -q '^62\.0801000011B\.BIN' || bad "$where: no upload block"
    received | grep -q '^91\.0line one' || bad "$where: no print block"
    received | grep -q '^28\.90000201[0-9]\{6\}$' || bad "$where: no time"
    received | grep -q '^97\.$' || bad "$where: no reboot"
    [ "$(received | grep -c '^07\.$')" -ge 3 ] || bad "$where: no reopen after the reboot"
}

start_rba pty "--link $dir/tty"
run_rba "rba pty" SERIAL "$dir/tty"
stop_sim

start_rba listen ""
port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$dir/sim.log")
run_rba "rba tcp" IP "127.0.0.1:$port"
stop_sim

# Payments as chains of operations on one open device: a swipe (its tracks
# printed in clear, as asked), a contact chip sale through start, continue
# and complete with the host's answer, and a chip payment canceled after
# its start.
cat >"$dir/scenario.json" <<'JSON'
{
  "unit": {"model": "iSC250", "serial": "80012345", "app_version": "2100", "kernel": "526",
           "stored_serial": "80012345"},
  "settings": {"kernel_delay_ms": 10, "removal_delay_ms": 50},
  "cards": [
    {"kind": "swipe", "pan": "4111111111111111", "expiry": "2812", "name": "DOE/JANE", "service_code": "101"},
    {"kind": "chip"},
    {"kind": "chip"}
  ]
}
JSON
start_rba pty "--link $dir/tty"
out=$("$T" run --log 7 --timeout 10000 --show-card-data ingenico_rba SERIAL "$dir/tty" \
    payment_start purchase 10.00 msr 30000 2>&1)
case "$out" in
    *"result: SUCCESS (1)"*"trackdata=%B4111111111111111^DOE/JANE^28121010000000000000?;4111111111111111=281210100000000?"*) ;;
    *) bad "swipe: $out" ;;
esac
received | grep -q '^23\.SWIPE CARD\\u001cPVCCOD\.K3Z\\u001c1\\u001cM$' || bad "swipe: no card request"
out=$("$T" run --log 7 --timeout 10000 ingenico_rba SERIAL "$dir/tty" payment_start purchase 1000 contact 30000 \
    then payment_continue 10.00 0 then payment_complete 8A023030 2>&1)
case "$out" in
    *"needcontinue=yes"*"goonline=yes"*"status: REMOVE_CARD (2)"*"result: SUCCESS (1)"*) ;;
    *) bad "chip sale: $out" ;;
esac
[ "$(printf '%s\n' "$out" | grep -c '^result: SUCCESS (1)$')" -eq 3 ] || bad "chip sale: $out"
received | grep -q '^33\.04\.0000\\u001cD1004:01:a1\\u001cT8A:02:h3030\\u001c$' || bad "chip sale: no host answer"
out=$("$T" run --log 7 --timeout 10000 ingenico_rba SERIAL "$dir/tty" payment_start 1 1000 2 30000 then payment_start_cancel 2>&1)
[ "$(printf '%s\n' "$out" | grep -c '^result: SUCCESS (1)$')" -eq 2 ] || bad "start cancel: $out"
received | grep -q '^15\.6$' || bad "start cancel: no cancel message"
out=$("$T" run --log 7 --timeout 10000 ingenico_rba SERIAL "$dir/tty" payment_start purchase 1000 chip 30000 2>&1)
rc=$?
case "$rc $out" in "1 "*"result: INVALIDUSE (5)"*) ;; *) bad "unknown interface: $rc $out" ;; esac
stop_sim

[ $fail -eq 0 ] && echo "kdtool RBA checks passed"
exit $fail
