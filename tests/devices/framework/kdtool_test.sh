#!/bin/sh
# kdtool over the public interface: name lookups, the type list, IP server
# start refusals, an open refused for its connection type, a device
# type without driver machines, and USB HID devices that
# kdsim plays in the fake HID directory: listed, opened by serial number,
# busy for a second kdtool, unplugged and re-enumerated.
set -u
T=$1
# kdsim and its examples, for the fake HID directory checks (optional).
SIM=${2:-}
EXAMPLES=${3:-}
fail=0
check() {
    want=$1; shift
    got=$("$T" "$@" 2>/dev/null)
    if [ "$got" != "$want" ]; then echo "kdtool $*: got '$got', want '$want'"; fail=1; fi
}
check UNKNOWN result-name 35
check NONE result-name 0
check TIMEOUT result-name 21
check 1 type-from InGeNiCo_RbA
check 0 type-from ingenico
check verifone_vx type-name 3
check YES msg 7 12
check "PAS CHARGÉ" msg fr 54
check REEMBOLSO msg es 20
check NULL msg en 91
check "create: NULL" run nonsense IP x info
check "open: DEVICECONNUNSUPPORTED (13) Device does not support connection type" run verifone_vx IP 127.0.0.1:9 info
check "open: GENERICFAIL (12) Device failed to open connection: Failed to connect via IP: port out of range" run ingenico_rba IP 127.0.0.1:70000 info
check "open: GENERICFAIL (12) Device failed to open connection: Failed to connect via IP: the connection is not host:port" run ingenico_rba IP 127.0.0.1 info
check "HID|SERIAL|BLUETOOTH|IP|IPCLIENT" conns 31
check NONE conns 0
check 10 conn-from "serial|ip|usb"
check 0 conn-from IPCLIENT
check '1 ingenico_rba "Ingenico RBA 14+" "Ingenico" 0xFFFFB HID|SERIAL|BLUETOOTH|IP|IPCLIENT
3 verifone_vx "Verifone XPI" "Verifone" 0x27FFB SERIAL
4 idtech_spectrum_pro "ID TECH Spectrum Pro" "ID TECH" 0x2F640 HID|SERIAL
5 idtech_augusta "ID TECH Augusta" "ID TECH" 0x28000 HID' types
[ "$("$T" types --tcpx 2>/dev/null | tail -1)" = '2 ingenico_tcpx "Ingenico TCPX" "Ingenico" 0x65241 SERIAL' ] ||
    { echo "types --tcpx: TCPX not last"; fail=1; }
check "ipserver: idtech_augusta does not support IP Client connections" run --ipserver 7001 idtech_augusta IPCLIENT S1 open
check "ipserver: Port must be between 1 and 65535" run --ipserver 70000 ingenico_rba IPCLIENT S1 open
"$T" run >/dev/null 2>&1; [ $? -eq 2 ] || { echo "bad usage must exit 2"; fail=1; }

# A type whose device has no driver machines: the scripted test device with
# an empty script opens (no open machine) and answers an operation it has no
# answer for with FUNCNOTSUPPORTED.
nd=$(mktemp -d)
echo '{}' > "$nd/empty.json"
KD_SCRIPTED_TEST_SCRIPT="$nd/empty.json"
export KD_SCRIPTED_TEST_SCRIPT
check "open: SUCCESS (1)
result: FUNCNOTSUPPORTED (2)" run --timeout 10000 scripted_test SERIAL "$nd/dev" print hi
out=$("$T" run --log 4 scripted_test SERIAL "$nd/dev" open 2>&1)
case "$out" in
    *"]: OP START (1): open"*"]: KD OPEN: Device open SUCCESS"*) ;;
    *) echo "console log missing: $out"; fail=1 ;;
esac
unset KD_SCRIPTED_TEST_SCRIPT
rm -rf "$nd"
# Two processes through the fake HID directory: kdsim plays the devices,
# kdtool finds, opens and loses them.
if [ -n "$SIM" ]; then
    hd=$(mktemp -d)
    # Starts kdsim with the arguments given (after hid --dir DIR) and waits
    # for its first line; the pid is in $simpid.
    play() {
        d=$1; log=$2; shift 2
        "$SIM" "$@" >"$log" 2>&1 &
        simpid=$!
        i=0
        until grep -q "^hid " "$log"; do
            i=$((i + 1))
            [ $i -gt 2400 ] && { echo "kdsim did not start: $(cat "$log")"; fail=1; return 1; }
            sleep 0.05
        done
    }
    stop() { [ -n "$1" ] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null; }
    lists() {
        want=$1; shift
        got=$(env KSTD_FAKEHID_DIR="$hd/dev" "$T" hid "$@" 2>"$hd/err")
        [ "$got" = "$want" ] || { echo "kdtool hid $*: got '$got', want '$want'"; fail=1; }
    }
    rba_args="--vendor 0b00 --product 0071 --serial 80012345 --report-id 2 --report-length 32 --product-string iPP320"
    rba='' aug='' other='' boot='' only=''
    play "$hd/dev" "$hd/rba.log" --protocol rba --scenario "$EXAMPLES/rba-open-isc250.json" \
        hid --dir "$hd/dev" $rba_args --quiet --for 600 && rba=$simpid
    play "$hd/dev" "$hd/aug.log" hid --dir "$hd/dev" --vendor 0acd --product 3820 --serial A1 \
        --product-string Augusta --manufacturer "ID TECH" --quiet --for 600 && aug=$simpid
    play "$hd/dev" "$hd/other.log" hid --dir "$hd/dev" --vendor 1234 --product 5678 --serial X9 --quiet --for 600 &&
        other=$simpid
    [ "$(head -n 1 "$hd/rba.log")" = "hid $hd/dev/0b00-0071-80012345" ] ||
        { echo "kdsim's first line: $(head -n 1 "$hd/rba.log")"; fail=1; }

    # Listed by the types' HID rows (the device of unknown ids is not), in
    # the order of the types; a device being built (dot name) and a broken
    # description are not listed, and --debug says why the broken one is not.
    mkdir "$hd/dev/.new-A2" "$hd/dev/broken"
    sed 's/"A1"/"A2"/' "$hd/dev/0acd-3820-A1/device.json" >"$hd/dev/.new-A2/device.json"
    printf '{"vendor": 2765, "product": 14368' >"$hd/dev/broken/device.json"
    lists 'ingenico_rba "Ingenico RBA 14+" "iPP320" 80012345
