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

}  // namespace delvora
