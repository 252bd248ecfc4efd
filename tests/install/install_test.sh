#!/bin/sh
# install_test.sh BUILD_DIR CC SOURCE: install into a scratch prefix, build
# SOURCE against it alone and run it.
set -eu
build=$1 cc=$2 src=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$prefix/lib
[ -d "$libdir" ] || libdir=$(dirname "$(find "$prefix" -name 'libkstd.so' | head -n 1)")
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic -I"$prefix/include" "$src" -o "$prefix/outside" \
    -L"$libdir" -lkdevices -lktlv -lkstd
LD_LIBRARY_PATH=$libdir "$prefix/outside"
