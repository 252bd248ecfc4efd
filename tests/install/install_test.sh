#!/bin/sh
# install_test.sh BUILD_DIR CC SOURCE: install into a scratch prefix, build
# SOURCE against it alone and run it; the RBA driver's data files are there.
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
# The RBA driver's files beside the library's data, found from the library
# by the same relative path.
data=$prefix/share/kdevices/ingenico_rba
for f in EMVCLESS.XML common/HWCNF.PAR isc250/PVCSEL.K3Z iup250/PVAD.BMP; do
    [ -f "$data/$f" ] || { echo "missing $data/$f"; exit 1; }
done
[ ! -e "$data/make_files.py" ] || { echo "the files' generator was installed"; exit 1; }
# The test client's receipt command, where Qt was found to build it.
if [ -x "$build/tester/pravinetester-receipt" ]; then
    "$prefix/bin/pravinetester-receipt" --help | grep -q '^Usage: pravinetester-receipt ' \
        || { echo "pravinetester-receipt not installed in $prefix/bin"; exit 1; }
fi
