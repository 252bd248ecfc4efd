#!/bin/sh
# kdtool over the public interface: name lookups, the type list, IP server
# start refusals, an open refused for its connection type, and a device
# opened over a pseudo-terminal made by socat.
set -u
T=$1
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

if command -v socat >/dev/null 2>&1; then
    dir=$(mktemp -d)
    socat pty,raw,echo=0,link="$dir/dev" pty,raw,echo=0,link="$dir/peer" &
    pid=$!
    i=0
    while [ ! -e "$dir/dev" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
    # No driver has joined the library for this type yet: the device opens
    # (no open machine), the operation is not supported.
    check "open: SUCCESS (1)
result: FUNCNOTSUPPORTED (2)" run --timeout 10000 idtech_spectrum_pro SERIAL "$dir/dev" info
    out=$("$T" run --log 4 idtech_spectrum_pro SERIAL "$dir/dev" open 2>&1)
    case "$out" in
        *"]: OP START (1): open"*"]: KD OPEN: Device open SUCCESS"*) ;;
        *) echo "console log missing: $out"; fail=1 ;;
    esac
    kill $pid 2>/dev/null
    wait $pid 2>/dev/null
    rm -rf "$dir"
else
    echo "socat not installed: pty run skipped"
fi
[ $fail -eq 0 ] && echo "kdtool checks passed"
exit $fail
