#!/usr/bin/env bash
# Runs scripts/run.sh as the README says, in a private configuration
# directory on free ports: first with the payment-server simulator's port
# held by another program, then pravine's on 127.0.0.1, then on both
# loopback addresses (each start fails, says why and leaves no configuration
# that names that port); then it sends the curl and kvx examples it prints (one
# of them through pravine to the simulator), asks the terminal simulator it
# started for its information, checks that every program it prints was
# built, that a second run.sh on the same configuration is refused while the
# first sells, runs the README's examples one right after the other as a
# user pastes them (its sale, return and void, the held sale and its status
# with the README's scenario for the simulator, its txnstart/txnfinish
# pair, its signature request, its plan runner and the receipt of the
# plan's sale) and the request reference's cancel, and checks that Ctrl-C
# stops pravine and both simulators;
# then again with the README's card read enabled; then
# once for each other device type run.sh simulates (the sale it prints is
# approved and the simulator saw it, the card read answers as the README
# says, a second one too on the readers, the README's txnstart/txnfinish
# pair sells; the first with another PRAVINE_PORT, which run.sh says it
# does not apply, and its scenario as the run.sh before wrote it); no start
# configures the build tree again;
# then once more with a real terminal named instead, where no terminal
# simulator starts.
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
    grep -qE "cannot listen on 127\.0\.0\.1:$KALVEX_SIM_PORT: |already running on port $PRAVINE_PORT|Failed to bind to network|another program holds [^ ]* port $PRAVINE_PORT" \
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
    # The tree is configured (the test runs in it): no start configures it
    # again.
    grep -q '^run.sh: configuring' "$t/out" && fail "run.sh configured a configured build tree"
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

