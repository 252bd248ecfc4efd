#!/usr/bin/env bash
# Runs the main job: pravine beside the payment-server simulator kalvex-sim,
# both in the foreground with their logs; Ctrl-C stops both.
#
# Installs what is missing and builds the release preset as scripts/test.sh
# does (only the programs needed; fast when already built). On first run it
# writes a configuration into the user configuration directory
# ($XDG_CONFIG_HOME, else ~/.config): Pravine/pravine.ini pointing at the
# simulator, whose certificate is trusted through its CA directory
# (kalvex-sim/ca). An existing pravine.ini is used as it is.
#
#   PRAVINE_PORT=N     port of pravine in a new configuration (default 8123)
#   KALVEX_SIM_PORT=N  port of the simulator (default 19443)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

./scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target pravine kalvex-sim kvx >/dev/null

bin=$root/build/release
conf=${XDG_CONFIG_HOME:-$HOME/.config}
pdir=$conf/Pravine
simdir=$conf/kalvex-sim
ini=$pdir/pravine.ini
sim_port=${KALVEX_SIM_PORT:-19443}
mkdir -p "$pdir" "$simdir"
if [ ! -e "$ini" ]; then
  cat > "$ini" <<INI
[pravine]
port=${PRAVINE_PORT:-8123}

[kalvex]
host=localhost
port=$sim_port
ssl_cadir=$simdir/ca
ssl_cert_validate=full
INI
  echo "wrote $ini"
fi
# The ports as the configuration has them.
ini_value() {
  awk -F= -v sect="[$1]" -v key="$2" '
    /^[[:space:]]*\[/ { s = $0; gsub(/[[:space:]]/, "", s); next }
    s == sect { k = $1; gsub(/[[:space:]]/, "", k); if (k == key) { v = $2; gsub(/^[[:space:]]+|[[:space:]]+$/, "", v); print v } }
  ' "$ini" | tail -n 1
}
port=$(ini_value pravine port)
port=${port:-8123}
sim_port=$(ini_value kalvex port)
sim_port=${sim_port:-19443}

logs=$(mktemp -d)
pids=()
stop() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$logs"
}
trap stop INT TERM EXIT

"$bin/tools/kalvex-sim/kalvex-sim" --listen "127.0.0.1:$sim_port" --cert-dir "$simdir" \
  --record "$simdir/record.jsonl" > >(tee "$logs/sim.out" | sed -u 's/^/[kalvex-sim] /') \
  2> >(sed -u 's/^/[kalvex-sim] /' >&2) &
pids+=($!)
for _ in $(seq 300); do grep -q '^cert ' "$logs/sim.out" 2>/dev/null && break; sleep 0.1; done

# The entry dialog needs a display; without one it runs off screen.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
fi
"$bin/server/pravine" -c "$ini" -s 2> >(tee "$logs/pravine.log" | sed -u 's/^/[pravine] /' >&2) &
pids+=($!)
for _ in $(seq 600); do
  grep -q ') running' "$logs/pravine.log" 2>/dev/null && break
  kill -0 "${pids[1]}" 2>/dev/null || { echo "pravine did not start" >&2; exit 2; }
  sleep 0.1
done

cat <<TXT

pravine listens on port $port (TLS), the payment-server simulator on $sim_port.
Send a first request in the XML framing with curl:

  curl --cacert $pdir/server.cert --data-binary '<KalvexTrans><Trans identifier="1"><p_action>version</p_action></Trans></KalvexTrans>' https://localhost:$port/

or in the key=value framing with kvx:

  $bin/tools/kvx/kvx --cafile $pdir/server.cert --verify full localhost:$port p_action=ping

Ctrl-C stops both.
TXT
wait
