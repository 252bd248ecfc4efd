#!/bin/sh
# kdtool against the RBA terminal simulator (kdsim --protocol rba), with
# the example load file: a full load whose files the terminal saves, the
# load identifier, the prompts, keyed entry, PIN and a signature written
# as a TIFF file (card data printed in clear, as asked). Usage: kdtool_rba_sim_test.sh kdtool kdsim load.json
set -u
T=$1
SIM=$2
LOAD=$3
dir=$(mktemp -d)
simpid=
cleanup() {
    [ -n "$simpid" ] && kill "$simpid" 2>/dev/null && wait "$simpid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }
mkdir -p "$dir/saved"
cat >"$dir/scenario.json" <<'JSON'
{
  "unit": {"model": "iSC250", "serial": "80012345", "app_version": "2100", "kernel": "526", "stored_serial": "80012345"},
  "signature": {"status": "0", "sample": true, "block_size": 30},
  "keys": [{"form": "PVASEL.K3Z", "key": "B"}, {"form": "AMTV.K3Z", "key": "N"}, {"form": "PVCSEL.K3Z", "key": "A"}],
  "inputs": [{"prompt": 155, "value": "012"}, {"prompt": 251, "value": "02134"}],
  "pin": {"status": "0", "block": "8B3C2F1E0A9D4C57", "ksn": "FFFF9876543210E00007"},
  "cards": [{"kind": "keyed", "pan": "4761739001010010", "expiry": "2512"}]
}
JSON
"$SIM" --protocol rba --scenario "$dir/scenario.json" --save-dir "$dir/saved" pty --link "$dir/tty" --quiet \
    --for 120 >"$dir/sim.log" 2>&1 &
simpid=$!
i=0
until [ -e "$dir/tty" ]; do
    i=$((i + 1)); [ $i -gt 200 ] && { echo "no simulator"; cat "$dir/sim.log"; exit 1; }
    sleep 0.05
done

out=$("$T" run --timeout 15000 --show-card-data --load "$LOAD" ingenico_rba SERIAL "$dir/tty" \
    load 1 then needs_reboot then get_loadidentifier then select_amount tip purchase 10.00 then confirm "OK?" \
    then cardclass 3 then input zip then keyed purchase 10.00 3 then pin 4000056655665556 1 \
    then signature_file "$dir/sig.tif" 2>&1)
expect() { case "$out" in *"$1"*) ;; *) bad "no '$1' in: $out" ;; esac; }
expect "needs_reboot: 1"
expect "loadid=5A1B2C3D"
expect "percent=18"
expect "confirmed=no"
expect "cardclass=2"
expect "input=02134"
expect "cv=012"
expect "ksn=9876543210E00007"
expect "image: $dir/sig.tif"
case "$out" in *"FAILURE"*|*"ERROR"*|*"image="*) bad "unexpected: $out" ;; esac

for f in EMVCONTACT.XML EMVCLESS.XML EMVCLPR.XML; do
    [ -f "$dir/saved/$f" ] || { bad "$f not saved"; continue; }
    if command -v xmllint >/dev/null 2>&1; then
        xmllint --noout "$dir/saved/$f" || bad "$f is no XML"
    fi
done
grep -q '<node tag="0x9F92810D">000000002500</node>' "$dir/saved/EMVCLESS.XML" || bad "no Visa floor limit"
if command -v tiffinfo >/dev/null 2>&1; then
    tiffinfo "$dir/sig.tif" 2>&1 | grep -q "CCITT Group 4" || bad "signature: $(tiffinfo "$dir/sig.tif" 2>&1)"
fi

# A load file with an unknown field stops kdtool before the device.
printf '{"fields": {"nosuchfield": "1"}}' >"$dir/bad.json"
"$T" run --load "$dir/bad.json" ingenico_rba SERIAL "$dir/tty" info >/dev/null 2>&1
[ $? -eq 2 ] || bad "a bad load file is no usage error"

[ $fail -eq 0 ] && echo "kdtool against the RBA simulator: passed"
exit $fail
