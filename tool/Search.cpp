// The scan thread's search for the ransomware's encrypted files and temporary copies.
#include "tool/Search.h"

#include <cstring>
#include <new>
#include <vector>

#include "engine/NtfsLayout.h"
#include "platform/ShellPath.h"
#include "tool/EngineBridge.h"
#include "tool/Messages.h"

namespace {

const char16_t kEncryptedExtension[] = u".wncry";
const char16_t kTempCopyExtension[] = u".wncryt";

// Depth-first walk below folder: every file whose extension equals extension (letters A to
// Z folded) goes to onFile with its entry and full path. Folders that are reparse points
// are not entered; an entry whose path would not fit MAX_PATH_ is passed over, so the
// depth is bounded by the path limit. Failures pass a folder or an entry over silently.
template <class OnFile>
void WalkFolder(const std::u16string& folder, const char16_t* extension, OnFile& onFile) {
    char16_t pattern[plat::MAX_PATH_] = {};
    if (folder.size() >= plat::MAX_PATH_) return;
    std::copy(folder.begin(), folder.end(), pattern);
    if (!plat::PathAppendW(pattern, u"*")) return;

    plat::TWin32FindData entry{};
    plat::THandle find = plat::FindFirstFileW(pattern, &entry);
    if (find == plat::INVALID_HANDLE) return;
    do {
        if (plat::StrCmpW(entry.cFileName, u".") == 0 || plat::StrCmpW(entry.cFileName, u"..") == 0)
            continue;
        const bool folderEntry = (entry.dwFileAttributes & plat::FILE_ATTRIBUTE_DIRECTORY_) != 0;
        if (folderEntry && (entry.dwFileAttributes & plat::FILE_ATTRIBUTE_REPARSE_POINT_)) continue;
        // The full path ends in the entry's name, so its extension is the name's: the path is
        // built only for folders and for files that have the extension sought.
        if (!folderEntry && plat::_wcsicmp(plat::PathFindExtensionW(entry.cFileName), extension) != 0)
            continue;
        char16_t full[plat::MAX_PATH_] = {};
        std::copy(folder.begin(), folder.end(), full);
        if (!plat::PathAppendW(full, entry.cFileName)) continue;
        if (folderEntry)
            WalkFolder(std::u16string(full), extension, onFile);
        else
            onFile(entry, std::u16string(full));
    } while (plat::FindNextFileW(find, &entry));
    plat::FindClose(find);
}

// Every record that entered the index. A scan empties the index but never frees a record
// (another thread may still read one); they stay reachable here for the life of the process.
std::vector<EncryptedFileInfo*>& KeptRecords() {
    static auto* kept = new std::vector<EncryptedFileInfo*>;
    return *kept;
}

bool SameTime(const plat::TFileTime& a, const plat::TFileTime& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// One read of this many bytes serves every header whose key is at most 4,072 bytes long.
constexpr uint32_t kHeaderReadSize = 4096;

// Reads size bytes at offset of file; true only when all of them were read.
bool ReadExactlyAt(plat::THandle file, void* buffer, uint32_t size, int64_t offset) {
    uint32_t read = 0;
    return plat::ReadFileAt(file, buffer, size, offset, &read) && read == size;
}

// The header's key into info->keyBlob and the attacked file's size into info->plainSize.
// The file's first bytes are read once; a key that runs past them is read after the file's
// own size (never the listed one) shows that it holds the whole header. True when the whole
// header (24 + key length bytes, key length at least 1) was read; otherwise keyBlob stays
// null and nothing was allocated for the key.
bool ReadHeaderFields(plat::THandle file, EncryptedFileInfo* info) {
    uint8_t head[kHeaderReadSize];
    uint32_t got = 0;
    if (!plat::ReadFile(file, head, sizeof head, &got) || got < 24) return false;
    const uint32_t length = delvora::LoadLE<uint32_t>(head + 8);
    const uint64_t end = 24 + uint64_t(length);
    if (length == 0) return false;
    if (end > got) {
        // A read shorter than asked stops at the file's end: the header does not fit.
        int64_t fileSize = 0;
        if (got < sizeof head || !plat::GetFileSizeEx(file, &fileSize) ||
            end > uint64_t(fileSize))
            return false;
    }
    uint8_t* key = new (std::nothrow) uint8_t[length];
    if (!key) return false;
    uint8_t trailer[12];  // the discarded 32-bit value, then the attacked file's size
    if (end <= got) {
        std::memcpy(key, head + 12, length);
        std::memcpy(trailer, head + 12 + length, sizeof trailer);
    } else if (!ReadExactlyAt(file, key, length, 12) ||
               !ReadExactlyAt(file, trailer, sizeof trailer, 12 + int64_t(length))) {
        delete[] key;
        return false;
    }
    info->keyBlob = key;
    info->plainSize = delvora::LoadLE<uint64_t>(trailer + 4);
    return true;
}

}  // namespace

bool ReadEncryptedHeader(const plat::TWin32FindData& entry, const std::u16string& path,
                         EncryptedFileInfo* info) {
    info->creationTime = entry.ftCreationTime;
    info->lastAccessTime = entry.ftLastAccessTime;
    info->lastWriteTime = entry.ftLastWriteTime;
    info->fileSizeHigh = entry.nFileSizeHigh;
    info->fileSizeLow = entry.nFileSizeLow;
    info->path = path;
    // Shared for reading and writing, as a C run time's "rb" open is.
    plat::THandle file = plat::CreateFileW(path.c_str(), plat::GENERIC_READ_,
                                           plat::FILE_SHARE_READ_ | plat::FILE_SHARE_WRITE_,
                                           plat::OPEN_EXISTING_, plat::FILE_ATTRIBUTE_NORMAL_);
    if (file == plat::INVALID_HANDLE) return false;
    const bool read = ReadHeaderFields(file, info);
    plat::CloseHandle(file);
    if (read) info->valid = 1;
    return read;
}

void FindEncryptedFiles(std::u16string folder) {
    auto onFile = [](const plat::TWin32FindData& entry, const std::u16string& path) {
        auto* info = new (std::nothrow) EncryptedFileInfo;
        if (!info) return;
        if (!ReadEncryptedHeader(entry, path, info)) {
            delete info;  // no container holds it, nothing refers to it
            return;
        }
        KeptRecords().push_back(info);
        g_encryptedFiles.emplace(info->plainSize, info);
    };
    WalkFolder(folder, kEncryptedExtension, onFile);
}

void FindTempCopies(std::u16string folder) {
    auto onFile = [](const plat::TWin32FindData& entry, const std::u16string& path) {
        uint64_t size = uint64_t(entry.nFileSizeHigh) << 32 | entry.nFileSizeLow;
        auto range = g_encryptedFiles.equal_range(size);
        for (auto it = range.first; it != range.second; ++it) {
            const EncryptedFileInfo* e = it->second;
            if (!SameTime(e->lastWriteTime, entry.ftLastWriteTime)) continue;
            auto* copy = new (std::nothrow) TempCopy;
            if (!copy) continue;
            copy->name = AttackedFileName(e->path);
            copy->source = path;
            g_tempCopies.push_back(copy);
        }
    };
    WalkFolder(folder, kTempCopyExtension, onFile);
}

void FindEncryptedFilesOnEveryDrive() {
    g_encryptedFiles.clear();  // the records stay allocated
    for (char16_t letter = u'c'; letter <= u'z'; ++letter)
        FindEncryptedFiles(std::u16string(1, letter) + u":\\");
}

void FindTempCopiesInTempAndRecycle() {
    std::u16string temp;
    if (LongTemporaryFolder(&temp)) FindTempCopies(temp);
    for (char16_t letter = u'c'; letter <= u'z'; ++letter)
        FindTempCopies(std::u16string(1, letter) + u":\\$recycle");
}

void ScanTempAndRecycleFolders() {
    FindTempCopiesInTempAndRecycle();
    CEngineBridge::Instance().ScanAllDrives();
}

uint32_t ScanThreadProc(void* dialogWindow) {
    auto dialog = reinterpret_cast<plat::THwnd>(dialogWindow);
    // Nothing may leave a thread entry; a scan cut short by an error still tells the
    // dialog that it has ended.
    try {
        FindEncryptedFilesOnEveryDrive();
        ScanTempAndRecycleFolders();
    } catch (...) {
    }
    if (plat::IsWindow(dialog)) plat::PostMessageW(dialog, WM_SCAN_FINISHED, 0, 0);
    return 0;
}
