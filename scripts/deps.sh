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

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
