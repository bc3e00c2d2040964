// The scan thread's search for the ransomware's encrypted files and temporary copies.
#include "tool/Search.h"

#include <cstring>
#include <new>
#include <vector>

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

uint32_t Le32(const uint8_t* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint64_t Le64(const uint8_t* b) { return uint64_t(Le32(b)) | uint64_t(Le32(b + 4)) << 32; }

// Every record that entered the index. A scan empties the index but never frees a record
// (another thread may still read one); they stay reachable here for the life of the process.
std::vector<EncryptedFileInfo*>& KeptRecords() {
    static auto* kept = new std::vector<EncryptedFileInfo*>;
    return *kept;
}

bool SameTime(const plat::TFileTime& a, const plat::TFileTime& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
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
    if (!plat::PathFileExistsW(path.c_str())) return false;
    std::FILE* file = plat::OpenFileForRead(path.c_str());
    if (!file) return false;

    uint8_t signature[8] = {};
    uint8_t keyLength[4] = {};
    uint64_t fileSize = 0;
    if (std::fread(signature, sizeof signature, 1, file) != 1 ||
        std::fread(keyLength, sizeof keyLength, 1, file) != 1 ||
        !plat::GetOpenFileSize(file, &fileSize)) {
        std::fclose(file);
        return false;
    }
    // The key length comes from the file: a key of 0 bytes, or a header that the file
    // cannot hold, is no header, and nothing is allocated for it.
    uint32_t length = Le32(keyLength);
    if (length == 0 || 24 + uint64_t(length) > fileSize) {
        std::fclose(file);
        return false;
    }
    info->keyBlob = new (std::nothrow) uint8_t[length];
    if (!info->keyBlob) {
        std::fclose(file);
        return false;
    }
    std::memset(info->keyBlob, 0, length);
    uint8_t discarded[4] = {};
    uint8_t plainSize[8] = {};
    if (std::fread(info->keyBlob, length, 1, file) != 1 ||
        std::fread(discarded, sizeof discarded, 1, file) != 1 ||
        std::fread(plainSize, sizeof plainSize, 1, file) != 1) {
        delete[] info->keyBlob;
        info->keyBlob = nullptr;
        std::fclose(file);
        return false;
    }
    std::fclose(file);
    info->plainSize = Le64(plainSize);
    info->valid = 1;
    return true;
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

void ScanTempAndRecycleFolders() {
    std::u16string temp;
    if (LongTemporaryFolder(&temp)) FindTempCopies(temp);
    for (char16_t letter = u'c'; letter <= u'z'; ++letter)
        FindTempCopies(std::u16string(1, letter) + u":\\$recycle");
    CEngineBridge::Instance().ScanAllDrives();
}

uint32_t ScanThreadProc(void* dialogWindow) {
    auto dialog = reinterpret_cast<plat::THwnd>(dialogWindow);
    // Nothing may leave a thread entry; a scan cut short by an error still tells the
    // dialog that it has ended.
    try {
        g_encryptedFiles.clear();  // the records stay allocated
        for (char16_t letter = u'c'; letter <= u'z'; ++letter)
            FindEncryptedFiles(std::u16string(1, letter) + u":\\");
        ScanTempAndRecycleFolders();
    } catch (...) {
    }
    if (plat::IsWindow(dialog)) plat::PostMessageW(dialog, WM_SCAN_FINISHED, 0, 0);
    return 0;
}
