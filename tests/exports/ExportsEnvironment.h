// The drives that the export tests see. The engine builds its drive list once, at the
// first InitEngine of the process, so every drive is set up before any test runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/ExportFunction.h"
#include "platform/posix/PosixDrives.h"
#include "support/Fixtures.h"

namespace exportstest {

struct DriveImage {
    char16_t letter;
    const char* image;  // fixture name, "" for a drive without a volume
    uint32_t sectorSize = 512;  // 4096: the drive refuses reads that are not whole 4 KiB sectors
};

// s: to u: volumes that cannot be read (see the environment's set-up).
// c: to i: carry the fixture images (p: and q: the large-cluster ones, r: the 4 KiB-record
// image and l: a FAT16 volume of 4 KiB sectors, each on a drive of 4 KiB sectors; m: the
// compressed image); j: a garbage boot sector; k: a drive whose root is
// removed after the list is built; o: the destination drive (a folder, no volume).
inline const std::vector<DriveImage>& Drives() {
    static const std::vector<DriveImage> drives = {
        {u'c', "ntfs-basic.img"}, {u'd', "ntfs-attrlist.img"}, {u'e', "ntfs-4k.img"},
        {u'f', "ntfs-64k.img"},   {u'g', "fat12.img"},         {u'h', "fat16.img"},
        {u'i', "fat32.img"},
        {u'p', "ntfs-128k.img"},  {u'q', "ntfs-2m.img"},       {u'r', "ntfs-4k.img", 4096},
        {u'l', "fat16-4k.img", 4096},
        {u'm', "ntfs-compressed.img"},
    };
    return drives;
}

// w: a hand-made NTFS volume with chains of deleted folders below its root, one per entry
// here: "deep<N>" with N levels below it, each a folder "d" inside the one before; each top
// folder holds "top.txt", each deepest folder "end.txt".
inline constexpr int kDeepChains[] = {2000, 4000};

// v: a FAT16 volume of 2 KiB clusters made by mkfs.fat, with two deleted files in its root:
// "\xE5ND.BIN" claims 4 GiB - 1 from the volume's second-last cluster on (the volume holds
// two clusters of it), "\xE5OOD.TXT" holds 3,000 bytes from cluster 10. Byte i of either file's
// data is EndVolumeByte(i, its first cluster).
inline constexpr uint32_t kEndVolumeCluster = 2048;
inline uint8_t EndVolumeByte(size_t i, uint32_t firstCluster) {
    return uint8_t(i * 7 + firstCluster + i / 2048);
}
// The first cluster of END.BIN on v:.
uint32_t EndFileCluster();

// x: and y: carry copies of ntfs-basic.img and ntfs-compressed.img that tests may change
// between a scan and a restore (a record reused meanwhile); each test puts back what it changed.
std::string CopyImage(char16_t letter);
// Where record `record` of an NTFS image lies, from its boot sector (the $MFT's first run
// holds the low records), and its size.
uint64_t MftRecordOffset(const std::string& image, uint64_t record);
uint32_t MftRecordSize(const std::string& image);

std::filesystem::path DriveRoot(char16_t letter);
// The destination drive o:; each test restores into its own folder below it.
std::filesystem::path DestRoot();
// A fresh destination folder o:\<name>, as the caller picks an existing one; *host is its
// folder on this side.
delvora::String Dest(const std::string& name, std::filesystem::path* host);

// The window that InitEngine was given: a message queue of the POSIX side.
plat::THwnd Window();

// Messages posted to the window until `last` arrives (or the timeout passes).
std::vector<uint32_t> MessagesUntil(uint32_t last, std::chrono::milliseconds timeout =
                                                       std::chrono::seconds(60));
// Messages already queued, without waiting.
std::vector<uint32_t> Drain();

// Scans a drive through the exports and waits for the end of its scan.
std::vector<uint32_t> ScanAndWait(char16_t letter);

// Every item below `root` by its full path, as the program collects them through the exports.
std::map<delvora::String, delvora::PFileInfo> WalkTree(delvora::PFileInfo root);

}  // namespace exportstest
