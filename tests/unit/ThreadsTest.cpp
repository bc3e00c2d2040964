// The class library's thread: start, stop and destruction of suspended and running threads.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/vcl/Threads.h"

namespace {

struct TCounts {
    std::atomic<int> runs{0};
    std::atomic<bool> sawTerminated{false};
};

// Runs until told to stop; its destructor ends the thread first when EndsItself is set.
class TLoopThread : public vcl::TThread {
public:
    TLoopThread(TCounts& counts, bool endsItself)
        : vcl::TThread(true), counts_(counts), endsItself_(endsItself) {}
    ~TLoopThread() override {
        if (endsItself_) EndThread();
    }

protected:
    void Execute() override {
        ++counts_.runs;
        while (!Terminated()) std::this_thread::yield();
        counts_.sawTerminated = true;
    }

private:
    TCounts& counts_;
    bool endsItself_;
};

}  // namespace

TEST(Threads, SuspendedRunningAndDestroyed) {
    struct Case {
        bool endsItself;
        bool start;
        int runs;  // Execute calls seen once the object is gone
    };
    const Case cases[] = {
        {true, true, 1},    // stopped while running: the destructor waits for Execute
        {true, false, 1},   // never started, ended by the derived destructor: Execute sees Terminated
        {false, false, 0},  // never started, only the base part left: Execute is not run
    };
    for (const Case& c : cases) {
        TCounts counts;
        {
            TLoopThread thread(counts, c.endsItself);
            EXPECT_TRUE(thread.Suspended());
            if (c.start) {
                thread.Start();
                EXPECT_FALSE(thread.Suspended());
                while (counts.runs == 0) std::this_thread::yield();
            }
        }
        EXPECT_EQ(counts.runs.load(), c.runs) << c.endsItself << c.start;
        EXPECT_EQ(counts.sawTerminated.load(), c.runs == 1) << c.endsItself << c.start;
    }
}
