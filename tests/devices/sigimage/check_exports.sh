#!/bin/sh
# Checks that libkdevices exports the signature image helpers and nothing
# outside KD_*. Usage: check_exports.sh path/to/libkdevices.so
set -eu
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
status=0
extra=$(printf '%s\n' "$syms" | grep -v '^KD_' || true)
if [ -n "$extra" ]; then
    echo "exported symbols outside KD_*:"
    printf '%s\n' "$extra"
    status=1
fi
for name in KD_helper_bitstring_to_tiffimage KD_helper_tiffimage_to_bitstring; do
    if ! printf '%s\n' "$syms" | grep -qx "$name"; then
        echo "missing export: $name"
        status=1
    fi
done
[ $status -eq 0 ] && echo "libkdevices exports only KD_* symbols, the KD_helper_* among them"
exit $status