idtech_augusta "ID TECH Augusta" "Augusta" A1'
    [ -s "$hd/err" ] && { echo "kdtool hid wrote on stderr: $(cat "$hd/err")"; fail=1; }
    lists 'ingenico_rba "Ingenico RBA 14+" "iPP320" 80012345
idtech_augusta "ID TECH Augusta" "Augusta" A1' --debug
    grep -q "fake HID device $hd/dev/broken skipped: device.json: not JSON" "$hd/err" ||
        { echo "no reason for the broken device: $(cat "$hd/err")"; fail=1; }
    grep -q "new-A2" "$hd/err" && { echo "a dot name was looked at: $(cat "$hd/err")"; fail=1; }

    # Opened by serial number; the library holds the lock while it has the
    # device open, and a second kdtool finds it busy.
    out=$(env KSTD_FAKEHID_DIR="$hd/dev" "$T" run --timeout 20000 ingenico_rba HID 80012345 info 2>&1)
    case "$out" in
        *"open: SUCCESS (1)"*"serialnum=80012345"*) ;;
        *) echo "open by serial: $out"; fail=1 ;;
    esac
    env KSTD_FAKEHID_DIR="$hd/dev" "$T" run ingenico_rba HID 80012345 open then delay 60000 >"$hd/first" 2>&1 &
    first=$!
    # Watched in /proc/locks: taking the lock to test it would make the
    # first kdtool's own open find the device busy.
    ino=$(stat -c %i "$hd/dev/0b00-0071-80012345/device.json")
    i=0
    until grep -Eq "FLOCK +ADVISORY +WRITE +[0-9]+ +[0-9a-f]+:[0-9a-f]+:$ino " /proc/locks; do
        i=$((i + 1)); [ $i -gt 2400 ] && { echo "the first kdtool never locked the device"; fail=1; break; }
        sleep 0.05
    done
    out=$(env KSTD_FAKEHID_DIR="$hd/dev" "$T" run --log 1 ingenico_rba HID 80012345 info 2>&1)
    case "$out" in
        *"Failed to connect via USB HID: HID device fakehiddir:$hd/dev/0b00-0071-80012345 is in use"*"open: GENERICFAIL"*) ;;
        *) echo "second open: $out"; fail=1 ;;
    esac

    # Unplugged (kdsim stops): the first kdtool's device reports the
    # disconnect, and the device is gone from the list and the directory.
    stop "$rba"
    wait "$first"
    case "$(cat "$hd/first")" in
        *"open: SUCCESS (1)"*"DEVICE_DISCONNECTED (17)"*) ;;
        *) echo "unplug: $(cat "$hd/first")"; fail=1 ;;
    esac
    [ -e "$hd/dev/0b00-0071-80012345" ] && { echo "the unplugged device is still there"; fail=1; }
    lists 'idtech_augusta "ID TECH Augusta" "Augusta" A1'

    # The reader re-enumerates under another serial number: found.
    play "$hd/dev" "$hd/boot.log" hid --dir "$hd/dev" --vendor 0b00 --product 0071 --serial Bootloader0001 \
        --report-id 2 --report-length 32 --product-string Bootloader --quiet --for 600 && boot=$simpid
    lists 'ingenico_rba "Ingenico RBA 14+" "Bootloader" Bootloader0001
idtech_augusta "ID TECH Augusta" "Augusta" A1'

    # Nothing of a known type: none, exit 1.
    mkdir "$hd/only"
    mv "$hd/dev/broken" "$hd/only/"
    play "$hd/only" "$hd/only.log" hid --dir "$hd/only" --vendor 1234 --product 5678 --serial Y1 --quiet --for 600 &&
        only=$simpid
    got=$(env KSTD_FAKEHID_DIR="$hd/only" "$T" hid 2>/dev/null)
    rc=$?
    [ "$got" = "none" ] && [ $rc -eq 1 ] || { echo "no known device: got '$got' ($rc), want 'none' (1)"; fail=1; }

    # A directory others may write to is ignored, with one warning.
    chmod o+w "$hd/dev"
    lists none
    [ "$(grep -c "KSTD_FAKEHID_DIR names $hd/dev, which is writable by others" "$hd/err")" = 1 ] &&
        [ "$(wc -l <"$hd/err")" = 1 ] || { echo "world-writable: $(cat "$hd/err")"; fail=1; }
    chmod o-w "$hd/dev"

    for p in $aug $other $boot $only; do stop "$p"; done
    [ -z "$(ls -A "$hd/dev" | grep -v '^\.new-A2$')" ] || { echo "left behind: $(ls -A "$hd/dev")"; fail=1; }
    rm -rf "$hd"
fi
[ $fail -eq 0 ] && echo "kdtool checks passed"
exit $fail
