#!/usr/bin/env python3
"""What the rescue of the attacked volumes must show, from the fixtures' attacked.json.

  expect.py rows FIXTURES OUT.txt [--copies-only]
      the dialog's list: one row a line (UTF-8), sorted by UTF-16 code units; the attacked
      NTFS volume is drive n:, the FAT volume f:, the temporary folder "%TEMP%\\"
  expect.py check FIXTURES FOLDER [--copies-only]
      every attacked file (with --copies-only: every one that a temporary copy pairs with) is
      in FOLDER byte for byte, under a form of its attacked name: the name, "0_name" (a copy
      whose name was taken) or "name(1).ext" (the engine's numbering)
"""
import hashlib
import json
import os
import re
import sys

LETTERS = {"ntfs": "n", "fat": "f"}


def strip_ext(path):
    """PathRemoveExtensionW: cut at the last '.' of the last component unless a blank or a
    backslash follows it."""
    dot = None
    for i, c in enumerate(path):
        if c in "\\ ":
            dot = None
        elif c == ".":
            dot = i
    return path if dot is None else path[:dot]


def win(drive, path):
    return drive + path.replace("/", "\\")


def rows(manifest, copies_only):
    drive_of = {e["path"]: e["drive"] for e in manifest["encrypted"]}
    out = set()
    for c in manifest["copies"]:
        if not c["pairs"]:
            continue
        base = "%TEMP%\\" + c["path"].lstrip("/").replace("/", "\\") if c["folder"] == "temp" \
            else win(LETTERS[c["folder"]] + ":", c["path"])
        out.add(strip_ext(base))
    if not copies_only:
        for m in manifest["matches"]:
            out.add(strip_ext(win(LETTERS[drive_of[m["encrypted"]]] + ":", m["encrypted"])))
    return sorted(out, key=lambda s: s.encode("utf-16-be"))


def required(manifest, copies_only):
    paired = {p for c in manifest["copies"] for p in c["pairs"]}
    return [e for e in manifest["encrypted"] if not copies_only or e["path"] in paired]


def name_forms(name):
    stem, ext = os.path.splitext(name)
    forms = [re.escape(name), "\\d+_" + re.escape(name),
             re.escape(stem) + "\\(\\d+\\)" + re.escape(ext)]
    return re.compile("^(?:%s)$" % "|".join(forms), re.IGNORECASE)


def check(manifest, folder, copies_only):
    if not os.path.isdir(folder):
        print("FAIL no folder %s: nothing was restored" % folder)
        return 1
    found = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            found.setdefault(hashlib.sha256(open(path, "rb").read()).hexdigest(), []).append(name)
    failures = 0
    for e in required(manifest, copies_only):
        form = name_forms(e["attacked_name"])
        names = [n for n in found.get(e["sha256"], []) if form.match(n)]
        ok = bool(names)
        failures += not ok
        print("%s %s restored byte for byte%s" % ("ok" if ok else "FAIL", e["attacked_name"],
                                                  " as " + ", ".join(sorted(names)) if ok else ""))
    return failures


def main():
    mode, fixtures, target = sys.argv[1:4]
    copies_only = "--copies-only" in sys.argv[4:]
    with open(os.path.join(fixtures, "attacked.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    if mode == "rows":
        with open(target, "w", encoding="utf-8") as f:
            f.write("".join(r + "\n" for r in rows(manifest, copies_only)))
        return 0
    return 1 if check(manifest, target, copies_only) else 0


if __name__ == "__main__":
    sys.exit(main())
