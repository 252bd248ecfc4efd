#!/usr/bin/env bash
# Runs scripts/run.sh as the README says, in a private configuration
# directory on free ports: first with the payment-server simulator's port
# held by another program (the start fails and leaves no configuration that
# names that port); then it sends the curl and kvx examples it prints (one
# of them through pravine to the simulator), asks the terminal simulator it
# started for its information, checks that every program it prints was
# built, that a second run.sh on the same configuration is refused while the
# first sells, runs the README's sale, its void and status and its
# txnstart/txnfinish pair, and checks that Ctrl-C stops pravine and both
# simulators; then once for each other device type run.sh simulates (the
# sale it prints is approved and the simulator saw it; the first with
# another PRAVINE_PORT, which run.sh says it does not apply); then once more
# with a real terminal named instead, where no terminal simulator starts.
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
# A port free now, below the kernel's ephemeral range (which another
# program's outgoing connection may take at any time) and apart from the
# ones given. A port can still be taken before run.sh's programs bind it:
# start_run then picks new ones and starts again.
free_port() {
  python3 - "$@" <<'PY'
import random, socket, sys
taken = set(int(a) for a in sys.argv[1:])
for _ in range(200):
    port = random.randint(20000, 32000)
    if port in taken or port == 8123:
        continue
    try:
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with socket.socket(family) as s:
                s.bind((host, port))
    except OSError:
        continue
    print(port)
    break
PY
}
# The configuration goes where a user's does, ~/.config (the README's
# commands name it so).
unset XDG_CONFIG_HOME
PRAVINE_PORT=$(free_port)
KALVEX_SIM_PORT=$(free_port "$PRAVINE_PORT")
export HOME=$t PRAVINE_PORT KALVEX_SIM_PORT
# fail WHY: the test fails with run.sh's output, pravine's log among it
# (lines "[pravine] "), and what the device simulator recorded.
fail() {
  echo "--- run.sh's output, with the logs of pravine and the simulators:"
  cat "$t/out" 2>/dev/null || true
  if [ -s "$t/.config/kdsim/record.jsonl" ]; then
    echo "--- the device simulator's record (last 40 lines):"
    tail -n 40 "$t/.config/kdsim/record.jsonl"
  fi
  echo "FAILED: $*"
  exit 1
}
# The ports in the configuration run.sh wrote, when they had to change.
set_ports() {
  local ini=$t/.config/Pravine/pravine.ini
  [ -e "$ini" ] || return 0
  sed -i -e "/^\[pravine\]/,/^\[/ s/^port=.*/port=$PRAVINE_PORT/" \
    -e "/^\[kalvex\]/,/^\[/ s/^port=.*/port=$KALVEX_SIM_PORT/" "$ini"
}

# A script started in the background ignores SIGINT, which a Ctrl-C at a
# terminal would deliver; env gives it back.
# A port taken by another program before run.sh's programs bound it: new
# ports and another start, a few times.
start_run() {
  local attempt
  for attempt in 1 2 3 4 5; do
    start_run_once "$@" && return 0
    grep -qE "cannot listen on 127\.0\.0\.1:$KALVEX_SIM_PORT: |already running on port $PRAVINE_PORT|Failed to bind to network" \
      "$t/out" || fail "run.sh ended early"
    echo "a port was taken before run.sh bound it: new ports (attempt $attempt)"
    PRAVINE_PORT=$(free_port)
    KALVEX_SIM_PORT=$(free_port "$PRAVINE_PORT")
    set_ports
  done
  fail "run.sh ended early five times on taken ports"
}
# run_env: further variables for run.sh (NAME=VALUE words).
run_env=()
start_run_once() {
  # Emptied here, not by the background job's redirection, which may come
  # after the first look below: that look would find the last run's output.
  : > "$t/out"
  setsid env --default-signal=INT "${run_env[@]}" "$root/scripts/run.sh" "$@" >> "$t/out" 2>&1 < /dev/null &
  runner=$!
  # The build may take minutes on a fresh tree: no bound but the test's.
  while ! grep -q '^Ctrl-C stops them all' "$t/out"; do
    if ! kill -0 "$runner" 2>/dev/null; then
      wait "$runner" 2>/dev/null || true
      runner=""
      return 1
    fi
    sleep 0.1
  done
}
# Ctrl-C stops everything, pravine in order.
interrupt_run() {
  kill -INT -- "-$runner"
  for _ in $(seq 300); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$runner" 2>/dev/null; then fail "run.sh still running after Ctrl-C"; fi
  for _ in $(seq 50); do
    pgrep -f -- "$t/.config/" >/dev/null || break
    sleep 0.1
  done
  if pgrep -f -- "$t/.config/" >/dev/null; then
    pgrep -af -- "$t/.config/"; fail "a process was left behind"
  fi
  grep -q 'DEINIT Pravine is exiting' "$t/out" || fail "pravine did not shut down in order"
  runner=""
  [ -d "$t/.config/pravinetester/logs" ] || fail "the test client's log folder went with run.sh"
}