# readme_block TITLE N: the text of the Nth fenced block (from 0) of the
# README's section TITLE.
readme_block() {
  doc_block README.md "$@"
}
# doc_block FILE TITLE N: the same in another document of the tree.
doc_block() {
  python3 - "$root/$1" "$2" "$3" <<'PY'
import sys
lines = open(sys.argv[1]).read().split("\n")
at = lines.index(sys.argv[2])
end = next((n for n in range(at + 1, len(lines)) if lines[n].startswith(("## ", "### "))), len(lines))
found, n = [], at
while True:
    n = next((i for i in range(n, end) if lines[i].startswith("```")), None)
    if n is None:
        break
    close = lines.index("```", n + 1)
    found.append(lines[n + 1:close])
    n = close + 1
print("\n".join(found[int(sys.argv[3])]))
PY
}
# readme_card_read TYPE: what the README's table says a card read answers on
# the terminal of that type, as "p_errorcode=CODE verbiage=TEXT".
readme_card_read() {
  python3 - "$root/README.md" "$1" <<'PY'
import re, sys
for line in open(sys.argv[1]):
    if line.startswith("| `%s` |" % sys.argv[2]):
        m = re.search(r'\| `([A-Z_]+)` "([^"]+)"', line[1:])
        if m:
            print("p_errorcode=%s verbiage=%s" % m.groups())
            break
PY
}
# readme_pair TYPE DEVICE PID: the README's txnstart and txnfinish, one
# command a line, sent to this run's pravine for the terminal of that type
# with p_id PID.
readme_pair() {
  readme_block "### A sale started before its amount is known" 0 | python3 -c '
import re, sys
typ, device, pid, port = sys.argv[1:5]
cmd = ""
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    cmd += line[:-1] + " " if line.endswith("\\") else line
    if not line.endswith("\\"):
        cmd = cmd.replace("localhost:8123", "localhost:" + port)
        cmd = re.sub(r"p_devicetype=\S+", "p_devicetype=" + typ, cmd)
        cmd = re.sub(r"p_device=\S+", "p_device=" + device, cmd)
        print(re.sub(r"p_id=[0-9]+", "p_id=" + pid, cmd))
        cmd = ""
' "$1" "$2" "$3" "$PRAVINE_PORT"
}
# card_read TYPE DEVICE: a card read on the terminal run.sh runs, with the
# kvx command it printed; "p_errorcode=CODE verbiage=TEXT".
card_read() {
  local cmd
  cmd=$(grep -E '^  .*/kvx .*p_action=ping' "$t/out")
  cmd=${cmd/p_action=ping/p_action=cardrequest username=acme:clerk password=pw p_device=$2 p_devicetype=$1}
  bash -c "$cmd" > "$t/card.out" 2>&1 || { cat "$t/card.out"; fail "$1: the card read got no answer"; }
  echo "p_errorcode=$(sed -n 's/^p_errorcode=//p' "$t/card.out") verbiage=$(sed -n 's/^verbiage=//p' "$t/card.out")"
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
# beside PORT ADDRESSES: run.sh, its output in $t/failed, while another
# program listens on PORT at each of the (blank-separated) addresses; its
# exit code, 99 when the port was taken already.
beside() {
  set +e
  python3 -c '
import socket, subprocess, sys
held = []
try:
    for host in sys.argv[2].split():
        s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        s.bind((host, int(sys.argv[1])))
        s.listen()
        held.append(s)
except OSError:
    sys.exit(99)
sys.exit(subprocess.call(sys.argv[3:], stdin=subprocess.DEVNULL))' "$1" "$2" "$root/scripts/run.sh" > "$t/failed" 2>&1
  rc=$?
  set -e
}
for attempt in 1 2 3 4 5; do
  beside "$KALVEX_SIM_PORT" 127.0.0.1
  [ $rc = 99 ] || break
  KALVEX_SIM_PORT=$(free_port "$PRAVINE_PORT")
done
[ $rc != 0 ] && [ $rc != 99 ] || { cat "$t/failed"; fail "run.sh started beside a program on its simulator's port"; }
grep -q "^the payment-server simulator did not start" "$t/failed" || { cat "$t/failed"; fail "the failed start did not say what failed"; }
[ ! -e "$ini" ] || { cat "$t/failed" "$ini"; fail "the failed start left its configuration"; }
grep -qx "run.sh: removed $ini, which this start wrote (pravine port $PRAVINE_PORT, the payment-server simulator's $KALVEX_SIM_PORT): the next run.sh writes it again (PRAVINE_PORT, KALVEX_SIM_PORT)" \
  "$t/failed" || { cat "$t/failed"; fail "the failed start did not say it removed its configuration"; }
KALVEX_SIM_PORT=$(free_port "$PRAVINE_PORT" "$KALVEX_SIM_PORT")

# Another program on pravine's port: on 127.0.0.1 only, pravine would serve
# ::1 alone and the examples would reach that program, so run.sh stops and
# says why; on both loopback addresses pravine does not start, and run.sh
# says only that (there is no pravine to stop).
for held in 127.0.0.1 "127.0.0.1 ::1"; do
  for attempt in 1 2 3 4 5; do
    beside "$PRAVINE_PORT" "$held"
    [ $rc = 99 ] || break
    PRAVINE_PORT=$(free_port "$KALVEX_SIM_PORT")
  done
  [ $rc != 0 ] && [ $rc != 99 ] || { cat "$t/failed"; fail "run.sh started beside a program on $held port $PRAVINE_PORT"; }
  grep -q '^Ctrl-C stops them all' "$t/failed" && { cat "$t/failed"; fail "run.sh printed its examples beside a program on $held"; }
  if [ "$held" = 127.0.0.1 ]; then
    grep -qx "run.sh: another program holds 127.0.0.1 port $PRAVINE_PORT, so pravine serves the other loopback address only, and the examples (localhost:$PRAVINE_PORT) would reach that program: stop it (ss -ltnp 'sport = :$PRAVINE_PORT' names it), or give pravine another port" \
      "$t/failed" || { cat "$t/failed"; fail "run.sh did not say that another program holds 127.0.0.1"; }
  else
    grep -qx "pravine did not start" "$t/failed" || { cat "$t/failed"; fail "run.sh did not say that pravine did not start"; }
    grep -q "stopping pravine" "$t/failed" && { cat "$t/failed"; fail "run.sh said it stops a pravine that did not start"; }
  fi
  [ ! -e "$ini" ] || { cat "$t/failed" "$ini"; fail "the failed start left its configuration"; }
done
PRAVINE_PORT=$(free_port "$KALVEX_SIM_PORT" "$PRAVINE_PORT")

# The payment-server simulator's scenario the README gives: it holds the
# answer to the status example's sale.
mkdir -p "$t/.config/kalvex-sim"
readme_block "### A sale the payment server holds, and its status" 0 > "$t/.config/kalvex-sim/scenario.json"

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
# The two sales run.sh prints, pasted one right after the other: the first
# is answered once it has let the terminal go, so the second finds it free.
# The second runs beside a second run.sh with the same configuration, which
# is refused at once, names the first, and leaves its link and its sale
# alone.
curl_sale_cmd=$(grep -E '^  curl .*<p_action>txnrequest' "$t/out")
sale_cmd=$(grep -E '^  .*/kvx .*p_action=txnrequest' "$t/out")
terminal_free
sold=$(bash -c "$curl_sale_cmd -s") || fail "the curl sale run.sh prints got no answer"
grep -qF '<code>AUTH</code>' <<<"$sold" || fail "the curl sale run.sh prints: $sold"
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

# The README's examples, pasted one right after the other as a user pastes
# them, with no wait in between (the payments ask for delayresponse, so
# that each finds the terminal free): the sale's curl and kvx commands, the
# return, the void, the held sale and its status, the txnstart/txnfinish
# pair, the signature, the plan runner and the receipt, as they stand (only
# the ports are this run's, and the files they write to /tmp go to a
# directory of their own). Each reply is the one the README shows, key for
# key; ttid and auth only have the README's shape, the simulator counting
# its sales.
terminal_free
python3 - "$root" "$PRAVINE_PORT" "$KALVEX_SIM_PORT" "$t" <<'PY' || fail "the README's examples"
import os, re, subprocess, sys, tempfile, xml.etree.ElementTree as ET
root, port, sim_port, tmp = sys.argv[1:5]
lines = open(root + "/README.md").read().split("\n")

# The fenced blocks of a section: (opening fence, lines).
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

def kinds(bs):
    return [k for k, _ in bs]

# A README text as this run sends it: its ports; run in work, its files
# there and the programs of this tree.
def local(text, work=None):
    text = text.replace("localhost:8123", "localhost:" + port).replace("localhost:19443", "localhost:" + sim_port)
    if work:
        text = text.replace("/tmp/", work + "/").replace("build/release/", root + "/build/release/")
    return text

# The commands of a block, one a line (continuation lines joined).
def commands(block, work=None):
    out, cmd = [], ""
    for line in block:
        cmd += line[:-1] + " " if line.endswith("\\") else line
        if not line.endswith("\\"):
            out.append(local(cmd, work))
            cmd = ""
    return out

def run(cmd, cwd=root, timeout=120):
    try:
        r = subprocess.run(["bash", "-o", "pipefail", "-c", cmd], cwd=cwd, capture_output=True, text=True,
                           timeout=timeout)
    except subprocess.TimeoutExpired as e:
        sys.exit("README command did not end in %d s: %s\n%s" % (timeout, cmd, e.stdout))
    if r.returncode != 0:
        sys.exit("README command failed (%d): %s\n%s%s" % (r.returncode, cmd, r.stdout, r.stderr))
    return r.stdout

kv = lambda text: dict(l.split("=", 1) for l in text if l)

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

# The sale, in the XML framing with curl, then in the key=value one.
sb = blocks("### A complete chip sale")
if kinds(sb) != ["```sh", "```xml", "```sh", "```text"]:
    sys.exit("the README's sale blocks: %r" % kinds(sb))
(curl_cmd,), (kvx_cmd,) = commands(sb[0][1]), commands(sb[2][1])
out = run(curl_cmd)
got_doc, shown_doc = ET.fromstring(out), ET.fromstring("\n".join(sb[1][1]))
for doc in (got_doc, shown_doc):
    if doc.tag != "KalvexResp" or doc.find("DataTransferStatus").get("code") != "SUCCESS":
        sys.exit("curl reply: " + out)
if got_doc.find("Resp").get("identifier") != shown_doc.find("Resp").get("identifier"):
    sys.exit("curl reply identifier: " + out)
compare("curl", {e.tag: e.text or "" for e in shown_doc.find("Resp")}, {e.tag: e.text or "" for e in got_doc.find("Resp")})
sold = kv(run(kvx_cmd).split("\n"))
compare("kvx", kv(sb[3][1]), sold)
print("README sale", sold["code"], sold["verbiage"])

# The return: the first lines of its reply as shown (ttid and auth in
# shape), the rest the sale's keys, as the README says.
rb = blocks("### A return")
if kinds(rb) != ["```sh", "```text"] or len(commands(rb[0][1])) != 1:
    sys.exit("the README's return blocks: %r" % rb)
returned = kv(run(commands(rb[0][1])[0]).split("\n"))
shown_return = kv(rb[1][1])
compare("return", shown_return, {k: returned.get(k) for k in shown_return})
if list(returned)[len(shown_return):] != list(sold)[len(shown_return):] \
        or returned.get("p_errorcode") != "SUCCESS" or returned.get("rcpt_entry_mode") != "chip":
    sys.exit("the return's other keys: %r" % returned)
print("README return", returned["code"], returned["verbiage"])

# The void of the first sale of this simulator, which the README's is.
vs = blocks("### Voiding a sale")
if kinds(vs) != ["```sh", "```text"] or len(commands(vs[0][1])) != 1 or "action=void" not in vs[0][1][-1]:
    sys.exit("the README's void blocks: %r" % vs)
compare("void", kv(vs[1][1]), kv(run(commands(vs[0][1])[0]).split("\n")))
print("README void")

# The held sale (the README's scenario, given to the simulator before this
# run.sh started, holds it) and its status: the README's blocks pasted into
# one shell, as a user pastes them, each block's output apart.
hs = blocks("### A sale the payment server holds, and its status")
if kinds(hs) != ["```json", "```sh", "```text", "```sh", "```sh", "```text"]:
    sys.exit("the README's held sale blocks: %r" % kinds(hs))
mark = "--- the next block"
script = ("\necho '%s'\n" % mark).join("\n".join(hs[n][1]) for n in (1, 3, 4))
parts = [p.strip("\n").split("\n") for p in run(local(script), timeout=300).split(mark + "\n")]
if len(parts) != 3:
    sys.exit("the held sale's blocks printed %r" % parts)
compare("status while the payment server holds the sale", kv(hs[2][1]), kv(parts[0]))
at = next((n for n, l in enumerate(parts[1]) if l.startswith("released=")), None)
if at is None or kv(parts[1][:at + 1]).get("released") != "1":
    sys.exit("the README's release: %r" % parts[1])
held = kv(parts[1][at + 1:])
if held.get("code") != "AUTH" or held.get("verbiage") != "Approved":
    sys.exit("the held sale: %r" % held)
compare("status once the held sale has ended", kv(hs[5][1]), kv(parts[2]))
print("README held sale", held["code"], "and its status")

# The txnstart/txnfinish pair: the card is read first, the amount comes
# with the finish and the customer confirms it.
pair = commands(blocks("### A sale started before its amount is known")[0][1])
if len(pair) != 2 or "p_action=txnstart" not in pair[0] or "p_action=txnfinish" not in pair[1]:
    sys.exit("the README's pair: %r" % pair)
started = kv(run(pair[0]).split("\n"))
if started.get("p_errorcode") != "SUCCESS" or started.get("verbiage") != "Transaction started":
    sys.exit("txnstart: %r" % started)
finished = kv(run(pair[1]).split("\n"))
for k, v in (("p_errorcode", "SUCCESS"), ("code", "AUTH"), ("verbiage", "Approved")):
    if finished.get(k) != v:
        sys.exit("txnfinish: %r" % finished)
print("README pair", finished["code"])

# The signature: kvx, base64 and libtiff's tools as they stand; the image is
# what the README says and holds strokes.
sig = blocks("### A signature and a card read")
if kinds(sig) != ["```sh", "```sh", "```sh", "```text"]:
    sys.exit("the README's signature and card read blocks: %r" % kinds(sig))
work = tempfile.mkdtemp(dir=tmp)
info = "".join(run(cmd, cwd=work) for cmd in commands(sig[0][1], work))
at = lines.index("```", lines.index(sig[0][1][-1])) + 2
said = " ".join(lines[at:lines.index("", at)])
claims = [c for c in re.findall(r"`([^`]+)`", said) if "Image Width" in c or "Compression" in c]
if len(claims) != 2 or any(c not in " ".join(info.split()) for c in claims):
    sys.exit("tiffinfo: README %r, tiffinfo %r" % (claims, info))
run("pdftoppm -gray -r 50 signature.pdf page", cwd=work, timeout=60)
pgm = open(work + "/page-1.pgm", "rb").read()
fields = pgm.split(maxsplit=4)
width, height = int(fields[1]), int(fields[2])
ink = sum(1 for b in fields[4][-width * height:] if b < 128)
if not 0 < ink < width * height // 4:
    sys.exit("the signature image: %d dark pixels of %d" % (ink, width * height))
print("README signature", claims, ink, "dark pixels")

# The plan runner: its plan written and run against this pravine; it
# prints what the README shows.
pb = blocks("### The plan runner: `pravinetester-planrun`")
if kinds(pb) != ["```sh", "```text"]:
    sys.exit("the README's plan runner blocks: %r" % kinds(pb))
work = tempfile.mkdtemp(dir=tmp)
printed = "".join(run(cmd, cwd=work, timeout=300) for cmd in commands(pb[0][1], work))
if printed.split("\n") != pb[1][1] + [""]:
    sys.exit("the plan runner printed %r, the README shows %r" % (printed, pb[1][1]))
print("README plan runner", pb[1][1])

# The receipt of the plan's sale: the receipt the plan runner saved beside
# its pair, but for the time; given that time with --now, line for line.
rc = blocks("### Receipts: `pravinetester-receipt`")
if kinds(rc) != ["```sh", "```sh"] or len(commands(rc[1][1])) != 1:
    sys.exit("the README's receipt blocks: %r" % kinds(rc))
saved = open(os.environ["HOME"] + "/.config/pravinetester/logs/sale_rct.txt").read()
printed = run(commands(rc[1][1])[0])
untimed = lambda text: [l for l in text.split("\n") if not l.startswith("Time:")]
if untimed(printed) != untimed(saved) or untimed(saved) == saved.split("\n"):
    sys.exit("the receipt printed:\n%s\nthe receipt saved:\n%s" % (printed, saved))
m = re.search(r"^Time: +(\d\d)/(\d\d)/(\d\d) (\d\d:\d\d:\d\d)$", saved, re.M)
if not m or run(commands(rc[1][1])[0] + " --now '20%s-%s-%s %s'" % (m[3], m[1], m[2], m[4])) != saved:
    sys.exit("the receipt with --now is not the one saved:\n%s" % saved)
print("README receipt")
PY

# The request reference's cancel: the txnstart is answered once the card is
# read, the cancel as the reference shows, and the transaction ends.
terminal_free
(cd "$root" && bash -c "$(doc_block docs/requests.md "## A cancel" 0 | sed "s/localhost:8123/localhost:$PRAVINE_PORT/")") \
  > "$t/cancel.out" 2>&1 || { cat "$t/cancel.out"; fail "the reference's cancel got no answer"; }
grep -qx 'verbiage=Transaction started' "$t/cancel.out" || { cat "$t/cancel.out"; fail "the reference's txnstart"; }
[ "$(tail -n 3 "$t/cancel.out")" = "$(doc_block docs/requests.md "## A cancel" 1)" ] ||
  { cat "$t/cancel.out"; fail "the cancel answers other than the reference shows"; }
terminal_free
st=$(bash -c "${kvx_cmd/p_action=ping/p_action=status p_id=3001 username=acme:clerk password=pw}")
grep -qx 'p_errorcode=PID_NOT_FOUND' <<<"$st" || fail "the canceled transaction's status once it let the terminal go: $st"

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

# The README's card read: its INI key added with its command, run.sh
# started again, this time with the RBA scenario the run.sh before wrote
# (its customer neither signed nor swiped: brought up to date), and the
# card read.
enable_cmd=$(readme_block "### A signature and a card read" 1)
grep -qx "sed -i .*unsupportedcard=cardreq' ~/.config/Pravine/pravine.ini" <<<"$enable_cmd" ||
  fail "the README's card read: $enable_cmd"
bash -c "$enable_cmd"
grep -qx 'unsupportedcard=cardreq' "$ini" || { cat "$ini"; fail "the README's command did not enable the card read"; }
cp "$root/tests/server/run_sh_rba_scenario_unsigned.json" "$t/.config/kdsim/rba-terminal.json"
start_run
grep -q '"swipes"' "$t/.config/kdsim/rba-terminal.json" ||
  { cat "$t/.config/kdsim/rba-terminal.json"; fail "the scenario without signature and swipes was kept"; }
terminal_free
got=$(cd "$root" && bash -c "$(readme_block "### A signature and a card read" 2 | sed "s/localhost:8123/localhost:$PRAVINE_PORT/")") ||
  fail "the README's card read got no answer"
[ "$got" = "$(readme_block "### A signature and a card read" 3)" ] ||
  { echo "$got"; readme_block "### A signature and a card read" 3; fail "the card read answers other than the README shows"; }
got="p_errorcode=$(sed -n 's/^p_errorcode=//p' <<<"$got") verbiage=$(sed -n 's/^verbiage=//p' <<<"$got")"
[ "$got" = "$(readme_card_read ingenico_rba)" ] || fail "ingenico_rba: the card read answered $got, the README's table another"
grep -qF '"data":"23.SWIPE CARD\u001cPVCCOD.K3Z\u001c1\u001cM"' "$t/.config/kdsim/record.jsonl" &&
  grep -qF '"data":"23.0MB4761739001010010^CARDHOLDER/VISA^2812201' "$t/.config/kdsim/record.jsonl" ||
  { tail -n 30 "$t/.config/kdsim/record.jsonl"; fail "the terminal was not swiped for the card read"; }
interrupt_run
echo "run.sh's card read checked"

# Every other type run.sh simulates: the sale it prints is approved (by
# chip or by swipe, as the type sells), the simulator it started saw the
# sale, and the README's txnstart/txnfinish pair sells on it (the TCPX
# customer confirms the amount with the green key). The TCPX scenario as the
# run.sh before had written it, whose customer pressed no key, is brought up
# to date.
cp "$root/tests/server/run_sh_tcpx_scenario_before.json" "$t/.config/kdsim/tcpx-terminal.json"
pid=2000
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
  if [ "$type" = ingenico_tcpx ] &&
    cmp -s "$root/tests/server/run_sh_tcpx_scenario_before.json" "$t/.config/kdsim/tcpx-terminal.json"; then
    fail "the older TCPX scenario was kept"
  fi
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
  # The card read answers as the README's table says; on a reader it takes
  # no card and leaves none behind, so a second finds the reader free.
  terminal_free
  got=$(card_read "$type" "$device")
  [ "$got" = "$(readme_card_read "$type")" ] || { cat "$t/card.out"; fail "$type: the card read answered $got"; }
  case $type in
    idtech_*)
      terminal_free
      got=$(card_read "$type" "$device")
      [ "$got" = "$(readme_card_read "$type")" ] || { cat "$t/card.out"; fail "$type: the second card read answered $got"; }
      terminal_free
      ;;
  esac
  # The README's pair, twice (the customer confirms every amount, not the
  # first alone); the txnfinish goes to the terminal its txnstart holds.
  # Each request is bounded (kvx gives up after 60 s, timeout ends it after
  # 150 s), so that one never answered fails the test.
  for _ in 1 2; do
    terminal_free
    pid=$((pid + 1))
    readme_pair "$type" "$device" "$pid" > "$t/pair"
    [ "$(wc -l < "$t/pair")" = 2 ] || { cat "$t/pair"; fail "the README's pair: $(cat "$t/pair")"; }
    (cd "$root" && timeout 150 bash -c "$(head -n 1 "$t/pair")") > "$t/start.out" 2>&1 ||
      { cat "$t/start.out"; fail "$type: the README's txnstart got no answer"; }
    for kv in p_errorcode=SUCCESS "verbiage=Transaction started"; do
      grep -qx "$kv" "$t/start.out" || { cat "$t/start.out"; fail "$type: txnstart: no $kv"; }
    done
    (cd "$root" && timeout 150 bash -c "$(tail -n 1 "$t/pair")") > "$t/finish.out" 2>&1 ||
      { cat "$t/finish.out"; fail "$type: the README's txnfinish (p_id $pid) got no answer"; }
    for kv in p_errorcode=SUCCESS code=AUTH verbiage=Approved; do
      grep -qx "$kv" "$t/finish.out" || { cat "$t/finish.out"; fail "$type: txnfinish: no $kv"; }
    done
  done
  if [ "$type" = ingenico_tcpx ]; then
    [ "$(grep -cF '"data":"58.0F"' "$t/.config/kdsim/record.jsonl")" = 2 ] ||
      fail "$type: the customer did not confirm both amounts"
  fi
  terminal_free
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
