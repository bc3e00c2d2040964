#!/usr/bin/env bash
# The program's digest constant (the 16 bytes of the generated source) equals md5sum of the
# built engine library file.
#   check-digest.sh LIBRARY GENERATED_SOURCE
set -euo pipefail
expected=$(md5sum "$1" | cut -c1-32)
actual=$(sed -n 's/.*kEngineLibraryDigest\[16\] = {\(.*\)};.*/\1/p' "$2" | tr -d ' ,' | sed 's/0x//g')
if [ "$actual" != "$expected" ]; then
    echo "digest constant $actual, md5sum of $1 $expected" >&2
    exit 1
fi
echo "digest constant = md5sum $expected"
