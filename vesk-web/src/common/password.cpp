#include "common/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <tuple>

#include "common/client_executor.h"
#include "common/once.h"
#include "common/process.h"
#include "common/process_spawn.h"
#include "common/run_to_end.h"
#include "common/utf8.h"
#include "error/error.h"
#include "web/blocking.h"

namespace vesk::common::password {

namespace asio = boost::asio;

// --- throttle ---------------------------------------------------------------

namespace {

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

struct FairLock::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
    Wake wake;
    bool granted = false;
};

namespace {

// The host's own address: an IPv4 client seen through an IPv6 socket is that
// IPv4 address, as client_key has it.
std::string host_of(const asio::any_io_executor& ex) {
    const auto* client = client_address(ex);
    if (!client) return {};
    if (client->is_v6() && client->to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, client->to_v6()).to_string();
    return client->to_string();
}

template <class Round>
void leave(Round& round, const std::string& who) {
    if (auto place = std::find(round.begin(), round.end(), who); place != round.end())
        round.erase(place);
}

}  // namespace

Task<FairLock::Guard> FairLock::lock() {
    auto ex = co_await asio::this_coro::executor;
    auto op = lock(client_key(ex), host_of(ex));
    co_return co_await std::move(op);
}

Task<FairLock::Guard> FairLock::lock(std::string client) {
    auto op = lock(client, client);
    co_return co_await std::move(op);
}

Task<FairLock::Guard> FairLock::lock(std::string prefix, std::string host) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> w;
    Waiters::iterator pos;
    {
        std::lock_guard lock(mutex_);
        // Free means nobody waits (unlock() hands it on at once).
        if (!held_) {
            held_ = true;
            holder_prefix_ = prefix;
            holder_host_ = host;
        } else {
            auto& neighbours = waiting_[prefix];
            // The holder's prefix and host take their places when the turn ends.
            if (neighbours.waiting.empty() && prefix != holder_prefix_) round_.push_back(prefix);
            auto& mine = neighbours.waiting[host];
            if (mine.empty() && !(prefix == holder_prefix_ && host == holder_host_))
                neighbours.round.push_back(host);
            w = std::make_shared<Waiter>(ex);
            pos = mine.insert(mine.end(), w);
        }
    }
    if (!w) co_return Guard(this);
    boost::system::error_code ec;
    try {
        std::tie(ec) = co_await w->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    } catch (const boost::system::system_error& e) {
        ec = e.code();  // cancelled before the wait began
    }
    {
        std::lock_guard lock(mutex_);
        if (!w->granted) {
            auto neighbours = waiting_.find(prefix);
            auto mine = neighbours->second.waiting.find(host);
            mine->second.erase(pos);
            if (mine->second.empty()) {
                neighbours->second.waiting.erase(mine);
                leave(neighbours->second.round, host);
                if (neighbours->second.waiting.empty()) {
                    waiting_.erase(neighbours);
                    leave(round_, prefix);
                }
            }
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    Guard guard(this);
    // Granted just as the waiter was cancelled: the guard hands it on.
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
    co_return guard;
}

void FairLock::unlock() {
    std::lock_guard lock(mutex_);
    // A turn ends: its host, if it still waits, goes behind its neighbours
    // who came meanwhile, and its prefix, if any of its hosts waits, behind
    // every prefix that did.
    if (auto it = waiting_.find(holder_prefix_); it != waiting_.end()) {
        if (it->second.waiting.contains(holder_host_)) it->second.round.push_back(holder_host_);
        round_.push_back(holder_prefix_);
    }
    if (round_.empty()) {
        held_ = false;
        holder_prefix_.clear();
        holder_host_.clear();
        return;
    }
    holder_prefix_ = std::move(round_.front());
    round_.pop_front();
    auto neighbours = waiting_.find(holder_prefix_);
    holder_host_ = std::move(neighbours->second.round.front());
    neighbours->second.round.pop_front();
    auto mine = neighbours->second.waiting.find(holder_host_);
    auto w = std::move(mine->second.front());
    mine->second.pop_front();
    if (mine->second.empty()) {
        neighbours->second.waiting.erase(mine);
        if (neighbours->second.waiting.empty()) waiting_.erase(neighbours);
    }
    w->granted = true;
    w->wake.try_send(boost::system::error_code{});
}

FairLock::Guard& FairLock::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
    }
    return *this;
}

void FairLock::Guard::release() {
    if (auto* l = std::exchange(lock_, nullptr)) l->unlock();
}

namespace {

FairLock* g_throttle = nullptr;

}  // namespace

void init() {
    if (g_throttle) fatal("init should only be called once");
    g_throttle = new FairLock();
}

Task<FairLock::Guard> password_throttle() {
    if (!g_throttle) fatal("password throttle should be initialized");
    co_return co_await g_throttle->lock();
}

// --- SHA-512-crypt ----------------------------------------------------------

