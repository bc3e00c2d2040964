#!/usr/bin/env python3
"""Seeds of the whole-scan fuzz target from the NTFS fixture images.

    tests/fuzz/ntfs_scan_seeds.py IMAGE SEED

Keeps the sectors of IMAGE that the scan and the restore read: the boot sector, the $MFT's
data and bitmap, the volume bitmap (record 6), and of each deleted record its non-resident
attribute list and the first clusters of its data. Writes them as the target's pieces: a
4-byte sector number, a 2-byte sector count, the sectors. All-zero sectors are left out (the
target's volume is zeros). The records are decoded here on their own, not by the engine.
"""
import struct
import sys

MAX_DATA_CLUSTERS = 2  # of each deleted file: its first clusters


def runs(attr):
    """(lcn, length) of a non-resident attribute's mapping pairs; lcn None when sparse."""
    out, lcn, p = [], 0, struct.unpack_from("<H", attr, 32)[0]
    while p < len(attr) and attr[p]:
        lb, ob = attr[p] & 15, attr[p] >> 4
        length = int.from_bytes(attr[p + 1:p + 1 + lb], "little")
        off = int.from_bytes(attr[p + 1 + lb:p + 1 + lb + ob], "little", signed=True) if ob else 0
        p += 1 + lb + ob
        if ob and off:
            lcn += off
            out.append((lcn, length))
        else:
            out.append((None, length))
    return out


def attributes(rec):
    p = struct.unpack_from("<H", rec, 20)[0]
    while p + 16 <= len(rec):
        kind, length = struct.unpack_from("<II", rec, p)
        if kind == 0xFFFFFFFF or length < 16 or p + length > len(rec):
            return
        yield kind, rec[p:p + length]
        p += length


def fixed(rec, sector=512):
    if rec[:4] != b"FILE":
        return None
    usa, count = struct.unpack_from("<HH", rec, 4)
    rec = bytearray(rec)
    for k in range(1, count):
        rec[k * sector - 2:k * sector] = rec[usa + 2 * k:usa + 2 * k + 2]
    return bytes(rec)


def main(image, seed):
    img = open(image, "rb").read()
    bps, spc = struct.unpack_from("<HB", img, 11)
    mft_lcn = struct.unpack_from("<q", img, 48)[0]
    cpf = img[64]
    cluster = bps * spc
    rec_size = cpf * cluster if cpf < 128 else 1 << (256 - cpf)
    clusters = set()

    def take(rl, limit=None):
        n = 0
        for lcn, length in rl:
            for c in range(length):
                if limit is not None and n >= limit:
                    return
                if lcn is not None:
                    clusters.add(lcn + c)
                n += 1

    rec0 = fixed(img[mft_lcn * cluster:mft_lcn * cluster + rec_size])
    mft_runs = []
    for kind, a in attributes(rec0):
        if a[8] and a[9] == 0 and kind in (0x80, 0xB0):
            take(runs(a))
            if kind == 0x80:
                mft_runs = runs(a)
    mft = b"".join(img[lcn * cluster:(lcn + n) * cluster] for lcn, n in mft_runs if lcn is not None)
    for no in range(len(mft) // rec_size):
        rec = fixed(mft[no * rec_size:(no + 1) * rec_size])
        if rec is None:
            continue
        flags = struct.unpack_from("<H", rec, 22)[0]
        if no != 6 and flags & 1:
            continue
        for kind, a in attributes(rec):
            if not a[8]:
                continue
            if kind == 0x20 or (kind == 0x80 and no == 6):
                take(runs(a))
            elif kind == 0x80:
                take(runs(a), MAX_DATA_CLUSTERS)

    sectors = {0}
    for c in clusters:
        sectors.update(range(c * spc, (c + 1) * spc))
    sectors = sorted(s for s in sectors if img[s * bps:(s + 1) * bps].strip(b"\0") or s == 0)
    out = bytearray()
    i = 0
    while i < len(sectors):
        j = i
        while j + 1 < len(sectors) and sectors[j + 1] == sectors[j] + 1 and j + 1 - i < 65535:
            j += 1
        out += struct.pack("<IH", sectors[i] * bps // 512, (j - i + 1) * bps // 512)
        out += img[sectors[i] * bps:(sectors[j] + 1) * bps]
        i = j + 1
    open(seed, "wb").write(out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
