// The class library's thread: created suspended or running; freeing it waits for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/vcl/Classes.h"

namespace vcl {

class TThread : public TObject {
public:
    explicit TThread(bool CreateSuspended);
    // Signals Terminated and waits until Execute has ended. A thread that never ran is ended
    // without running Execute here (the derived object is gone); EndThread runs it instead.
    ~TThread() override;

    void Start();  // also Resume
    void Terminate() { FTerminated = true; }
    // Returns once Execute has ended (at once when called from the thread itself); any
    // number of threads may wait at the same time. Not for a thread that was never started.
    void WaitFor();
    bool Suspended() const { return !FStarted.load(); }
    bool Finished() const { return FFinished; }

protected:
    virtual void Execute() = 0;
    bool Terminated() const { return FTerminated; }
    // Call from the most derived destructor so that Execute never runs on a half-destroyed
    // object: it ends the thread as the base destructor would.
    void EndThread();

private:
    void Run();

    std::thread FThread;
    std::mutex FLock;
    std::condition_variable FWake;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FStarted{false};
    bool FGo = false;
    bool FSkipExecute = false;  // woken only to end: Execute is not run
    bool FEnded = false;
};

}  // namespace vcl
