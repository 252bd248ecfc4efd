#!/bin/sh
# Checks the dynamic symbol table and the needed libraries of libktlv.
# Usage: check_exports.sh path/to/libktlv.so
set -eu
lib=$1
expected="K_tlv_dump_tags K_tlv_merge_tlv K_tlv_output_tlv K_tlv_parse_tlv K_tlv_tag_get_data
K_tlv_tag_get_data_length K_tlv_tag_get_data_numeric K_tlv_tag_get_data_raw K_tlv_tag_insert_ascii
K_tlv_tag_insert_binary K_tlv_tag_insert_cnumber K_tlv_tag_insert_money K_tlv_tag_insert_number
K_tlv_tag_lens K_tlv_tag_name K_tlv_tag_remove K_tlv_tag_type"

syms=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
status=0
extra=$(printf '%s\n' "$syms" | grep -v '^K_tlv_' || true)
if [ -n "$extra" ]; then
    echo "exported symbols outside K_tlv_*:"
    printf '%s\n' "$extra"
    status=1
fi
for name in $expected; do
    if ! printf '%s\n' "$syms" | grep -qx "$name"; then
        echo "missing export: $name"
        status=1
    fi
done
count=$(printf '%s\n' "$syms" | grep -c '^K_tlv_' || true)
if [ "$count" -ne 17 ]; then
    echo "expected 17 K_tlv_* exports, found $count"
    status=1
fi

# Needed libraries: kstd and the compiler's runtime only (plus the sanitizer
# runtimes in sanitizer builds).
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for so in $needed; do
    case $so in
    libkstd.so*|libstdc++.so*|libm.so*|libgcc_s.so*|libc.so*|ld-linux*|libasan.so*|libubsan.so*) ;;
    *) echo "unexpected needed library: $so"; status=1 ;;
    esac
done
if ! printf '%s\n' $needed | grep -q '^libkstd\.so'; then
    echo "libkstd is not among the needed libraries"
    status=1
fi
[ $status -eq 0 ] && echo "libktlv exports $count K_tlv_* symbols and nothing else"
exit $status
