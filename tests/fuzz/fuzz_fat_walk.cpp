// The FAT scan over arbitrary small volumes: boot sector, table lookups, chain building, the
// directory-entry parser with long names, and the chains of the files found. Every input
// must end with a tree, none, or the error that the volume cannot be read, never a crash, a
// hang or a read outside a buffer.
//
// Input: one byte that chooses the scanner (0 FAT12, 1 FAT16, 2 FAT32, modulo 3), then the
// volume's bytes from offset 0; what lies past the input cannot be read. The seeds are tiny
// volumes made with mkfs.fat and mtools (folders, live and deleted files, long names, a
// deleted folder), the FAT16 and FAT32 ones re-encoded from the FAT12 one.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/FatScaner.h"
#include "platform/posix/PosixDrives.h"

using namespace delvora;

namespace {

struct TFuzzDrive {
    std::string root, image;
    TDiskObject* disk = nullptr;
    TFuzzDrive() {
        auto base = std::filesystem::temp_directory_path() /
                    ("delvora-fuzz-fat-" + std::to_string(::getpid()));
        std::filesystem::create_directories(base / "root");
        root = (base / "root").string();
        image = (base / "volume.img").string();
        Write(nullptr, 0);
        plat::posix::DriveSpec spec;
        spec.root = root;
        spec.image = image;
        plat::posix::SetDrive(u'x', spec);
        disk = new TDiskObject(u'x');  // lives for the whole run
    }
    void Write(const uint8_t* data, size_t size) const {
        FILE* f = std::fopen(image.c_str(), "wb");
        if (!f) return;
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TFuzzDrive drive;
    if (size < 1) return 0;
    int kind = data[0] % 3;
    drive.Write(data + 1, size - 1);
    drive.disk->SetFileSystem(kind == 0 ? fsFat12 : kind == 1 ? fsFat16 : fsFat32);
    TFatScaner* scanner = kind == 2
        ? static_cast<TFatScaner*>(TDiskScaner::Create<TFat32Scaner>(drive.disk))
        : TDiskScaner::Create<TFat12Scaner>(drive.disk);
    for (int pass = 0; pass < 2; ++pass) {
        try {
            scanner->ScanForFiles();
        } catch (const EVolumeUnreadable&) {
            // A volume that cannot be read says so; the earlier tree, if any, stays.
        }
        // The chain of every file in the tree, as the restore would build it.
        std::vector<PFileInfo> stack;
        if (scanner->Root()) stack.push_back(scanner->Root());
        while (!stack.empty()) {
            PFileInfo item = stack.back();
            stack.pop_back();
            if (!item->IsDir) {
                auto* entry = static_cast<TFatEntryInfo*>(item->FSData);
                scanner->GetFileClusChain(entry, uint32_t(item->Size));
                entry->IsDeleted = false;  // and as a live chain through the table
                scanner->GetFileClusChain(entry, uint32_t(item->Size));
                entry->IsDeleted = true;
            }
            if (item->FileItemList)
                for (int i = 0; i < item->FileItemList->Count(); ++i)
                    stack.push_back(item->FileItemList->Item(i));
        }
    }
    scanner->Destroy();
    return 0;
}
