#!/bin/sh
# Checks that libkdevices carries the directory move and copy operations and
# the TIFF name tables (their error texts and names are in its read-only
# data) while keeping them internal: no symbol of theirs is exported.
# Usage: check_texts.sh path/to/libkdevices.so
set -eu
lib=$1
texts=$(strings -a -n 3 "$lib")
status=0
while IFS= read -r text; do
    [ -n "$text" ] || continue
    # The linker may store a text as the tail of a longer one ("BYTE" in
    # "SBYTE"), so a string that ends with it is enough.
    if ! printf '%s\n' "$texts" | awk -v t="$text" '
        length($0) >= length(t) && substr($0, length($0) - length(t) + 1) == t { found = 1 }
        END { exit !found }'; then
        echo "missing text: $text"
        status=1
    fi
done <<'LIST'
Invalid params
Directory already belongs to tiff
Out of memory (move directory)
Out of memory (copy directory, alloc strips)
Out of memory (copy directory, alloc ifd value)
N/A
Unknown
NewSubfileType
PhotometricInterpretation
Threshholding
JPEGInterchangeFormatLength
ReferenceBlackWhite
Copyright
BYTE
UNDEFINED
SRATIONAL
DOUBLE
LIST
exported=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -i 'tiff_\(move\|copy\|tag_name\|type_name\)' || true)
if [ -n "$exported" ]; then
    echo "exported although internal:"
    printf '%s\n' "$exported"
    status=1
fi
[ $status -eq 0 ] && echo "libkdevices holds the directory operations and name tables, none of them exported"
exit $status