namespace {

constexpr std::string_view kPrefix = "$6$";
constexpr std::string_view kRoundsPrefix = "rounds=";
constexpr unsigned long kRoundsMin = 1000;
constexpr unsigned long kRoundsMax = 999999999;
constexpr unsigned long kRoundsDefault = 5000;
constexpr std::size_t kSaltMax = 16;
constexpr std::size_t kHashChars = 86;
constexpr char kItoa64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

using Digest = std::array<unsigned char, 64>;

class Sha512 {
public:
    Sha512() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_) throw Error("Could not allocate a digest context");
    }
    ~Sha512() { EVP_MD_CTX_free(ctx_); }
    Sha512(const Sha512&) = delete;
    Sha512& operator=(const Sha512&) = delete;

    void begin() {
        if (EVP_DigestInit_ex(ctx_, EVP_sha512(), nullptr) != 1) throw Error("SHA-512 failed");
    }
    void add(const void* data, std::size_t n) {
        if (n && EVP_DigestUpdate(ctx_, data, n) != 1) throw Error("SHA-512 failed");
    }
    void add(std::string_view s) { add(s.data(), s.size()); }
    void add(const Digest& d, std::size_t n = 64) { add(d.data(), n); }
    Digest finish() {
        Digest d;
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx_, d.data(), &len) != 1 || len != 64)
            throw Error("SHA-512 failed");
        return d;
    }

private:
    EVP_MD_CTX* ctx_;
};

struct Setting {
    std::string_view salt;
    std::optional<unsigned long> rounds;  // clamped; set only when named
};

std::optional<Setting> parse_setting(std::string_view s) {
    if (!s.starts_with(kPrefix)) return std::nullopt;
    s.remove_prefix(kPrefix.size());
    Setting out;
    if (s.starts_with(kRoundsPrefix)) {
        auto end = s.find('$');
        if (end == std::string_view::npos) return std::nullopt;  // no salt follows
        auto digits = s.substr(kRoundsPrefix.size(), end - kRoundsPrefix.size());
        if (digits.empty() ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::uint32_t value = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
        out.rounds = std::clamp<unsigned long>(value, kRoundsMin, kRoundsMax);
        s.remove_prefix(end + 1);
    }
    out.salt = s.substr(0, s.find('$'));
    if (out.salt.size() > kSaltMax) out.salt = out.salt.substr(0, kSaltMax);
    return out;
}

std::string encode(const Digest& a) {
    static constexpr int kOrder[21][3] = {
        {0, 21, 42},  {22, 43, 1},  {44, 2, 23},  {3, 24, 45},  {25, 46, 4},  {47, 5, 26},
        {6, 27, 48},  {28, 49, 7},  {50, 8, 29},  {9, 30, 51},  {31, 52, 10}, {53, 11, 32},
        {12, 33, 54}, {34, 55, 13}, {56, 14, 35}, {15, 36, 57}, {37, 58, 16}, {59, 17, 38},
        {18, 39, 60}, {40, 61, 19}, {62, 20, 41}};
    std::string out;
    out.reserve(kHashChars);
    auto put = [&](unsigned w, int n) {
        for (int i = 0; i < n; ++i, w >>= 6) out += kItoa64[w & 0x3f];
    };
    for (const auto& o : kOrder) put((a[o[0]] << 16) | (a[o[1]] << 8) | a[o[2]], 4);
    put(a[63], 2);
    return out;
}

// Repeats `d` over n bytes, as the P and S sequences of the scheme.
std::string stretch(const Digest& d, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (; n >= 64; n -= 64) out.append(reinterpret_cast<const char*>(d.data()), 64);
    out.append(reinterpret_cast<const char*>(d.data()), n);
    return out;
}

std::string hash(std::string_view key, std::string_view salt, unsigned long rounds) {
    Sha512 h;
    h.begin();
    h.add(key);
    h.add(salt);
    h.add(key);
    Digest b = h.finish();

    h.begin();
    h.add(key);
    h.add(salt);
    std::size_t n = key.size();
    for (; n > 64; n -= 64) h.add(b);
    h.add(b, n);
    for (n = key.size(); n > 0; n >>= 1) {
        if (n & 1)
            h.add(b);
        else
            h.add(key);
    }
    Digest a = h.finish();

    h.begin();
    for (std::size_t i = 0; i < key.size(); ++i) h.add(key);
    std::string p = stretch(h.finish(), key.size());

    h.begin();
    for (std::size_t i = 0; i < 16u + a[0]; ++i) h.add(salt);
    std::string s = stretch(h.finish(), salt.size());

    for (unsigned long r = 0; r < rounds; ++r) {
        h.begin();
        if (r & 1)
            h.add(p);
        else
            h.add(a);
        if (r % 3) h.add(s);
        if (r % 7) h.add(p);
        if (r & 1)
            h.add(a);
        else
            h.add(p);
        a = h.finish();
    }
    OPENSSL_cleanse(p.data(), p.size());
    return encode(a);
}

}  // namespace

