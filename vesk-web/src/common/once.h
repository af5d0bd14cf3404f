// Process-wide values set once during start-up and read-only afterwards. A
// second set or a read before the set is a programming error that ends the
// process with a message on standard error.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::common {

[[noreturn]] inline void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(101);
}

template <class T>
class OnceValue {
public:
    // unset_message: printed on a read before the set; set_twice_message: printed
    // on a second set, followed by the rejected value's text from `describe`.
    constexpr OnceValue(const char* unset_message, const char* set_twice_message)
        : unset_message_(unset_message), set_twice_message_(set_twice_message) {}

    template <class Describe>
    void set(T value, Describe describe) {
        std::lock_guard lock(mutex_);
        if (set_.load(std::memory_order_acquire))
            fatal(std::string(set_twice_message_) + describe(value));
        value_.emplace(std::move(value));
        set_.store(true, std::memory_order_release);
    }
    void set(T value) {
        set(std::move(value), [](const T&) { return std::string(); });
    }

    const T& get() const {
        if (!set_.load(std::memory_order_acquire)) fatal(unset_message_);
        return *value_;
    }
    bool is_set() const { return set_.load(std::memory_order_acquire); }

private:
    const char* unset_message_;
    const char* set_twice_message_;
    std::mutex mutex_;
    std::atomic<bool> set_{false};
    std::optional<T> value_;
};

}  // namespace vesk::common
