// Helpers of the FAT scanner tests: small images made with mkfs.fat and mtools, byte patches,
// a scan over a POSIX drive, and the tree the scan built.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/FatScaner.h"
#include "platform/Text.h"
#include "platform/posix/PosixDrives.h"
#include "support/PosixDrive.h"

namespace fattest {

using namespace delvora;

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command; answers its standard output, or fails the test.
inline std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (rc != 0) ADD_FAILURE() << cmd << " failed: " << out;
    return out;
}

// A FAT image in a temporary folder, built with mkfs.fat and written with mtools.
class TempImage {
public:
    // Copies an existing image (a fixture) so that it can be patched.
    static TempImage CopyOf(const std::string& source) {
        TempImage t;
        std::filesystem::copy_file(source, t.path_,
                                   std::filesystem::copy_options::overwrite_existing);
        return t;
    }
    // mkfs.fat -C -F bits [args] image kib
    static TempImage Make(int bits, int kib, const std::string& mkfsArgs = "") {
        TempImage t;
        Run("mkfs.fat -C -F " + std::to_string(bits) + " " + mkfsArgs + " " + Quote(t.path_) +
            " " + std::to_string(kib) + " >/dev/null");
        return t;
    }
    TempImage(TempImage&& o) noexcept : dir_(std::move(o.dir_)), path_(std::move(o.path_)) {
        o.dir_.clear();
    }
    ~TempImage() {
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    const std::string& Path() const { return path_; }

    // mmd, mcopy, mdel, mdeltree ... with "-i image" put in after the command name.
    void M(const std::string& command, const std::string& args) const {
        Run("MTOOLS_SKIP_CHECK=1 " + command + " -i " + Quote(path_) + " " + args);
    }
    void Mkdir(const std::string& dir) const { M("mmd", Quote("::/" + dir)); }
    void Put(const std::string& dst, const std::string& content) const {
        std::string src = dir_ + "/content";
        std::ofstream(src, std::ios::binary) << content;
        M("mcopy", Quote(src) + " " + Quote("::/" + dst));
    }
    void Del(const std::string& file) const { M("mdel", Quote("::/" + file)); }
    void DelTree(const std::string& dir) const { M("mdeltree", Quote("::/" + dir)); }

    std::vector<uint8_t> Read(uint64_t offset, size_t size) const {
        std::vector<uint8_t> out(size);
        std::ifstream f(path_, std::ios::binary);
        f.seekg(std::streamoff(offset));
        f.read(reinterpret_cast<char*>(out.data()), std::streamsize(size));
        out.resize(size_t(f.gcount()));
        return out;
    }
    void Write(uint64_t offset, const std::vector<uint8_t>& bytes) const {
        std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(std::streamoff(offset));
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    void WriteLe(uint64_t offset, uint64_t value, int bytes) const {
        std::vector<uint8_t> b(static_cast<size_t>(bytes));
        for (int i = 0; i < bytes; ++i) b[size_t(i)] = uint8_t(value >> (8 * i));
        Write(offset, b);
    }
    uint64_t ReadLe(uint64_t offset, int bytes) const {
        auto b = Read(offset, size_t(bytes));
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[size_t(i)];
        return v;
    }

private:
    TempImage() {
        static int counter = 0;
        dir_ = (std::filesystem::temp_directory_path() /
                ("delvora-fat-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
                   .string();
        std::filesystem::create_directories(dir_);
        path_ = dir_ + "/vol.img";
    }
    std::string dir_;
    std::string path_;
};

// The geometry of an image read straight from its boot sector, for the tests' own decoding.
struct Geometry {
    uint32_t bytsPerSec, secPerClus, resSecCnt, numFats, rootEntCnt, fatSz, totSec, rootClus;
    uint64_t fatOffset(uint32_t table = 0) const {
        return uint64_t(resSecCnt + table * fatSz) * bytsPerSec;
    }
    uint64_t rootOffset() const { return fatOffset(numFats); }
    uint64_t dataOffset() const { return rootOffset() + uint64_t(rootEntCnt) * 32; }
    uint32_t clusterSize() const { return secPerClus * bytsPerSec; }
    uint64_t clusterOffset(uint32_t n) const { return dataOffset() + uint64_t(n - 2) * clusterSize(); }
    // Data clusters, numbered 2 to count + 1.
    uint32_t clusterCount() const {
        return uint32_t((totSec - dataOffset() / bytsPerSec) / secPerClus);
    }
};

inline Geometry ReadGeometry(const TempImage& img) {
    Geometry g{};
    g.bytsPerSec = uint32_t(img.ReadLe(11, 2));
    g.secPerClus = uint32_t(img.ReadLe(13, 1));
    g.resSecCnt = uint32_t(img.ReadLe(14, 2));
    g.numFats = uint32_t(img.ReadLe(16, 1));
    g.rootEntCnt = uint32_t(img.ReadLe(17, 2));
    g.fatSz = uint32_t(img.ReadLe(22, 2));
    if (g.fatSz == 0) g.fatSz = uint32_t(img.ReadLe(36, 4));
    g.totSec = uint32_t(img.ReadLe(19, 2));
    if (g.totSec == 0) g.totSec = uint32_t(img.ReadLe(32, 4));
    g.rootClus = uint32_t(img.ReadLe(44, 4));
    return g;
}

// Writes the table entry of a cluster in every table (bits: 12, 16 or 32).
inline void SetFatEntry(const TempImage& img, const Geometry& g, int bits, uint32_t n,
                        uint32_t value, int onlyTable = -1) {
    for (uint32_t t = 0; t < g.numFats; ++t) {
        if (onlyTable >= 0 && t != uint32_t(onlyTable)) continue;
        uint64_t base = g.fatOffset(t);
        if (bits == 32) {
            img.WriteLe(base + uint64_t(n) * 4, value, 4);
        } else if (bits == 16) {
            img.WriteLe(base + uint64_t(n) * 2, value, 2);
        } else {
            uint64_t o = base + n + n / 2;
            uint32_t word = uint32_t(img.ReadLe(o, 2));
            word = (n & 1) ? ((word & 0x000F) | (value << 4)) : ((word & 0xF000) | (value & 0xFFF));
            img.WriteLe(o, word, 2);
        }
    }
}

// Offset of the short entry of a name (the 11 bytes as stored, first byte included) inside
// a region of the image; 0 when it is not there.
inline uint64_t FindShortEntry(const TempImage& img, uint64_t from, size_t size,
                               const std::string& name11) {
    auto bytes = img.Read(from, size);
    for (size_t o = 0; o + 32 <= bytes.size(); o += 32)
        if (std::memcmp(bytes.data() + o, name11.data(), 11) == 0) return from + o;
    return 0;
}

// A scanner over an image mapped as drive x:.
class Scan {
public:
    Scan(const std::string& image, TFileSystem kind, char16_t letter = u'x')
        : drive_(letter, image), disk_(letter) {
        disk_.SetFileSystem(kind);
        if (kind == fsFat32)
            scanner_ = TDiskScaner::Create<TFat32Scaner>(&disk_);
        else
            scanner_ = TDiskScaner::Create<TFat12Scaner>(&disk_);
    }
    ~Scan() { scanner_->Destroy(); }
    TFatScaner* operator->() const { return scanner_; }
    TFatScaner* Scanner() const { return scanner_; }
    TDiskObject& Disk() { return disk_; }

private:
    testsupport::TestDrive drive_;
    TDiskObject disk_;
    TFatScaner* scanner_ = nullptr;
};

inline std::string NameOf(const TFileInfo* item) { return plat::ToUtf8(item->Name); }

struct Found {
    std::string path;
    PFileInfo item;
};

// Every item of the tree below Root, parents before children, with its path.
inline std::vector<Found> Tree(PFileInfo Root) {
    std::vector<Found> out;
    if (!Root) return out;
    std::vector<Found> stack{{"", Root}};
    while (!stack.empty()) {
        Found f = stack.back();
        stack.pop_back();
        if (f.item != Root) out.push_back(f);
        if (!f.item->FileItemList) continue;
        for (int i = f.item->FileItemList->Count() - 1; i >= 0; --i) {
            PFileInfo c = f.item->FileItemList->Item(i);
            std::string p = f.path.empty() ? NameOf(c) : f.path + "/" + NameOf(c);
            stack.push_back({p, c});
        }
    }
    return out;
}

// The paths of a tree, as a set.
inline std::set<std::string> Paths(PFileInfo Root) {
    std::set<std::string> out;
    for (const auto& f : Tree(Root)) out.insert(f.path);
    return out;
}

// The first cluster a 32-byte directory entry at entryOffset names.
inline uint32_t EntryCluster(const TempImage& img, uint64_t entryOffset) {
    return uint32_t(img.ReadLe(entryOffset + 26, 2) | (img.ReadLe(entryOffset + 20, 2) << 16));
}

inline const Found* FindPath(const std::vector<Found>& tree, const std::string& path) {
    for (const auto& f : tree)
        if (f.path == path) return &f;
    return nullptr;
}

inline uint64_t Ticks(const TFileTime& t) {
    return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Code page and time zone of the platform, restored after a test.
class PlatformScope {
public:
    PlatformScope(uint32_t codePage, int32_t bias) {
        plat::posix::SetAnsiCodePage(codePage);
        plat::posix::SetTimeZoneBias(bias);
    }
    ~PlatformScope() {
        plat::posix::SetAnsiCodePage(936);
        plat::posix::SetTimeZoneBias(0);
    }
};

}  // namespace fattest
