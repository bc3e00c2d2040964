#include "tool/ScanRecords.h"

#include "platform/ShellPath.h"

TEncryptedFileIndex& g_encryptedFiles = *new TEncryptedFileIndex;
std::vector<TempCopy*>& g_tempCopies = *new std::vector<TempCopy*>;

std::u16string AttackedFileName(const std::u16string& encryptedPath) {
    std::u16string name = encryptedPath;  // the buffer the two routines work in, NUL-ended
    plat::PathStripPathW(name.data());
    plat::PathRemoveExtensionW(name.data());
    name.resize(std::char_traits<char16_t>::length(name.c_str()));
    return name;
}
