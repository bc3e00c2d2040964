// The scan's records of the ransomware's files: the encrypted ".wncry" files by the size of
// the attacked file their header records, and the ".wncryt" temporary copies paired with
// them. Filled by the scan thread, read by the dialog and the restore thread after the scan
// has posted its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/WinApi.h"

// One ".wncry" file whose header could be read; never freed.
struct EncryptedFileInfo {
    int32_t valid = 0;                   // 1 once the header has been read completely
    uint8_t* keyBlob = nullptr;          // the header's encrypted key (L bytes); never read later
    plat::TFileTime creationTime{};      // times and size of the ".wncry" file's entry
    plat::TFileTime lastAccessTime{};
    plat::TFileTime lastWriteTime{};
    uint32_t fileSizeHigh = 0;
    uint32_t fileSizeLow = 0;
    uint64_t plainSize = 0;              // the attacked file's size from the header
    std::u16string path;                 // full path of the ".wncry" file
};

// One pairing of a ".wncryt" copy with an encrypted file; never freed.
struct TempCopy {
    std::u16string name;    // the attacked file's name (no folder, no ".wncry")
    std::u16string source;  // full path of the ".wncryt" copy
};

// Encrypted files by plainSize, ascending; equal sizes in insertion (walk) order. Read as a
// multimap; written only by insertion and emptying, each of which bumps Generation(), so that
// a view kept of the records (the bridge's match index) knows it is stale whoever wrote them,
// even when a refill leaves as many records as before.
class TEncryptedFileIndex {
public:
    using Map = std::multimap<uint64_t, EncryptedFileInfo*>;
    using value_type = Map::value_type;
    using const_iterator = Map::const_iterator;

    Map::const_iterator emplace(uint64_t plainSize, EncryptedFileInfo* record) {
        auto at = records_.emplace(plainSize, record);
        ++generation_;
        return at;
    }
    void clear() noexcept {
        records_.clear();
        ++generation_;
    }

    const_iterator begin() const noexcept { return records_.begin(); }
    const_iterator end() const noexcept { return records_.end(); }
    size_t size() const noexcept { return records_.size(); }
    bool empty() const noexcept { return records_.empty(); }
    std::pair<const_iterator, const_iterator> equal_range(uint64_t plainSize) const {
        return records_.equal_range(plainSize);
    }
    // Changes with every write; equal generations mean the same records in the same order.
    uint64_t Generation() const noexcept { return generation_; }

private:
    Map records_;
    uint64_t generation_ = 0;
};

// Process-wide, made at start-up and never destroyed, so that no thread still running at
// exit meets a torn-down container. Clearing them frees no record.
extern TEncryptedFileIndex& g_encryptedFiles;
extern std::vector<TempCopy*>& g_tempCopies;

// The attacked file's name of an encrypted file's path: the path without its folder
// (PathStripPathW) and without its last extension (PathRemoveExtensionW).
std::u16string AttackedFileName(const std::u16string& encryptedPath);
// The same into *name, in the memory it holds (it grows only for a longer path).
void AttackedFileName(const std::u16string& encryptedPath, std::u16string* name);

// The user's temporary folder in its long form, with its trailing backslash, into path; false
// when either GetTempPathW or GetLongPathNameW cannot give it within 258 characters.
bool LongTemporaryFolder(std::u16string* path);
