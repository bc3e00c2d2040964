/*
 * Runs a virtual Execute on a std::thread that exists from construction but blocks on a condition
 * variable until it is let go. The lock guards the go and skip flags, and one condition variable
 * serves both directions: it wakes the new thread and wakes those waiting for its end. Ending a
 * thread asks it to terminate, lets it go if it was not yet started, and joins it.
 */
#include "platform/vcl/Threads.h"

namespace vcl {

TThread::TThread(bool CreateSuspended) {
    FThread = std::thread([this] { Run(); });
    if (!CreateSuspended) Start();
}

TThread::~TThread() {
    if (!FEnded && !FStarted) {
        // Only the base part is left: Execute cannot run on it.
        std::lock_guard<std::mutex> g(FLock);
        FSkipExecute = true;
        FGo = true;
        FWake.notify_all();
    }
    EndThread();
}

void TThread::Run() {
    {
        std::unique_lock<std::mutex> g(FLock);
        FWake.wait(g, [this] { return FGo; });
        if (FSkipExecute) {
            FFinished = true;
            FWake.notify_all();
            return;
        }
    }
    try {
        Execute();
    } catch (...) {
        // Nothing escapes a thread.
    }
    std::lock_guard<std::mutex> g(FLock);
    FFinished = true;
    FWake.notify_all();
}

void TThread::Start() {
    std::lock_guard<std::mutex> g(FLock);
    FStarted = true;
    FGo = true;
    FWake.notify_all();
}

void TThread::WaitFor() {
    if (FThread.get_id() == std::this_thread::get_id()) return;
    std::unique_lock<std::mutex> g(FLock);
    FWake.wait(g, [this] { return FFinished.load(); });
}

void TThread::EndThread() {
    if (FEnded) return;
    // Set before the work so that the base destructor's call returns at once when a derived
    // destructor has already ended the thread.
    FEnded = true;
    Terminate();
    // A thread still waiting for FGo would make the join below hang. Terminated is already true
    // here, so an Execute that tests it can leave early.
    if (!FStarted) Start();
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

}  // namespace vcl
