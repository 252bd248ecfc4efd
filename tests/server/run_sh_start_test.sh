#!/usr/bin/env bash
# The start of scripts/run.sh and scripts/deps.sh, run from a copy of the
# scripts with stand-ins for dpkg-query, apt-get, sudo and cmake first on
# PATH, which record how they were called (nothing is installed or built):
# deps.sh asks dpkg once for every package and installs exactly those it
# does not name as installed; run.sh configures the release build only when
# its tree is not configured yet, and goes on to build it either way.
set -euo pipefail
root=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/bin" "$t/tree/scripts" "$t/config"
cp "$root/scripts/deps.sh" "$root/scripts/run.sh" "$t/tree/scripts/"
calls=$t/calls
export FAKE_CALLS=$calls XDG_CONFIG_HOME=$t/config PATH=$t/bin:$PATH

# dpkg-query -W -f=FORMAT PACKAGE...: each package as installed, but those
# of FAKE_NOT_INSTALLED (removed, its configuration kept) and those of
# FAKE_UNKNOWN (never known: not listed, exit code 1).
cat > "$t/bin/dpkg-query" <<'SH'
#!/usr/bin/env bash
echo "dpkg-query $*" >> "$FAKE_CALLS"
format=""
rc=0
for a in "$@"; do
  case $a in
    -W) ;;
    -f=*) format=${a#-f=} ;;
    *)
      if [[ " ${FAKE_UNKNOWN:-} " == *" $a "* ]]; then
        echo "dpkg-query: no packages found matching $a" >&2
        rc=1
        continue
      fi
      status="install ok installed"
      [[ " ${FAKE_NOT_INSTALLED:-} " == *" $a "* ]] && status="deinstall ok config-files"
      if [[ $format == *'${Package}'* ]]; then printf '%s %s\n' "$a" "$status"; else printf '%s' "$status"; fi
      ;;
  esac
done
exit $rc
SH
cat > "$t/bin/apt-get" <<'SH'
#!/usr/bin/env bash
echo "apt-get $*" >> "$FAKE_CALLS"
SH
cat > "$t/bin/sudo" <<'SH'
#!/usr/bin/env bash
exec "$@"
SH
# cmake --preset P makes the tree's build.ninja, as a configure does; a
# build fails, which ends run.sh there.
cat > "$t/bin/cmake" <<'SH'
#!/usr/bin/env bash
echo "cmake $*" >> "$FAKE_CALLS"
if [ "$1" = --preset ]; then
  mkdir -p "build/$2"
  : > "build/$2/build.ninja"
  exit 0
fi
echo "no build here" >&2
exit 1
SH
chmod +x "$t/bin/"*

failed=0
check() { # WHAT COMMAND...: the command's exit status is 0, else WHAT is reported
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what"
    echo "--- calls:"; cat "$calls" 2>/dev/null || true
    echo "--- output:"; cat "$t/out" 2>/dev/null || true
    failed=1
  fi
}

# deps.sh: NOT_INSTALLED UNKNOWN, then the packages it should install (in
# the order of its list; "" none).
while IFS='|' read -r not_installed unknown want; do
  : > "$calls"
  FAKE_NOT_INSTALLED=$not_installed FAKE_UNKNOWN=$unknown "$t/tree/scripts/deps.sh" > "$t/out" 2>&1 ||
    check "deps.sh ($not_installed/$unknown) ended in error" false
  check "deps.sh asked dpkg once ($not_installed/$unknown)" [ "$(grep -c '^dpkg-query ' "$calls")" = 1 ]
  if [ -z "$want" ]; then
    check "deps.sh installed with every package there" [ "$(grep -c '^apt-get ' "$calls" || true)" = 0 ]
  else
    check "deps.sh installed $want" grep -qx "apt-get install -y -qq --no-install-recommends $want" "$calls"
    check "deps.sh named what it installs" grep -qx "installing: $want" "$t/out"
  fi
done <<'CASES'
||
cmake xvfb|socat|cmake socat xvfb
|libgtest-dev python3|libgtest-dev python3
CASES

# run.sh: a tree not configured yet is configured, then built; a configured
# one is only built.
for configured in no yes; do
  rm -rf "$t/tree/build"
  if [ $configured = yes ]; then
    mkdir -p "$t/tree/build/release"
    : > "$t/tree/build/release/build.ninja"
  fi
  : > "$calls"
  if "$t/tree/scripts/run.sh" > "$t/out" 2>&1; then check "run.sh went on past a failed build" false; fi
  check "run.sh (configured: $configured) stopped at the build" grep -qx "run.sh: the build failed" "$t/out"
  check "run.sh (configured: $configured) built the release preset" grep -q '^cmake --build --preset release ' "$calls"
  if [ $configured = yes ]; then
    check "run.sh configured a configured tree" [ "$(grep -c '^cmake --preset' "$calls" || true)" = 0 ]
    check "run.sh said it configures a configured tree" [ "$(grep -c 'configuring' "$t/out" || true)" = 0 ]
  else
    check "run.sh did not configure a tree not configured" [ "$(grep -m 1 '^cmake ' "$calls")" = "cmake --preset release" ]
    check "run.sh did not say it configures" grep -qx "run.sh: configuring the release build" "$t/out"
  fi
done
[ $failed = 0 ] && echo "run.sh and deps.sh start checks passed"
exit $failed
