#!/bin/sh
# Checks that the daemon's static libraries link in one plain order: given the libraries
# from the top layer down, no library may need a symbol that only a library above it
# defines. Prints each such symbol and fails.
set -eu
if [ "$#" -lt 2 ]; then
    echo "usage: $0 TOP.a ... BOTTOM.a" >&2
    exit 2
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

defined() {
    nm --defined-only "$1" | awk 'NF == 3 && $2 ~ /[TDBRVWu]/ { print $3 }' | sort -u
}
undefined() {
    nm --undefined-only "$1" | awk 'NF >= 2 { print $2 }' | sort -u
}

: >"$tmp/above"
status=0
for lib in "$@"; do
    [ -f "$lib" ] || { echo "no library $lib" >&2; exit 2; }
    undefined "$lib" >"$tmp/needs"
    defined "$lib" >"$tmp/own"
    # Needed from above and not defined in the library itself.
    comm -12 "$tmp/needs" "$tmp/above" | comm -23 - "$tmp/own" >"$tmp/upward"
    if [ -s "$tmp/upward" ]; then
        echo "$(basename "$lib") calls up into a library above it:"
        c++filt <"$tmp/upward" | sed 's/^/    /'
        status=1
    fi
    sort -u "$tmp/above" "$tmp/own" -o "$tmp/above"
done
[ "$status" -eq 0 ] && echo "plain order: $(for l in "$@"; do printf '%s ' "$(basename "$l")"; done)"
exit "$status"
