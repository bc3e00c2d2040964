// The native engine's nine exports by name, as the POSIX stand-in's library table for
// Delvora.dll (plat::posix::RegisterModule), so the bridge loads and binds the real engine.
#pragma once

#include "engine/ExportFunction.h"
#include "platform/Library.h"

namespace testsupport {

inline plat::posix::TExportTable NativeEngineExports() {
    return {{"InitEngine", reinterpret_cast<void*>(&InitEngine)},
            {"ScanDisk", reinterpret_cast<void*>(&ScanDisk)},
            {"GetCurrentDiskRoot", reinterpret_cast<void*>(&GetCurrentDiskRoot)},
            {"GetSubFileCount", reinterpret_cast<void*>(&GetSubFileCount)},
            {"GetSubFileInfo", reinterpret_cast<void*>(&GetSubFileInfo)},
            {"Stop", reinterpret_cast<void*>(&Stop)},
            {"RestoreFile", reinterpret_cast<void*>(&RestoreFile)},
            {"RestoreSingleFile", reinterpret_cast<void*>(&RestoreSingleFile)},
            {"GetFileFullPath", reinterpret_cast<void*>(&GetFileFullPath)}};
}

}  // namespace testsupport