if "$root/scripts/run.sh" --bogus > "$t/usage" 2>&1; then echo "an unknown option was taken"; exit 1; fi
grep -q 'unknown option --bogus' "$t/usage" || { cat "$t/usage"; exit 1; }
if "$root/scripts/run.sh" --type ingenico_foo > "$t/usage" 2>&1; then echo "an unknown type was simulated"; exit 1; fi
grep -q 'no simulator of the device type ingenico_foo; one of: ingenico_rba ingenico_tcpx verifone_vx idtech_augusta idtech_spectrum_pro' \
  "$t/usage" || { cat "$t/usage"; exit 1; }

# A first start whose payment-server simulator finds its port held by
# another program fails, and removes the configuration it wrote: the next
# run.sh, given another port, uses that one.
ini=$t/.config/Pravine/pravine.ini
for attempt in 1 2 3 4 5; do
  set +e
  python3 -c '
import socket, subprocess, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(99)
s.listen()
sys.exit(subprocess.call(sys.argv[2:], stdin=subprocess.DEVNULL))' "$KALVEX_SIM_PORT" "$root/scripts/run.sh" > "$t/failed" 2>&1
  rc=$?
  set -e
  [ $rc = 99 ] || break
  KALVEX_SIM_PORT=$(free_port "$PRAVINE_PORT")
done
[ $rc != 0 ] && [ $rc != 99 ] || { cat "$t/failed"; fail "run.sh started beside a program on its simulator's port"; }
grep -q "^the payment-server simulator did not start" "$t/failed" || { cat "$t/failed"; fail "the failed start did not say what failed"; }
[ ! -e "$ini" ] || { cat "$t/failed" "$ini"; fail "the failed start left its configuration"; }
grep -qx "run.sh: removed $ini, which this start wrote (pravine port $PRAVINE_PORT, the payment-server simulator's $KALVEX_SIM_PORT): the next run.sh writes it again (PRAVINE_PORT, KALVEX_SIM_PORT)" \
  "$t/failed" || { cat "$t/failed"; fail "the failed start did not say it removed its configuration"; }
KALVEX_SIM_PORT=$(free_port "$PRAVINE_PORT" "$KALVEX_SIM_PORT")

# The RBA scenario as the run.sh before had written it, whose customer
# never confirmed an amount: run.sh brings it up to date.
mkdir -p "$t/.config/kdsim"
cp "$root/tests/server/run_sh_rba_scenario_before.json" "$t/.config/kdsim/rba-terminal.json"
start_run
grep -q '"form": "AMTV.K3Z", "key": "Y"' "$t/.config/kdsim/rba-terminal.json" ||
  { cat "$t/.config/kdsim/rba-terminal.json"; fail "the older scenario was kept"; }
