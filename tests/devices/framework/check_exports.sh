#!/bin/sh
# libkdevices exports exactly the KD_* functions of the expected list, and
# nothing else. Usage: check_exports.sh <libkdevices.so> <list of expected names>
set -eu
lib=$1
expected=$2
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwiDdBbRrVv]$/ {print $3}' | sort)
bad=$(printf '%s\n' "$exported" | grep -v '^KD_' | grep -v '^$' || true)
if [ -n "$bad" ]; then
    echo "exported without the KD_ prefix:"; echo "$bad"; exit 1
fi
want=$(grep -v '^#' "$expected" | grep -v '^$' | sort)
missing=$(printf '%s\n' "$want" | grep -vxF "$exported" || true)
extra=$(printf '%s\n' "$exported" | grep -vxF "$want" || true)
[ -z "$missing" ] || { echo "missing exports:"; echo "$missing"; }
[ -z "$extra" ] || { echo "unexpected exports:"; echo "$extra"; }
[ -z "$missing" ] && [ -z "$extra" ] || exit 1
echo "$(printf '%s\n' "$exported" | grep -c '^KD_') KD_ exports, as expected"