std::optional<std::string> sha512_crypt(std::string_view password, std::string_view setting) {
    auto parsed = parse_setting(setting);
    if (!parsed) return std::nullopt;
    std::string out(kPrefix);
    if (parsed->rounds) out += std::string(kRoundsPrefix) + std::to_string(*parsed->rounds) + "$";
    out += parsed->salt;
    out += '$';
    out += hash(password, parsed->salt, parsed->rounds.value_or(kRoundsDefault));
    return out;
}

bool matches(std::string_view password, std::string_view stored) {
    if (password.size() > kMaxPasswordBytes) return false;
    std::optional<std::string> computed;
    try {
        computed = sha512_crypt(password, stored);
    } catch (const std::exception&) {
        return false;
    }
    if (!computed || computed->size() != stored.size()) return false;
    return CRYPTO_memcmp(computed->data(), stored.data(), stored.size()) == 0;
}

bool is_sha512_crypt(std::string_view text) {
    auto parsed = parse_setting(text);
    if (!parsed) return false;
    // Well-formed means exactly what sha512_crypt would write back.
    std::string_view rest = text.substr(kPrefix.size());
    if (parsed->rounds) {
        auto digits = rest.substr(kRoundsPrefix.size(), rest.find('$') - kRoundsPrefix.size());
        if (digits != std::to_string(*parsed->rounds)) return false;
        rest.remove_prefix(rest.find('$') + 1);
    }
    auto dollar = rest.find('$');
    if (dollar == std::string_view::npos || dollar > kSaltMax) return false;
    auto salt = rest.substr(0, dollar);
    auto body = rest.substr(dollar + 1);
    auto in_alphabet = [](char c) {
        return std::string_view(kItoa64).find(c) != std::string_view::npos;
    };
    if (salt.empty() ||
        !std::all_of(salt.begin(), salt.end(), [&](char c) { return in_alphabet(c) && c != '$'; }))
        return false;
    return body.size() == kHashChars && std::all_of(body.begin(), body.end(), in_alphabet);
}

// --- stored hash and verification -------------------------------------------

namespace {

// The runner's failure text carries the script's output, which may be the
// hash itself: keep only its first line.
std::string without_output(const std::exception& e) {
    std::string text = single_line(e);
    text = text.substr(0, text.find('\n'));
    if (text.ends_with(':')) text.pop_back();
    return text;
}

// `own`: where the run takes its place (see verify_held); otherwise it is
// shared with everyone asking meanwhile, in the asking client's share.
Task<std::string> read_stored_hash(process::HelperSlots* own) {
    std::vector<std::string> args{std::string("get_pw_hash.sh")};
    std::optional<process::CommandOutput> out;
    std::string failure;
    try {
        if (own)
            out = co_await process::run_command_in(*own, std::move(args));
        else
            out = co_await process::run_command_shared(std::move(args));
    } catch (const std::exception& e) {
        failure = without_output(e);
    }
    if (!out) throw Error(failure);
    std::string hash = utf8_lossy(out->stdout_data);
    OPENSSL_cleanse(out->stdout_data.data(), out->stdout_data.size());
    std::erase(hash, '\n');
    co_return hash;
}

// The check under way reads the hash in a place of its own. In its client's
// share it waited behind that client's own helpers while holding the
// throttle, and every other client's check with it; nor may it join a shared
// read that waits in some client's share. One place is enough: one check runs
// at a time.
process::HelperSlots& check_slot() {
    // Never destroyed: the reaper may give the place back while the process exits.
    static auto* slots = new process::HelperSlots(1, 1);
    return *slots;
}

Task<void> verify_held([[maybe_unused]] FairLock::Guard guard, std::string password,
                       WhenUnset unset) {
    auto start = std::chrono::steady_clock::now();
    std::string stored = co_await read_stored_hash(&check_slot());
    if (stored == "!") {
        if (unset == WhenUnset::Refuse) throw Error("No password registered");
        co_return;
    }
    bool ok = co_await web::run_blocking([&] { return matches(password, stored); });
    OPENSSL_cleanse(stored.data(), stored.size());
    if (ok) co_return;
    asio::steady_timer hold(co_await asio::this_coro::executor, start + kFailureHold);
    co_await hold.async_wait(asio::use_awaitable);
    throw Error("Invalid password");
}

}  // namespace

Task<std::string> get_password_hash() {
    // Every page load of a visitor who is not logged in reads it: they share
    // one run.
    co_return co_await read_stored_hash(nullptr);
}

Task<void> verify_password(std::string password, WhenUnset unset) {
    // Waiting in the queue ends with the request; once the lock is ours the
    // check runs to its end.
    auto guard = co_await password_throttle();
    co_await run_to_end(verify_held(std::move(guard), std::move(password), unset));
}

}  // namespace vesk::common::password
