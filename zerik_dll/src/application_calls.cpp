#include "application_calls.h"

namespace zerik {
namespace {

// Callbacks under way on this thread, for a close called from inside one.
thread_local int callbacks_on_this_thread = 0;

}  // namespace

bool CallbackGate::Enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_) return false;
    ++inside_;
    ++callbacks_on_this_thread;
    return true;
}

void CallbackGate::Leave() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --inside_;
        --callbacks_on_this_thread;
    }
    left_.notify_all();
}

void CallbackGate::Shut() {
    std::unique_lock<std::mutex> lock(mutex_);
    shut_ = true;
    left_.wait(lock, [this] { return inside_ <= callbacks_on_this_thread; });
}

}  // namespace zerik
