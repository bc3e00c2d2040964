// The library's nine exported functions (Windows API calling convention, UTF-16 strings).
#pragma once

#include <cstdint>

#include "engine/TypesDefine.h"

#if defined(_WIN32)
#define DELVORA_API __stdcall
#else
#define DELVORA_API
#endif

namespace delvora {
class TRecoveryHelper;
// The one engine object of the process; nil until the first InitEngine.
extern TRecoveryHelper* GlobalRecoveryHelper;
}  // namespace delvora

constexpr int32_t DELVORA_S_OK = 0;
constexpr int32_t DELVORA_E_ACCESSDENIED = int32_t(0x80070005u);
constexpr int32_t DELVORA_E_INVALIDARG = int32_t(0x80070057u);

extern "C" {
int32_t DELVORA_API InitEngine(uintptr_t hWnd);
int32_t DELVORA_API ScanDisk(uint32_t cDisk);
delvora::PFileInfo DELVORA_API GetCurrentDiskRoot();
int32_t DELVORA_API GetSubFileCount(delvora::PFileInfo AFileInfo);
delvora::PFileInfo DELVORA_API GetSubFileInfo(delvora::PFileInfo AFileInfo, int32_t nIndex);
int32_t DELVORA_API Stop();
void DELVORA_API RestoreFile(delvora::PFileInfo* AFileInfo, int32_t nCount,
                             const char16_t* DestPath);
void DELVORA_API RestoreSingleFile(delvora::PFileInfo AFileInfo, const char16_t* DestPath);
int32_t DELVORA_API GetFileFullPath(delvora::PFileInfo AFileInfo, char16_t* pFilePath,
                                    int32_t nLen);
}
