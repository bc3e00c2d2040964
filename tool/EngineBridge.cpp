// Placeholder until the bridge is built: the bridge exists, holds no library and scans nothing.
#include "tool/EngineBridge.h"

CEngineBridge& CEngineBridge::Instance() {
    static CEngineBridge* bridge = new CEngineBridge;
    return *bridge;
}

CEngineBridge::CEngineBridge() = default;

bool CEngineBridge::Load() { return false; }
void CEngineBridge::ScanAllDrives() {}
void CEngineBridge::CollectMatches(delvora::PFileInfo) {}
void CEngineBridge::RestoreMatches(const std::vector<delvora::PFileInfo>&, const char16_t*) {}
