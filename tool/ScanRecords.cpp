/*
 * Holds the scan's shared containers and derives paths: an attacked file's name, cut in place, and
 * the long temporary folder.
 */
#include "tool/ScanRecords.h"

#include "platform/FileSystem.h"
#include "platform/ShellPath.h"

TEncryptedFileIndex& g_encryptedFiles = *new TEncryptedFileIndex;
std::vector<TempCopy*>& g_tempCopies = *new std::vector<TempCopy*>;

std::u16string AttackedFileName(const std::u16string& encryptedPath) {
    std::u16string name;
    AttackedFileName(encryptedPath, &name);
    return name;
}

void AttackedFileName(const std::u16string& encryptedPath, std::u16string* name) {
    *name = encryptedPath;  // the buffer the two routines work in, NUL-ended
    // Both calls shorten the text in place without changing the string's size, hence the resize:
    // C:\a\b.doc.wncry gives b.doc.
    plat::PathStripPathW(name->data());
    plat::PathRemoveExtensionW(name->data());
    name->resize(std::char_traits<char16_t>::length(name->c_str()));
}

bool LongTemporaryFolder(std::u16string* path) {
    char16_t temp[plat::MAX_PATH_] = {};
    uint32_t n = plat::GetTempPathW(259, temp);
    // Zero means failure; a buffer too small returns the size needed.
    if (n == 0 || n >= 259) return false;
    char16_t longPath[plat::MAX_PATH_] = {};
    n = plat::GetLongPathNameW(temp, longPath, 259);
    if (n == 0 || n >= 259) return false;
    *path = longPath;
    return true;
}
