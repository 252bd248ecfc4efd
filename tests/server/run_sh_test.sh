#!/usr/bin/env bash
# Runs scripts/run.sh as the README says, in a private configuration
# directory on free ports, sends the curl and kvx examples it prints (one of
# them through pravine to the simulator), asks the terminal simulator it
# started for its information, runs the README's sale and its
# txnstart/txnfinish pair, and checks that Ctrl-C stops pravine and both
# simulators; then once for each other device type run.sh simulates (the
# sale it prints is approved and the simulator saw it); then once more with
# a real terminal named instead, where no terminal simulator starts.
set -euo pipefail
root=$1
t=$(mktemp -d)
runner=""
cleanup() {
  [ -n "$runner" ] && kill -INT -- "-$runner" 2>/dev/null || true
  sleep 0.5
  [ -n "$runner" ] && kill -KILL -- "-$runner" 2>/dev/null || true
  # The programs run in sessions of their own: whatever a failed run left.
  pkill -KILL -f -- "$t/.config/" 2>/dev/null || true
  rm -rf "$t"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# The configuration goes where a user's does, ~/.config (the README's
# commands name it so).
unset XDG_CONFIG_HOME
export HOME=$t PRAVINE_PORT=$(free_port) KALVEX_SIM_PORT=$(free_port)

# A script started in the background ignores SIGINT, which a Ctrl-C at a
# terminal would deliver; env gives it back.
start_run() {
  # Emptied here, not by the background job's redirection, which may come
  # after the first look below: that look would find the last run's output.
  : > "$t/out"
  setsid env --default-signal=INT "$root/scripts/run.sh" "$@" >> "$t/out" 2>&1 < /dev/null &
  runner=$!
  for _ in $(seq 1800); do
    grep -q '^Ctrl-C stops them all' "$t/out" && break
    kill -0 "$runner" 2>/dev/null || { cat "$t/out"; echo "run.sh ended early"; exit 1; }
    sleep 0.1
  done
  grep -q '^Ctrl-C stops them all' "$t/out" || { cat "$t/out"; echo "no examples printed"; exit 1; }
}
# Ctrl-C stops everything, pravine in order.
interrupt_run() {
  kill -INT -- "-$runner"
  for _ in $(seq 300); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$runner" 2>/dev/null; then echo "run.sh still running after Ctrl-C"; exit 1; fi
  for _ in $(seq 50); do
    pgrep -f -- "$t/.config/" >/dev/null || break
    sleep 0.1
  done
  if pgrep -f -- "$t/.config/" >/dev/null; then
    pgrep -af -- "$t/.config/"; echo "a process was left behind"; exit 1
  fi
  grep -q 'DEINIT Pravine is exiting' "$t/out" || { cat "$t/out"; echo "pravine did not shut down in order"; exit 1; }
  runner=""
}

if "$root/scripts/run.sh" --bogus > "$t/usage" 2>&1; then echo "an unknown option was taken"; exit 1; fi
grep -q 'unknown option --bogus' "$t/usage" || { cat "$t/usage"; exit 1; }
if "$root/scripts/run.sh" --type ingenico_foo > "$t/usage" 2>&1; then echo "an unknown type was simulated"; exit 1; fi
grep -q 'no simulator of the device type ingenico_foo; one of: ingenico_rba ingenico_tcpx verifone_vx idtech_augusta idtech_spectrum_pro' \
  "$t/usage" || { cat "$t/usage"; exit 1; }

# The RBA scenario as the run.sh before had written it, whose customer
# never confirmed an amount: run.sh brings it up to date.
mkdir -p "$t/.config/kdsim"
cp "$root/tests/server/run_sh_rba_scenario_before.json" "$t/.config/kdsim/rba-terminal.json"
start_run
grep -q '"form": "AMTV.K3Z", "key": "Y"' "$t/.config/kdsim/rba-terminal.json" ||
  { cat "$t/.config/kdsim/rba-terminal.json"; echo "the older scenario was kept"; exit 1; }
curl_cmd=$(grep -E '^  curl .*version' "$t/out")
kvx_cmd=$(grep -E '^  .*/kvx .*p_action=ping' "$t/out")
pass_cmd=$(grep -E '^  .*/kvx .*p_action=passthrough' "$t/out")
xml=$(bash -c "$curl_cmd -s")
echo "$xml" > "$t/reply.xml"
code=$(xmllint --xpath 'string(/KalvexResp/Resp/p_errorcode)' "$t/reply.xml")
verb=$(xmllint --xpath 'string(/KalvexResp/Resp/verbiage)' "$t/reply.xml")
[ "$code" = SUCCESS ] || { echo "curl example: $xml"; exit 1; }
[ "$verb" = "8.4.1 BUILD 51439 (linux x64)" ] || { echo "curl example: $xml"; exit 1; }
kv=$(bash -c "$kvx_cmd")
# Here-strings, not echo piped into grep -q: grep leaves at its first match,
# and under pipefail an echo still writing a later line fails the check.
grep -qx 'verbiage=PONG' <<<"$kv" || { echo "kvx example: $kv"; exit 1; }
grep -qx 'p_errorcode=SUCCESS' <<<"$kv" || { echo "kvx example: $kv"; exit 1; }
grep -q '^\[kalvex-sim\] port ' "$t/out" || { echo "no simulator output"; exit 1; }
csv=$(bash -c "$pass_cmd")
[ "$(echo "$csv" | head -1 | tr -d '\r')" = "batchnum,sub,status,totaltransnum,totaltransamount" ] || { echo "passthrough example: $csv"; exit 1; }


# The terminal simulator runs on the link it names, as an iSC250.
grep -qx "\[kdsim\] pty $t/.config/kdsim/rba-tty" "$t/out" || { cat "$t/out"; echo "no terminal simulator"; exit 1; }
grep -q "^The terminal is p_device=SER:$t/.config/kdsim/rba-tty p_devicetype=ingenico_rba\." "$t/out" ||
  { cat "$t/out"; echo "the terminal is not named"; exit 1; }
info=$(bash -c "${kvx_cmd/p_action=ping/p_action=deviceinfo username=acme:clerk password=pw p_device=SER:$t/.config/kdsim/rba-tty p_devicetype=ingenico_rba}")
grep -qx 'p_errorcode=SUCCESS' <<<"$info" || { echo "deviceinfo: $info"; exit 1; }
grep -qx 'device_model=iSC250' <<<"$info" || { echo "deviceinfo: $info"; exit 1; }

# The README's complete chip sale: its curl and kvx commands as they stand
# (only the port is this run's) get the replies the README shows, key for
# key; ttid and auth only have the README's shape, the simulator counting
# its sales.
python3 - "$root" "$PRAVINE_PORT" "$t/out" <<'PY'
import re, subprocess, sys, time, xml.etree.ElementTree as ET
root, port, log = sys.argv[1], sys.argv[2], sys.argv[3]
lines = open(root + "/README.md").read().split("\n")
start = lines.index("### A complete chip sale")

def command_and_reply(prefix, fence):
    i = next(n for n in range(start, len(lines)) if lines[n].startswith(prefix))
    cmd = [lines[i]]
    while cmd[-1].endswith("\\"):
        i += 1
        cmd.append(lines[i])
    i = lines.index(fence, i) + 1
    reply = lines[i:lines.index("```", i)]
    return "\n".join(cmd).replace("localhost:8123", "localhost:" + port), reply

def terminal_free():
    # pravine answers before the card has left the reader; a POS (and this
    # test) sends its next sale once the terminal is let go.
    for _ in range(300):
        text = open(log, errors="replace").read()
        if text.count("' in use") == text.count("' NOT in use"):
            return
        time.sleep(0.1)
    sys.exit("the terminal stayed in use")

def run(cmd):
    terminal_free()
    return run_now(cmd)

# The txnfinish goes to the terminal its txnstart holds: no wait for it.
def run_now(cmd):
    r = subprocess.run(["bash", "-c", cmd], cwd=root, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        sys.exit("README command failed (%d): %s\n%s" % (r.returncode, cmd, r.stderr))
    return r.stdout

def compare(what, shown, got):
    bad = []
    if list(shown) != list(got):
        bad.append("keys: README %s, reply %s" % (list(shown), list(got)))
    for k, v in shown.items():
        g = got.get(k)
        if k in ("ttid", "auth"):
            if g is None or re.sub("[0-9]", "9", g) != re.sub("[0-9]", "9", v):
                bad.append("%s: README %r, reply %r" % (k, v, g))
        elif g != v:
            bad.append("%s: README %r, reply %r" % (k, v, g))
    if bad:
        sys.exit(what + " reply differs from the README:\n  " + "\n  ".join(bad))

cmd, shown = command_and_reply("curl ", "```xml")
out = run(cmd)
got_doc, shown_doc = ET.fromstring(out), ET.fromstring("\n".join(shown))
for doc in (got_doc, shown_doc):
    if doc.tag != "KalvexResp" or doc.find("DataTransferStatus").get("code") != "SUCCESS":
        sys.exit("curl reply: " + out)
if got_doc.find("Resp").get("identifier") != shown_doc.find("Resp").get("identifier"):
    sys.exit("curl reply identifier: " + out)
compare("curl", {e.tag: e.text or "" for e in shown_doc.find("Resp")}, {e.tag: e.text or "" for e in got_doc.find("Resp")})

cmd, shown = command_and_reply("build/release/tools/kvx/kvx ", "```text")
out = run(cmd)
kv = lambda text: dict(l.split("=", 1) for l in text if l)
compare("kvx", kv(shown), kv(out.split("\n")))
for k in ("p_errorcode", "code", "verbiage"):
    print("README sale", k, kv(shown)[k])

# The txnstart/txnfinish pair as the README has it: the card is read first,
# the amount comes with the finish and the customer confirms it.
pair_at = lines.index("### A sale started before its amount is known")
fence = lines.index("```sh", pair_at)
block = lines[fence + 1:lines.index("```", fence + 1)]
pair, cmd = [], ""
for line in block:
    cmd += line[:-1] + " " if line.endswith("\\") else line
    if not line.endswith("\\"):
        pair.append(cmd.replace("localhost:8123", "localhost:" + port))
        cmd = ""
if len(pair) != 2 or "p_action=txnstart" not in pair[0] or "p_action=txnfinish" not in pair[1]:
    sys.exit("the README's pair: %r" % pair)
started = kv(run(pair[0]).split("\n"))
if started.get("p_errorcode") != "SUCCESS" or started.get("verbiage") != "Transaction started":
    sys.exit("txnstart: %r" % started)
finished = kv(run_now(pair[1]).split("\n"))
for k, v in (("p_errorcode", "SUCCESS"), ("code", "AUTH"), ("verbiage", "Approved")):
    if finished.get(k) != v:
        sys.exit("txnfinish: %r" % finished)
print("README pair", finished["code"])
PY

# A sale in flight when Ctrl-C comes is finished and answered before pravine
# ends, and run.sh says what it waits for.
sale_cmd=$(grep -E '^  .*/kvx .*p_action=txnrequest' "$t/out")
for _ in $(seq 300); do
  [ "$(grep -c "' in use" "$t/out")" = "$(grep -c "' NOT in use" "$t/out")" ] && break
  sleep 0.1
done
n_sent=$(grep -c 'Payment to Kalvex' "$t/out" || true)
bash -c "$sale_cmd" > "$t/sale.out" 2>&1 &
sale_pid=$!
for _ in $(seq 300); do
  [ "$(grep -c 'Payment to Kalvex' "$t/out" || true)" -gt "$n_sent" ] && break
  sleep 0.1
done
interrupt_run
wait "$sale_pid" || { cat "$t/sale.out"; echo "the sale in flight got no answer"; exit 1; }
grep -qx 'p_errorcode=SUCCESS' "$t/sale.out" || { cat "$t/sale.out"; echo "the sale in flight failed"; exit 1; }
grep -q '^run.sh: stopping pravine: it finishes the transactions in flight first, waited for up to 100 s' "$t/out" ||
  { cat "$t/out"; echo "run.sh did not say what it waits for"; exit 1; }

# Every other type run.sh simulates: the sale it prints is approved (by
# chip or by swipe, as the type sells), and the simulator it started saw
# the sale.
for spec in "ingenico_tcpx chip SER tcpx-tty 58.A040 PURCHASE \$10.00" \
  "verifone_vx chip SER xpi-tty card entry: amount=1000" \
  "idtech_augusta swiped HID AUG0012345 card swiped" \
  "idtech_spectrum_pro swiped SER spectrum-tty card read"; do
  read -r type mode conn where seen <<< "$spec"
  case $conn in
    SER) device=SER:$t/.config/kdsim/$where ;;
    HID) device=HID:$where ;;
  esac
  start_run --type "$type"
  grep -q "^The terminal is p_device=$device p_devicetype=$type\." "$t/out" ||
    { cat "$t/out"; echo "$type: the device is not named"; exit 1; }
  sale_cmd=$(grep -E '^  .*/kvx .*p_action=txnrequest' "$t/out")
  bash -c "$sale_cmd" > "$t/sale.out" 2>&1 || { cat "$t/sale.out"; echo "$type: the printed sale failed"; exit 1; }
  for kv in code=AUTH p_errorcode=SUCCESS rcpt_entry_mode=$mode; do
    grep -qx "$kv" "$t/sale.out" || { cat "$t/sale.out"; echo "$type: no $kv"; exit 1; }
  done
  grep -qF "\"data\":\"$seen" "$t/.config/kdsim/record.jsonl" ||
    { cat "$t/.config/kdsim/record.jsonl"; echo "$type: the simulator did not record '$seen'"; exit 1; }
  interrupt_run
  echo "run.sh --type $type sold"
done

# A real terminal instead: no simulator of it, and the examples name it.
start_run --terminal /dev/ttyUSB9
grep -q '^\[kdsim\]' "$t/out" && { cat "$t/out"; echo "a terminal simulator started"; exit 1; }
grep -q '^The terminal is p_device=SER:/dev/ttyUSB9 p_devicetype=ingenico_rba\.' "$t/out" ||
  { cat "$t/out"; echo "the terminal is not named"; exit 1; }
grep -q '<p_device>SER:/dev/ttyUSB9</p_device>' "$t/out" || { cat "$t/out"; echo "the sale example does not name it"; exit 1; }
interrupt_run
echo "7 passed, 0 failed"
