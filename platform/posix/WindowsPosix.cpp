// Window handles of the POSIX stand-in: in-process message queues.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <unistd.h>

#include "platform/Text.h"
#include "platform/WinApi.h"
#include "platform/posix/PosixDrives.h"

namespace plat {

namespace {

// One window's pending messages, oldest first, plus the optional callback that SendMessageW runs
// instead of queueing.
struct Queue {
    std::deque<posix::Message> messages;
    std::function<TLParam(const posix::Message&)> sendHandler;
};

// State shared by every window; lock guards the map, the queues in it and next.
struct Windows {
    std::mutex lock;
    std::condition_variable arrived;
    std::map<THwnd, Queue> queues;
    // CreateWindowQueue only moves this forward, in steps of 0x10, so a destroyed window's handle
    // is not handed to the next one.
    THwnd next = 0x10000;
};

Windows& W() {
    static Windows* w = new Windows;  // outlives every thread
    return *w;
}

}  // namespace

// Writes straight to descriptor 2 and leaves through _exit, so no static destructors or atexit
// handlers run; the process status is 0. Null text prints an empty line.
void ShowErrorAndTerminate(const char16_t* text) {
    std::string line = ToUtf8(text ? text : u"") + "\n";
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
    ::_exit(0);
}

bool IsWindow(THwnd wnd) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    return w.queues.count(wnd) != 0;
}

bool PostMessageW(THwnd wnd, uint32_t msg, TWParam wParam, TLParam lParam) {
    Windows& w = W();
    {
        std::lock_guard<std::mutex> g(w.lock);
        auto it = w.queues.find(wnd);
        if (it == w.queues.end()) {
            SetLastError(1400);  // ERROR_INVALID_WINDOW_HANDLE
            return false;
        }
        it->second.messages.push_back(posix::Message{msg, wParam, lParam});
    }
    // One condition variable serves all queues, so waking a single thread could pick one that
    // waits on a different window.
    w.arrived.notify_all();
    return true;
}

// Runs the window's handler on the calling thread and returns its result. With no handler the
// message is queued and 0 comes back without waiting for it to be processed; an unknown window
// also gives 0.
TLParam SendMessageW(THwnd wnd, uint32_t msg, TWParam wParam, TLParam lParam) {
    Windows& w = W();
    std::function<TLParam(const posix::Message&)> handler;
    {
        std::lock_guard<std::mutex> g(w.lock);
        auto it = w.queues.find(wnd);
        if (it == w.queues.end()) return 0;
        // Copied under the lock but called after its release: the mutex is not recursive, so a
        // handler that posts or sends would otherwise deadlock. The copy can therefore still run
        // after the window is destroyed.
        handler = it->second.sendHandler;
        if (!handler) it->second.messages.push_back(posix::Message{msg, wParam, lParam});
    }
    if (handler) return handler(posix::Message{msg, wParam, lParam});
    w.arrived.notify_all();
    return 0;
}

namespace posix {

THwnd CreateWindowQueue() {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    THwnd h = w.next;
    w.next += 0x10;
    w.queues[h];
    return h;
}

void DestroyWindowQueue(THwnd wnd) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    w.queues.erase(wnd);
}

bool GetQueuedMessage(THwnd wnd, Message* out, std::chrono::milliseconds timeout) {
    Windows& w = W();
    std::unique_lock<std::mutex> g(w.lock);
    // A missing queue counts as ready, so an unknown handle returns false at once instead of using
    // up the timeout.
    auto ready = [&] {
        auto it = w.queues.find(wnd);
        return it == w.queues.end() || !it->second.messages.empty();
    };
    if (!w.arrived.wait_for(g, timeout, ready)) return false;
    auto it = w.queues.find(wnd);
    if (it == w.queues.end()) return false;
    // A null out still removes the message, which discards it.
    if (out) *out = it->second.messages.front();
    it->second.messages.pop_front();
    return true;
}

void SetSendHandler(THwnd wnd, std::function<TLParam(const Message&)> handler) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    auto it = w.queues.find(wnd);
    if (it != w.queues.end()) it->second.sendHandler = std::move(handler);
}

}  // namespace posix

}  // namespace plat
