// The device password: its stored hash, its verification, and the throttle
// that lets one password or token check run at a time in the whole process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "error/error.h"

namespace vesk::common::password {

template <class T>
using Task = boost::asio::awaitable<T>;

// A failed check is answered no earlier than this after it got the throttle.
inline constexpr std::chrono::seconds kFailureHold{2};

// An asynchronous mutex that serves the waiting clients in a round of rounds:
// the outer one goes over prefixes (an IPv4 address, an IPv6 /64), and a
// prefix's turn over the hosts of that prefix that wait. An IPv6 host has
// many addresses of its /64 to ask from, so the prefix is what counts against
// other clients; the hosts of one LAN share a /64 too, so within it each host
// has its own place. In each round a newcomer joins the end, and one whose
// turn ends while it still waits goes back to the end then. So while a prefix
// waits, no other prefix gets the lock more than once before it, the turn
// under way when it came included, whether that prefix queues many checks,
// sends one after another or asks from many addresses; and within a prefix,
// a host waits in the same way for one of the prefix's turns of each of its
// neighbours. A host's own waiters get it in the order they asked. A waiter
// whose task is cancelled leaves the queue without taking it.
class FairLock {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(FairLock* lock) : lock_(lock) {}
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release();

    private:
        FairLock* lock_ = nullptr;
    };

    // For the client of the calling task: common::client_key's prefix, and
    // the host's own address within it.
    Task<Guard> lock();
    // A client that is a prefix of one host.
    Task<Guard> lock(std::string client);
    Task<Guard> lock(std::string prefix, std::string host);

private:
    struct Waiter;
    using Waiters = std::list<std::shared_ptr<Waiter>>;
    // The hosts of a prefix that wait, each once, in the order of their turns
    // (the holder joins when its turn ends); and each one's waiters in the
    // order they asked. Kept only while one of them waits.
    struct Prefix {
        std::deque<std::string> round;
        std::unordered_map<std::string, Waiters> waiting;
    };
    void unlock();

    std::mutex mutex_;
    bool held_ = false;
    // Whose turn it is, while held.
    std::string holder_prefix_;
    std::string holder_host_;
    // The prefixes that wait, each once, in the order of their turns (the
    // holder's joins when its turn ends).
    std::deque<std::string> round_;
    std::unordered_map<std::string, Prefix> waiting_;
};

// Creates the throttle; called once at start-up.
void init();
// Waits for the throttle and returns its guard.
Task<FairLock::Guard> password_throttle();

// The stored hash: the output of get_pw_hash.sh without line feeds. "!" means
// no password has been registered yet.
Task<std::string> get_password_hash();
// What a check does while no password is registered (the hash is "!").
enum class WhenUnset { Accept, Refuse };

// Returns when the password is right; throws vesk::Error("Invalid password")
// after the failure hold, or the runner's error at once when the hash cannot be
// read. While no password is registered every password passes, unless the
// caller refuses that state (then "No password registered", at once).
Task<void> verify_password(std::string password, WhenUnset unset = WhenUnset::Accept);

// SHA-512-crypt of `password` with the salt and rounds named in `setting`
// ("$6$[rounds=N$]salt[$...]"): rounds clamped to 1000..999999999, salt cut to
// 16 bytes. nullopt when the setting is not of that form.
std::optional<std::string> sha512_crypt(std::string_view password, std::string_view setting);
// Longest candidate that is hashed at all. The scheme's cost grows with the
// square of the password length and the check holds the throttle meanwhile: a
// 2 MiB form field would shut every login and token check out for hours.
inline constexpr std::size_t kMaxPasswordBytes = 4096;
// Refuses a new password that the login could never verify: setting it would
// lock the device until a factory reset.
inline void require_verifiable(std::string_view password) {
    if (password.size() > kMaxPasswordBytes)
        throw Error("Password must not be longer than " + std::to_string(kMaxPasswordBytes) +
                    " bytes");
}
// Whether `password` matches `stored` exactly, compared in constant time. A
// password longer than kMaxPasswordBytes never matches.
bool matches(std::string_view password, std::string_view stored);
// Whether `text` is a well-formed SHA-512-crypt string.
bool is_sha512_crypt(std::string_view text);

}  // namespace vesk::common::password
