// Volume handles and token privileges.
#pragma once

#include "engine/TypesDefine.h"
#include "platform/WinApi.h"

namespace delvora {

using plat::THandle;
constexpr THandle INVALID_HANDLE_VALUE = plat::INVALID_HANDLE;

// Opens the volume that holds Path for raw reading; INVALID_HANDLE_VALUE on failure.
THandle OpenVolumeOfPath(const String& Path);
// Enables one privilege in the process token (lean form: no previous state).
bool EnablePrivilegeByName(const String& Name);
// Enables one privilege in the process token, asking for the previous state.
bool AdjustPrivilege(const String& Name);

// Reads MFT record RecordNo through the runs of the $MFT's data (mapped by VCN) into Buffer
// and applies the update-sequence fixup. False for missing arguments, a buffer smaller than a
// record, a record outside the runs or inside a sparse run, a failed or short read, or a
// failed fixup.
bool ReadMftRecordByIndex(THandle Handle, const TNtfsVolumeInfo& VolInfo,
                          PFileSegmentListData MftSegments, int64_t RecordNo, void* Buffer,
                          uint32_t BufferSize);

}  // namespace delvora