grep -q "^port=$KALVEX_SIM_PORT\$" "$ini" || { cat "$ini"; fail "the configuration does not have the simulator's new port"; }
curl_cmd=$(grep -E '^  curl .*version' "$t/out")
kvx_cmd=$(grep -E '^  .*/kvx .*p_action=ping' "$t/out")
pass_cmd=$(grep -E '^  .*/kvx .*p_action=passthrough' "$t/out")
xml=$(bash -c "$curl_cmd -s")
echo "$xml" > "$t/reply.xml"
code=$(xmllint --xpath 'string(/KalvexResp/Resp/p_errorcode)' "$t/reply.xml")
verb=$(xmllint --xpath 'string(/KalvexResp/Resp/verbiage)' "$t/reply.xml")
[ "$code" = SUCCESS ] || fail "curl example: $xml"
[ "$verb" = "8.4.1 BUILD 51439 (linux x64)" ] || fail "curl example: $xml"
kv=$(bash -c "$kvx_cmd")
# Here-strings, not echo piped into grep -q: grep leaves at its first match,
# and under pipefail an echo still writing a later line fails the check.
grep -qx 'verbiage=PONG' <<<"$kv" || fail "kvx example: $kv"
grep -qx 'p_errorcode=SUCCESS' <<<"$kv" || fail "kvx example: $kv"
grep -q '^\[kalvex-sim\] port ' "$t/out" || fail "no simulator output"
csv=$(bash -c "$pass_cmd")
[ "$(echo "$csv" | head -1 | tr -d '\r')" = "batchnum,sub,status,totaltransnum,totaltransamount" ] || fail "passthrough example: $csv"


# The terminal simulator runs on the link it names, as an iSC250.
grep -qx "\[kdsim\] pty $t/.config/kdsim/rba-tty" "$t/out" || fail "no terminal simulator"
grep -q "^The terminal is p_device=SER:$t/.config/kdsim/rba-tty p_devicetype=ingenico_rba\." "$t/out" ||
  fail "the terminal is not named"
info=$(bash -c "${kvx_cmd/p_action=ping/p_action=deviceinfo username=acme:clerk password=pw p_device=SER:$t/.config/kdsim/rba-tty p_devicetype=ingenico_rba}")
grep -qx 'p_errorcode=SUCCESS' <<<"$info" || fail "deviceinfo: $info"
grep -qx 'device_model=iSC250' <<<"$info" || fail "deviceinfo: $info"

# What run.sh prints to run exists: each program its examples start, and
# the test client's log folder, which is kept under the configuration.
grep -E '^  /' "$t/out" > "$t/printed"
# kvx three times, the test client once.
[ "$(wc -l < "$t/printed")" -ge 4 ] || fail "run.sh printed fewer commands than it should"
while read -r program _; do
  [ -x "$program" ] || fail "run.sh prints $program, which was not built"
