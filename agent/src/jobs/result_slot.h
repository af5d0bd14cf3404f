// A one-shot result that a requester arms, a handler on the connection's loop
// thread fulfils, and the requester then waits for.
#pragma once

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace plovex {

template <class T>
class ResultSlot {
public:
    // Replaces the previous promise. With a key, only a fulfilment carrying the
    // same key is taken (the client token of the request that waits). The tag
    // (the job id of the request) matches a reply whose key could not be read.
    std::future<T> Arm(std::string key = {}, std::string tag = {}) {
        std::lock_guard lock(mutex_);
        promise_ = std::promise<T>();
        keys_.clear();
        if (!key.empty()) keys_.push_back(std::move(key));
        tag_ = std::move(tag);
        armed_ = true;
        return promise_.get_future();
    }

    // Takes a fulfilment carrying this key too (the request was asked again:
    // the answer to any of the asks will do), besides the latest of the keys
    // given so far, kept at most. False when the slot is no longer armed.
    bool AddKey(std::string key, size_t kept) {
        std::lock_guard lock(mutex_);
        if (!armed_) return false;
        keys_.push_back(std::move(key));
        if (keys_.size() > kept) keys_.erase(keys_.begin(), keys_.end() - kept);
        return true;
    }

    // Ends the slot's current round: later replies are dropped until the next Arm.
    void Disarm() {
        std::lock_guard lock(mutex_);
        armed_ = false;
    }

    // True when the value was taken. A slot not armed, already fulfilled, or
    // armed for another key keeps what it has: a late or duplicate reply must
    // not replace the value a requester is about to take.
    bool Fulfil(const std::string& key, T value) {
        std::lock_guard lock(mutex_);
        if (!armed_ ||
            (!keys_.empty() && std::find(keys_.begin(), keys_.end(), key) == keys_.end())) {
            return false;
        }
        armed_ = false;
        promise_.set_value(std::move(value));
        return true;
    }

    bool FulfilForTag(const std::string& tag, T value) {
        std::lock_guard lock(mutex_);
        if (!armed_ || tag_.empty() || tag != tag_) return false;
        armed_ = false;
        promise_.set_value(std::move(value));
        return true;
    }

private:
    std::mutex mutex_;
    std::promise<T> promise_;
    std::vector<std::string> keys_;
    std::string tag_;
    bool armed_ = false;
};

// A slot without value: a wake-up signal.
template <>
class ResultSlot<void> {
public:
    std::future<void> Arm() {
        std::lock_guard lock(mutex_);
        promise_ = std::promise<void>();
        armed_ = true;
        return promise_.get_future();
    }

    bool Fulfil() {
        std::lock_guard lock(mutex_);
        if (!armed_) return false;
        armed_ = false;
        promise_.set_value();
        return true;
    }

private:
    std::mutex mutex_;
    std::promise<void> promise_;
    bool armed_ = false;
};

}  // namespace plovex
