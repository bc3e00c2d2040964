#!/usr/bin/env bash
# The export table of Delvora.dll holds exactly the nine names with their fixed ordinals,
# and no decorated name.
set -euo pipefail
dll="$1"
dump=$(i686-w64-mingw32-objdump -p "$dll")
base=$(printf '%s\n' "$dump" | sed -n 's/.*Ordinal Base \([0-9]*\).*/\1/p')
# "[Ordinal/Name Pointer] Table" lists "[index] name"; the ordinal is index + base.
actual=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^\s*\[\s*\([0-9]*\)\]\s*\(\S*\)$/\1 \2/p' |
    while read -r index name; do echo "$((index + base)) $name"; done | sort -n)
expected="1 GetFileFullPath
2 RestoreSingleFile
3 RestoreFile
4 Stop
5 GetSubFileInfo
6 GetSubFileCount
7 GetCurrentDiskRoot
8 ScanDisk
9 InitEngine"
if [ "$actual" != "$expected" ]; then
    printf 'export table differs:\n%s\n' "$actual"
    exit 1
fi
echo "nine exports with their ordinals"
