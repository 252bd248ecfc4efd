#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; quiet and
# idempotent: does nothing when every package is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libssl-dev openssl libpugixml-dev zlib1g-dev
  libhidapi-dev libudev-dev libbluetooth-dev
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev
  libtiff-tools libtiff-dev
  curl socat xvfb xauth xdotool libxml2-utils poppler-utils procps iproute2 python3
)

# dpkg is asked once for every package (once per package took seconds, at
# every start of run.sh): the ones it names as installed are there; the
# others, not installed or unknown to it, are missing.
declare -A installed=()
while read -r name; do
  installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
  awk '$(NF - 1) == "ok" && $NF == "installed" { print $1 }')
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
