#!/usr/bin/env bash
# The whole program under Wine on a virtual X display, driven by the driver program.
#   e2e.sh BINDIR OUTDIR SCENARIO [FIXTURES]
# BINDIR holds Restavo.exe, Delvora.dll and Driver.exe. The program runs from a fresh folder
# mapped as p: (the built library beside it as p:\built\Delvora.dll), the output folder is o:
# (screenshots, converted to PNG at the end), the work folder q:. Runs in a virtual desktop of
# 1024x768 with the dialog fonts mapped to the CJK font.
# The rescue scenario takes the attacked volumes of FIXTURES: n: the NTFS volume, f: the FAT
# volume (images with their live files as roots), b: the fixtures (the temporary folder's
# copies), u:, v:, w: destinations (folders with an image behind, which the destination test
# accepts); afterwards every attacked file must be in u: and v: byte for byte. The closing
# scenario takes the same drives; "demo" is one rescue into u:.
# SCENARIO "interactive" maps the same drives and runs the program itself on $DISPLAY, for a
# user to click through. E2E_DEST, when set, is the folder that keeps the destinations
# (dest-u, ...) after the run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$(readlink -f "$1")"; out="$2"; scenario="$3"; fixtures="${4:-}"

mkdir -p "$out"
out="$(readlink -f "$out")"
rm -f "$out"/*.png "$out"/*.bmp
work=$(mktemp -d "${TMPDIR:-/tmp}/restavo-e2e.XXXXXX")
xvfb_pid=""
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/app/built"
cp "$bin/Restavo.exe" "$work/app/"
cp "$bin/Delvora.dll" "$work/app/built/"
cp "$bin/Driver.exe" "$work/"

if [ "$scenario" = interactive ]; then
    display="$DISPLAY"
else
    # A display of our own.
    exec 3>"$work/display"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    exec 3>&-
    display=":$(head -n1 "$work/display")"
fi

drives=""
dest="${E2E_DEST:-$work}"
mkdir -p "$dest"
dest="$(readlink -f "$dest")"
if [ "$scenario" != startup ] && [ "$scenario" != nothing-found ] && [ "$scenario" != resources ]; then
    fixtures="$(readlink -f "$fixtures")"
    python3 "$here/expect.py" rows "$fixtures" "$work/rows.txt"
    drives="n=$fixtures/attacked-ntfs.img@$fixtures/attacked-ntfs.root"
    drives+=" f=$fixtures/attacked-fat.img@$fixtures/attacked-fat.root b=$fixtures"
    for d in u v w; do
        rm -rf "$dest/dest-$d" "$dest/dest-$d.img"
        mkdir -p "$dest/dest-$d"
        truncate -s 1M "$dest/dest-$d.img"
        drives+=" $d=$dest/dest-$d.img@$dest/dest-$d"
    done
fi

program=('q:\Driver.exe' "$scenario" 'o:\' 'p:\Restavo.exe' 'p:\built\Delvora.dll')
[ "$scenario" = interactive ] && program=('p:\Restavo.exe')
set +e
WINE_DISPLAY="$display" WINE_REG="$here/desktop.reg" \
WINE_DRIVES="p=$work/app o=$out q=$work $drives" \
    bash "$here/../wine/run-in-wine.sh" "${program[@]}" 2>"$work/stderr"
rc=$?
set -e
python3 "$here/bmp2png.py" "$out"
[ $rc -eq 0 ] || tail -n 20 "$work/stderr" >&2
checked=""
[ "$scenario" = rescue ] && checked="u v"
[ "$scenario" = demo ] && checked="u"
for d in $checked; do
    echo "# restored into $d:"
    python3 "$here/expect.py" check "$fixtures" "$dest/dest-$d" || rc=1
done
exit $rc
