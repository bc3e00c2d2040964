#!/usr/bin/env bash
# Runs a Windows program in a throwaway Wine prefix.
#   run-in-wine.sh PROGRAM.exe [ARGS...]
# WINE_DRIVES="x=/path/image.img y=/some/folder" maps each image as a drive: dosdevices/x: is
# an empty folder (the drive's root) and dosdevices/x:: the image, so "\\.\X:" reads it raw
# and the drive answers as fixed; a folder is mapped as a plain drive with that folder as its
# root. dosdevices/z: (the whole Linux tree) is removed.
# "x=/path/image.img@/path/folder" maps the image with that folder as the drive's root.
# A template prefix is made once per user and Wine version; each run gets a hard-linked
# copy of it with its own registry files.
set -euo pipefail

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win32
# WINE_DISPLAY, when set, is the X display the program runs on (otherwise none); WINE_REG
# names a .reg file imported into the prefix before the program starts.
if [ -n "${WINE_DISPLAY:-}" ]; then
    export DISPLAY="$WINE_DISPLAY"
else
    unset DISPLAY
fi

cache="${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/delvora-wine"
template="$cache/template-$(wine --version | tr -c 'a-zA-Z0-9.\n' _)"
mkdir -p "$cache"
if [ ! -f "$template/.ready" ]; then
    (
        flock 9
        if [ ! -f "$template/.ready" ]; then
            rm -rf "$template"
            WINEPREFIX="$template" wineboot -i >/dev/null 2>&1 || true
            WINEPREFIX="$template" wineserver -w || true
            touch "$template/.ready"
        fi
    ) 9>"$cache/lock"
fi

prefix=$(mktemp -d "${TMPDIR:-/tmp}/delvora-wine.XXXXXX")
cleanup() {
    WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
    rm -rf "$prefix"
}
trap cleanup EXIT

cp -al "$template/." "$prefix/"
for reg in "$prefix"/*.reg; do
    cp --remove-destination "$template/$(basename "$reg")" "$reg"
done
rm -f "$prefix/dosdevices/z:"
mkdir -p "$prefix/roots"
for spec in ${WINE_DRIVES:-}; do
    letter="${spec%%=*}"
    target="${spec#*=}"
    if [ -d "$target" ]; then
        ln -sfn "$(readlink -f "$target")" "$prefix/dosdevices/$letter:"
        continue
    fi
    if [ "${target#*@}" != "$target" ]; then
        ln -sfn "$(readlink -f "${target#*@}")" "$prefix/dosdevices/$letter:"
        ln -sfn "$(readlink -f "${target%%@*}")" "$prefix/dosdevices/$letter::"
        continue
    fi
    mkdir -p "$prefix/roots/$letter"
    ln -sfn "$prefix/roots/$letter" "$prefix/dosdevices/$letter:"
    ln -sfn "$(readlink -f "$target")" "$prefix/dosdevices/$letter::"
done

export WINEPREFIX="$prefix"
if [ -n "${WINE_REG:-}" ]; then
    cp "$WINE_REG" "$prefix/drive_c/setup.reg"
    wine regedit /S 'C:\setup.reg' >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true  # settings of the desktop apply from the next start
fi
set +e
wine "$@"
rc=$?
wineserver -w >/dev/null 2>&1
exit $rc
