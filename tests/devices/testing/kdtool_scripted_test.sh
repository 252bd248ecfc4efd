#!/bin/sh
# kdtool with the scripted test device, through the kdevices library as a
# program links it: no such type without a script; with one it opens over
# a connection that does not exist, answers from the script, is listed last
# among the types, records what it was asked, and a bad script makes no
# device but says why.
set -u
T=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
check() {
    want=$1; shift
    got=$("$T" "$@" 2>/dev/null)
    if [ "$got" != "$want" ]; then echo "kdtool $*: got '$got', want '$want'"; fail=1; fi
}

unset KD_SCRIPTED_TEST_SCRIPT KD_SCRIPTED_TEST_RECORD
check 0 type-from scripted_test
check UNKNOWN type-name 99
check "create: NULL" run scripted_test SERIAL /dev/none info
"$T" types | grep -q scripted_test && { echo "types lists scripted_test without a script"; fail=1; }

cat > "$dir/s.json" <<'EOF'
{"model": "Lane", "manufacturer": "Acme", "capabilities": ["EMV", "SIGNATURE"], "serialnum": "S-42",
 "ops": {"confirm": {"default": {"result": "DECLINE"}}}}
EOF
KD_SCRIPTED_TEST_SCRIPT="$dir/s.json"
KD_SCRIPTED_TEST_RECORD="$dir/record.jsonl"
export KD_SCRIPTED_TEST_SCRIPT KD_SCRIPTED_TEST_RECORD
check 99 type-from SCRIPTED_TEST
check scripted_test type-name 99
got=$("$T" types | tail -1)
want='99 scripted_test "Lane" "Acme" 0x11 HID|SERIAL|BLUETOOTH|IP|IPCLIENT'
[ "$got" = "$want" ] || { echo "types: last line '$got', want '$want'"; fail=1; }
check "open: SUCCESS (1)
result: SUCCESS (1)
serialnum=S-42" run scripted_test SERIAL /dev/no-such-port info
check "open: SUCCESS (1)
result: DECLINE (18)" run scripted_test IP 192.0.2.1:9 confirm "OK?"
check "open: SUCCESS (1)
result: FUNCNOTSUPPORTED (2)" run scripted_test HID "" print hi
grep -q '"op":"confirm","call":1,"args":{"prompt":"OK?"},"start":1}$' "$dir/record.jsonl" ||
    { echo "record lacks the confirm call:"; cat "$dir/record.jsonl"; fail=1; }
grep -q '"op":"print","call":1,"args":{"size":"2","data_base64":"aGk="},"start":2,"unscripted":true' "$dir/record.jsonl" ||
    { echo "record lacks the refused print"; fail=1; }

echo '{"ops": {"signature": {"default": {"result": "SUCESS"}}}}' > "$dir/bad.json"
out=$(KD_SCRIPTED_TEST_SCRIPT="$dir/bad.json" "$T" run scripted_test SERIAL /dev/none info 2>&1)
case "$out" in
    *"kdevices: scripted_test: $dir/bad.json: ops.signature.default.result: unknown result \"SUCESS\""*"create: NULL"*) ;;
    *) echo "bad script: $out"; fail=1 ;;
esac
[ $fail -eq 0 ] && echo "kdtool scripted checks passed"
exit $fail
