#include "tool/RestoreThread.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/ShellPath.h"
#include "platform/Text.h"
#include "tool/EngineBridge.h"
#include "tool/Messages.h"
#include "tool/ScanRecords.h"

namespace {

std::atomic<uint32_t> gItemsNotRestored{0};

// Clashing names tried for one copy before it counts as not restored.
constexpr int kMaxNumberedNames = 10000;

// The free target for a copy named name in destination, into target: the plain name, or
// "%d_%s" with the clash counter rising until a free name is found. False when no target fits
// 260 characters or no free name was found within the bound.
bool FreeTarget(const std::u16string& destination, const std::u16string& name, int* clashes,
                char16_t (&target)[plat::MAX_PATH_]) {
    if (!plat::PathCombineW(target, destination.c_str(), name.c_str())) return false;
    for (int tries = 0; plat::PathFileExistsW(target); ++tries) {
        if (tries == kMaxNumberedNames) return false;
        std::u16string numbered = plat::FromUtf8(std::to_string((*clashes)++)) + u"_" + name;
        if (!plat::PathCombineW(target, destination.c_str(), numbered.c_str())) return false;
    }
    return true;
}

// Copies one temporary copy; false when it did not land.
bool CopyTempCopy(const TempCopy& copy, const std::u16string& destination, int* clashes) {
    char16_t target[plat::MAX_PATH_] = {};
    return FreeTarget(destination, copy.name, clashes, target) &&
           plat::CopyFileW(copy.source.c_str(), target, true);
}

// How far one run got: the entries of g_tempCopies whose copy was tried and counted, and the
// matched records whose restore by the engine has returned.
struct RunProgress {
    size_t copiesDone = 0;
    size_t matchesDone = 0;
};

// Copies every temporary copy in order, counting those that did not land, and posts
// WM_COPY_PROGRESS after every tenth item and after the last item of the whole restore.
void CopyTempCopies(const RestoreRequest& request, uint32_t total, RunProgress* progress) {
    uint32_t i = 1;
    int clashes = 0;
    for (const TempCopy* copy : g_tempCopies) {
        if (copy && !CopyTempCopy(*copy, request.destination, &clashes)) ++gItemsNotRestored;
        ++progress->copiesDone;
        if (i % 10 == 0 || i >= total)
            plat::PostMessageW(request.notifyWnd, WM_COPY_PROGRESS,
                               plat::TWParam(uint32_t(uint64_t(100) * i / total)), 0);
        ++i;
    }
}

// Hands the records of the matches, in order, to the engine through the bridge.
void RestoreMatchedRecords(const RestoreRequest& request, RunProgress* progress) {
    CEngineBridge& bridge = CEngineBridge::Instance();
    std::vector<const EngineMatch*> list;
    list.reserve(bridge.matches.size());
    for (const EngineMatch* match : bridge.matches)
        if (match) list.push_back(match);
    bridge.RestoreMatches(list, request.destination.c_str(), &progress->matchesDone);
}

// What a run that broke off had not finished: the copies not yet tried and the matched
// records not restored (null entries hold nothing to restore).
uint32_t ItemsLeft(const RunProgress& progress) {
    size_t left = 0;
    for (size_t k = progress.copiesDone; k < g_tempCopies.size(); ++k) left += g_tempCopies[k] != nullptr;
    size_t matches = 0;
    for (const EngineMatch* match : CEngineBridge::Instance().matches) matches += match != nullptr;
    return uint32_t(left + matches - std::min(progress.matchesDone, matches));
}

}  // namespace

uint32_t ItemsNotRestored() { return gItemsNotRestored.load(); }

uint32_t RestoreThreadProc(void* parameter) {
    std::unique_ptr<RestoreRequest> request(static_cast<RestoreRequest*>(parameter));
    if (!request) return 0;
    gItemsNotRestored = 0;
    const uint32_t total = uint32_t(g_tempCopies.size() + CEngineBridge::Instance().matches.size());
    RunProgress progress;
    try {
        CopyTempCopies(*request, total, &progress);
        RestoreMatchedRecords(*request, &progress);
    } catch (...) {
        // A run that breaks off (out of memory in a long list) counts what it left as not
        // restored, and still tells the dialog that the restore has ended: 100 per cent of
        // the copies ends it whatever the engine has posted.
        gItemsNotRestored += ItemsLeft(progress);
        try {
            plat::PostMessageW(request->notifyWnd, WM_COPY_PROGRESS, plat::TWParam(100), 0);
        } catch (...) {
        }
    }
    return 0;
}

bool IsUsbDestination(const char16_t* path) {
    if (!path || !path[0]) return false;
    bool answered = false;
    return DriveDeviceAccepts(std::u16string{path[0], u':'},
                              [](uint32_t bus) { return bus == plat::BusTypeUsb_; }, &answered);
}