done < "$t/printed"
tester_cmd=$(grep -E '^  .*/tester/pravinetester ' "$t/out") || fail "no test client command printed"
tester_logs=${tester_cmd##* -d }
[ "$tester_logs" = "$t/.config/pravinetester/logs" ] && [ -d "$tester_logs" ] ||
  fail "the test client's log folder is $tester_logs"
for program in tester/pravinetester-receipt tools/kdtool/kdtool tests/tester/planrun/pravinetester-planrun; do
  [ -x "$root/build/release/$program" ] || fail "the README's $program was not built"
done

# terminal_free: the last transaction has let the terminal go (pravine
# answers before the card has left the reader).
terminal_free() {
  for _ in $(seq 300); do
    [ "$(grep -c "' in use" "$t/out")" = "$(grep -c "' NOT in use" "$t/out")" ] && return 0
    sleep 0.1
  done
  fail "the terminal stayed in use"
}
# A second run.sh with the same configuration, while the first sells: it is
# refused at once, names the first, and leaves its link and its sale alone.
sale_cmd=$(grep -E '^  .*/kvx .*p_action=txnrequest' "$t/out")
terminal_free
n_sent=$(grep -c 'Payment to Kalvex' "$t/out" || true)
bash -c "$sale_cmd" > "$t/sale.out" 2>&1 &
sale_pid=$!
for _ in $(seq 600); do
  [ "$(grep -c 'Payment to Kalvex' "$t/out" || true)" -gt "$n_sent" ] && break
  sleep 0.1
done
[ "$(grep -c 'Payment to Kalvex' "$t/out" || true)" -gt "$n_sent" ] ||
  { cat "$t/sale.out"; fail "the sale did not reach the payment server"; }
if "$root/scripts/run.sh" > "$t/second" 2>&1 < /dev/null; then cat "$t/second"; fail "a second run.sh started"; fi
grep -qx "run.sh: another run.sh (pid $runner) is running with the configuration in $t/.config; stop it first, or give this one another XDG_CONFIG_HOME" \
  "$t/second" || { cat "$t/second"; fail "the second run.sh did not name the first"; }
grep -q 'configuring\|building' "$t/second" && { cat "$t/second"; fail "the second run.sh went on to build"; }
wait "$sale_pid" || { cat "$t/sale.out"; fail "the sale beside the second run.sh got no answer"; }
for kv in p_errorcode=SUCCESS code=AUTH; do
  grep -qx "$kv" "$t/sale.out" || { cat "$t/sale.out"; fail "the sale beside the second run.sh: no $kv"; }
done
[ -L "$t/.config/kdsim/rba-tty" ] || fail "the second run.sh removed the first one's link"
terminal_free
info=$(bash -c "${kvx_cmd/p_action=ping/p_action=deviceinfo username=acme:clerk password=pw p_device=SER:$t/.config/kdsim/rba-tty p_devicetype=ingenico_rba}")
grep -qx 'p_errorcode=SUCCESS' <<<"$info" || fail "deviceinfo after the second run.sh: $info"

# The README's complete chip sale: its curl and kvx commands as they stand
# (only the port is this run's) get the replies the README shows, key for
# key; ttid and auth only have the README's shape, the simulator counting
# its sales.
python3 - "$root" "$PRAVINE_PORT" "$t/out" <<'PY' || fail "the README's sales"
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
sold = kv(out.split("\n"))

# The void and the status requests as the README has them: the void of the
# sale just made (its ttid in the place of the README's), and the status of
# a sale while it runs and once it has ended.
def blocks(title):
    at = lines.index(title)
    end = next((n for n in range(at + 1, len(lines)) if lines[n].startswith(("## ", "### "))), len(lines))
    found, n = [], at
    while True:
        n = next((i for i in range(n, end) if lines[i].startswith("```")), None)
        if n is None:
            return found
        close = lines.index("```", n + 1)
        found.append((lines[n], lines[n + 1:close]))
        n = close + 1

def commands(block):
    out, cmd = [], ""
    for line in block:
        cmd += line[:-1] + " " if line.endswith("\\") else line
        if not line.endswith("\\"):
            out.append(cmd.replace("localhost:8123", "localhost:" + port))
            cmd = ""
    return out

vs = blocks("### Voiding a sale and asking its status")[:5]
kinds = [k for k, _ in vs]
if kinds != ["```sh", "```text", "```sh", "```text", "```text"]:
    sys.exit("the README's void and status blocks: %r" % kinds)
void_cmd = commands(vs[0][1])
if len(void_cmd) != 1 or "action=void" not in void_cmd[0] or "ttid=" not in void_cmd[0]:
    sys.exit("the README's void: %r" % void_cmd)
void_cmd = re.sub(r"ttid=[0-9]+", "ttid=" + sold["ttid"], void_cmd[0])
compare("void", kv(vs[1][1]), kv(run(void_cmd).split("\n")))

sale_bg, status_cmd = commands(vs[2][1])
if not sale_bg.endswith("&") or "p_action=status" not in status_cmd:
    sys.exit("the README's status pair: %r" % [sale_bg, status_cmd])
terminal_free()
sale = subprocess.Popen(["bash", "-c", sale_bg[:-1]], cwd=root, stdout=subprocess.PIPE, text=True)
# Asked until the sale is registered (it answers PID_NOT_FOUND before).
for _ in range(600):
    running = kv(run_now(status_cmd).split("\n"))
    if running.get("p_errorcode") == "SUCCESS" or sale.poll() is not None:
        break
    time.sleep(0.1)
# What the sale does at that moment varies; the keys the README shows and
# the status request's own result do not (a card prompt may add p_represent).
shown_running = kv(vs[3][1])
if any(k not in running for k in shown_running) or running.get("p_errorcode") != shown_running["p_errorcode"] \
        or not running.get("p_status") or set(running) - set(shown_running) - {"p_represent"}:
    sys.exit("status while the sale runs: README %r, reply %r" % (shown_running, running))
sale_out = kv(sale.communicate(timeout=120)[0].split("\n"))
if sale_out.get("code") != "AUTH":
    sys.exit("the sale whose status was asked: %r" % sale_out)
# The sale is answered before the card has left the reader; it has ended
# once the terminal is let go.
compare("status after the sale", kv(vs[4][1]), kv(run(status_cmd).split("\n")))
print("README void", sold["ttid"], "and status", running["p_status"])

# The txnstart/txnfinish pair as the README has it: the card is read first,
# the amount comes with the finish and the customer confirms it.
pair = commands(blocks("### A sale started before its amount is known")[0][1])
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
terminal_free
n_sent=$(grep -c 'Payment to Kalvex' "$t/out" || true)
bash -c "$sale_cmd" > "$t/sale.out" 2>&1 &
sale_pid=$!
for _ in $(seq 300); do
  [ "$(grep -c 'Payment to Kalvex' "$t/out" || true)" -gt "$n_sent" ] && break
  sleep 0.1
done
interrupt_run
wait "$sale_pid" || { cat "$t/sale.out"; fail "the sale in flight got no answer"; }
grep -qx 'p_errorcode=SUCCESS' "$t/sale.out" || { cat "$t/sale.out"; fail "the sale in flight failed"; }
grep -q '^run.sh: stopping pravine: it finishes the transactions in flight first, waited for up to 100 s' "$t/out" ||
  fail "run.sh did not say what it waits for"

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
  # The first of them with another PRAVINE_PORT, which the configuration
  # there keeps from applying: run.sh says so.
  other_port=""
  if [ "$type" = ingenico_tcpx ]; then
    other_port=$(free_port "$PRAVINE_PORT" "$KALVEX_SIM_PORT")
    run_env=("PRAVINE_PORT=$other_port")
  fi
  start_run --type "$type"
  run_env=()
  if [ -n "$other_port" ]; then
    grep -qx "run.sh: PRAVINE_PORT=$other_port is not applied: pravine listens on port $PRAVINE_PORT, as $ini has it; edit its \[pravine\] port, or remove the file to have it written again with PRAVINE_PORT" \
      "$t/out" || fail "run.sh did not say that PRAVINE_PORT=$other_port is not applied"
    grep -q "^pravine listens on port $PRAVINE_PORT (TLS)" "$t/out" || fail "run.sh names another port than the configuration's"
    grep -q "KALVEX_SIM_PORT=.* is not applied" "$t/out" &&
      fail "run.sh says a KALVEX_SIM_PORT it was given like the configuration's is not applied"
  fi
  grep -q "^The terminal is p_device=$device p_devicetype=$type\." "$t/out" ||
    fail "$type: the device is not named"
  sale_cmd=$(grep -E '^  .*/kvx .*p_action=txnrequest' "$t/out")
  bash -c "$sale_cmd" > "$t/sale.out" 2>&1 || { cat "$t/sale.out"; fail "$type: the printed sale failed"; }
  for kv in code=AUTH p_errorcode=SUCCESS rcpt_entry_mode=$mode; do
    grep -qx "$kv" "$t/sale.out" || { cat "$t/sale.out"; fail "$type: no $kv"; }
  done
  grep -qF "\"data\":\"$seen" "$t/.config/kdsim/record.jsonl" ||
    { cat "$t/.config/kdsim/record.jsonl"; fail "$type: the simulator did not record '$seen'"; }
  interrupt_run
  echo "run.sh --type $type sold"
done

# A real terminal instead: no simulator of it, and the examples name it.
start_run --terminal /dev/ttyUSB9
grep -q '^\[kdsim\]' "$t/out" && fail "a terminal simulator started"
grep -q '^The terminal is p_device=SER:/dev/ttyUSB9 p_devicetype=ingenico_rba\.' "$t/out" ||
  fail "the terminal is not named"
grep -q '<p_device>SER:/dev/ttyUSB9</p_device>' "$t/out" || fail "the sale example does not name it"
interrupt_run
echo "7 passed, 0 failed"
