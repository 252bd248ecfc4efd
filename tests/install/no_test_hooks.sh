#!/bin/sh
# no_test_hooks.sh BUILD_DIR TEST_FILE...: install into a scratch prefix and
# check that nothing installed holds a test hook: the scripted test device
# (its type name, its variable, its driver's code), the Augusta's MSR LED
# display entry, the test library or a test program. Each TEST_FILE (the
# test library, the test builds of the programs) must hold the hooks: the
# markers are checked against them first, so that a marker that no longer
# matches the hooks fails here instead of passing everywhere.
set -eu
build=$1
shift
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
markers="scripted_test
KD_SCRIPTED_TEST_SCRIPT
kdscript
msr_led take
msr_led release
augusta_testing
kdevices-testing"
fail=0
for f in "$@"; do
    found=$(printf '%s\n' "$markers" | while IFS= read -r m; do
        grep -qaF -- "$m" "$f" && echo "$m"
    done)
    [ -n "$found" ] || { echo "no marker found in the test file $f"; fail=1; }
done
[ "$fail" = 0 ] || exit 1
cmake --install "$build" --prefix "$prefix" >/dev/null
# What must be there, so that the search below searches something.
lib=$(find "$prefix" -name 'libkdevices.so.*' -type f | head -n 1)
[ -n "$lib" ] || { echo "libkdevices not installed"; exit 1; }
[ -x "$prefix/bin/kdtool" ] || { echo "kdtool not installed"; exit 1; }
if [ -x "$build/server/pravine" ]; then
    [ -x "$prefix/bin/pravine" ] || { echo "pravine not installed"; exit 1; }
fi
printf '%s\n' "$markers" | while IFS= read -r m; do
    hits=$(grep -rlaF -- "$m" "$prefix" || true)
    if [ -n "$hits" ]; then
        echo "installed files holding \"$m\":"
        echo "$hits"
        echo x >>"$prefix/.failed"
    fi
done
[ ! -e "$prefix/.failed" ] || exit 1
extra=$(find "$prefix" \( -name '*testing*' -o -name '*-test' -o -name '*-testseam' \) -print)
[ -z "$extra" ] || { echo "test files installed:"; echo "$extra"; exit 1; }
echo "no test hook among $(find "$prefix" -type f | wc -l) installed files"
