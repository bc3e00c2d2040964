// The whole NTFS scan over arbitrary volumes, then the copy of every file it offers: boot
// sector, $MFT runs and bitmap, the record loop with its attribute lists, the volume bitmap,
// grades, the tree rebuild, and the fast restore of each item along its runs. Every input
// must end with a tree, none or the scan error, never a crash, a hang or a read outside a
// buffer.
//
// Input: pieces of a 32 MiB volume of zeros, each a 4-byte little-endian sector number (512
// bytes a sector), a 2-byte sector count and that many sectors; pieces past the volume are
// cut. Restored files share a budget of written bytes, so a file that claims terabytes ends
// there. The seeds are the NTFS images' sectors that the scan reads (boot sector, $MFT, its
// bitmap, the volume bitmap, the deleted files' lists and data), made by ntfs_scan_seeds.py.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/NTFSScaner.h"
#include "engine/RecoveryStream.h"
#include "platform/posix/PosixDrives.h"

using namespace delvora;

namespace {

constexpr uint64_t kVolumeBytes = 32u << 20;
constexpr int64_t kWriteBudget = 8 << 20;

struct TFuzzDrives {
    std::filesystem::path base, dest;
    std::string image;
    TFuzzDrives() {
        base = std::filesystem::temp_directory_path() /
               ("delvora-fuzz-ntfs-" + std::to_string(::getpid()));
        dest = base / "dest";
        std::filesystem::create_directories(base / "root");
        std::filesystem::create_directories(dest);
        image = (base / "volume.img").string();
        Write(nullptr, 0);
        plat::posix::DriveSpec spec;
        spec.root = (base / "root").string();
        spec.image = image;
        plat::posix::SetDrive(u'x', spec);
        plat::posix::DriveSpec out;
        out.root = dest.string();
        plat::posix::SetDrive(u'o', out);
    }
    // A sparse volume of zeros with the input's pieces written into it.
    void Write(const uint8_t* data, size_t size) const {
        int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return;
        if (::ftruncate(fd, off_t(kVolumeBytes)) != 0) {
            ::close(fd);
            return;
        }
        size_t at = 0;
        while (size - at >= 6) {
            const uint64_t sector = uint64_t(data[at]) | (uint64_t(data[at + 1]) << 8) |
                                    (uint64_t(data[at + 2]) << 16) | (uint64_t(data[at + 3]) << 24);
            const size_t count = size_t(data[at + 4] | (data[at + 5] << 8));
            at += 6;
            size_t bytes = std::min(count * 512, size - at);
            const uint64_t offset = sector * 512;
            if (offset < kVolumeBytes) {
                size_t fits = size_t(std::min<uint64_t>(bytes, kVolumeBytes - offset));
                if (::pwrite(fd, data + at, fits, off_t(offset)) < 0) break;
            }
            at += bytes;
        }
        ::close(fd);
    }
    void ClearDest() const {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dest, ec))
            std::filesystem::remove_all(e.path(), ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TFuzzDrives drives;
    static TDiskObject* disk = new TDiskObject(u'x');  // lives for the whole run
    drives.Write(data, size);
    disk->SetFileSystem(fsNtfs);
    auto* scaner = TDiskScaner::Create<TNtfsScaner>(disk);
    try {
        scaner->ScanForFiles();
    } catch (const EVolumeUnreadable&) {
        // A volume the scan cannot use ends it with the scan error; nothing to copy.
    }

    // Every offered file, copied as the fast restore copies it.
    plat::posix::ResetFaults();
    plat::posix::SetWriteLimit(u"", kWriteBudget);
    {
        THandle volume = scaner->MftReader() ? scaner->MftReader()->Handle() : scaner->Handle();
        TRecoveryNtfsStreamEx restorer(scaner->VolInfo(), volume, scaner->MFTDataInfo());
        for (int i = 0; i < scaner->ItemCount(); ++i) restorer.RestoreFile(scaner->ItemList()->Item(i), u"o:\\");
    }
    plat::posix::ResetFaults();
    drives.ClearDest();
    scaner->Destroy();
    return 0;
}
