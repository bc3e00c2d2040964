// The scan thread and its search for the ransomware's files: the ".wncry" files on c: to
// z: into g_encryptedFiles, then the ".wncryt" copies in the temporary folder and in every
// drive's "$recycle" into g_tempCopies, then the engine pass, then WM_SCAN_FINISHED.
#pragma once

#include <cstdint>
#include <string>

#include "platform/FileSystem.h"
#include "tool/ScanRecords.h"

// Thread procedure of one scan; dialogWindow carries the dialog's window (plat::THwnd).
// Posts WM_SCAN_FINISHED to it when it still exists; returns 0.
uint32_t ScanThreadProc(void* dialogWindow);

// Walks folder recursively (folders that are reparse points are not entered; a path that
// does not fit MAX_PATH is passed over) and indexes every ".wncry" file whose header reads.
void FindEncryptedFiles(std::u16string folder);

// Fills info from the directory entry and the file's header: times, sizes and path always;
// keyBlob, plainSize and valid = 1 only when the whole header (24 + key length bytes, key
// length at least 1) lies within the file as read, whatever size the entry lists. Nothing is
// allocated from a key length that the file cannot hold. True when the header was read.
bool ReadEncryptedHeader(const plat::TWin32FindData& entry, const std::u16string& path,
                         EncryptedFileInfo* info);

// Walks folder recursively as FindEncryptedFiles does and adds a TempCopy for every pairing
// of a ".wncryt" file with an encrypted file of the same recorded size and last-write time.
void FindTempCopies(std::u16string folder);

// The scan's first stage: empties g_encryptedFiles (freeing no record), then
// FindEncryptedFiles on c:\ to z:\ in order.
void FindEncryptedFilesOnEveryDrive();

// FindTempCopies over the temporary folder (when its long path fits), then over every
// drive's "$recycle", c: to z:.
void FindTempCopiesInTempAndRecycle();

// FindTempCopiesInTempAndRecycle, then the engine pass.
void ScanTempAndRecycleFolders();
