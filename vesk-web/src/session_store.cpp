/*
 * Implements the session id's text form and the in-memory store. An id is 16 random bytes written
 * as 22 characters of a 64-symbol alphabet, 6 bits per character, and logged only as a short hash
 * tag. Each MemoryStore method takes the shared mutex, first drops expired items from the front of
 * the queue, then acts. Create and save always push at the back, so the queue stays ordered by
 * store time. Copies of a MemoryStore share one queue and mutex through the shared pointer.
 */
#include "session_store.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

#include "log.h"

namespace vesk::session_store {

namespace {

// A character's index here is its 6-bit value: 'A' is 0, '-' is 62 and '_' is 63.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const std::shared_ptr<spdlog::logger>& log() {
    static auto l = vesk::logger("vesk_web::session_store");
    return l;
}

// Gives -1 for any character outside the alphabet, such as '+' or '=', and parse then rejects the
// whole text.
int sextet(char c) {
    auto pos = kAlphabet.find(c);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Every age is measured from one clock reading taken before the loop.
std::string queue_text(const Queue& queue) {
    std::string out = "[";
    auto base = Clock::now();
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const auto& item = queue[i];
        if (i) out += ", ";
        std::string data;
        for (const auto& [k, v] : item.record.data) {
            if (!data.empty()) data += ", ";
            data += fmt::format("\"{}\": {}", k, v.dump());
        }
        auto age = std::chrono::duration_cast<std::chrono::milliseconds>(base - item.stored_date);
        out += fmt::format("StoreItem {{ id: {}, record: {{ {} }}, age: {}ms }}", item.id.tag(),
                           data, age.count());
    }
    return out + "]";
}

}  // namespace

SessionId SessionId::random() {
    SessionId id;
    if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1)
        throw std::runtime_error("random source failed");
    return id;
}

// Bits are read most significant first, and whenever 8 or more are held the top 8 become the next
// byte. For example, "BA…" gives acc 64 with 12 bits, so the first byte is 64 >> 4 = 4, with 4
// bits kept for the next round.
std::optional<SessionId> SessionId::parse(std::string_view text) {
    if (text.size() != 22) return std::nullopt;
    SessionId id;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t out = 0;
    for (char c : text) {
        int v = sextet(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (out < id.bytes.size())
                id.bytes[out++] = static_cast<std::uint8_t>((acc >> bits) & 0xff);
        }
    }
    // 22 sextets carry 132 bits: the last 4 must be zero in a canonical id.
    if (out != 16 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return id;
}

// The 16 bytes hold 128 bits, which is 21 full characters plus 2 bits. Those 2 bits are shifted
// left by 4 to form the 22nd character, leaving the zero low bits that parse requires.
std::string SessionId::to_string() const {
    std::string out;
    out.reserve(22);
    std::uint32_t acc = 0;
    int bits = 0;
    for (auto b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 0x3f];
        }
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
    return out;
}

// Shows the first four bytes of the SHA-256 digest as "#" and 8 hex digits, so log lines never
// carry the id itself.
std::string SessionId::tag() const {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    return fmt::format("#{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

// Stops at the first item that is still live, which is correct only because the queue is ordered
// by stored_date. An item exactly one lifetime old counts as expired.
void expire_store_items(Clock::duration lifetime, Queue& queue, Clock::time_point now) {
    while (!queue.empty() && now - queue.front().stored_date >= lifetime) queue.pop_front();
}

std::optional<SessionRecord> find_store_item(const Queue& queue, const SessionId& id) {
    auto it = std::find_if(queue.begin(), queue.end(),
                           [&](const StoreItem& item) { return item.id == id; });
    if (it == queue.end()) return std::nullopt;
    return it->record;
}

void remove_store_items(Queue& queue, const SessionId& id) {
    std::erase_if(queue, [&](const StoreItem& item) { return item.id == id; });
}

void MemoryStore::create(SessionRecord& record, Clock::time_point now) {
    log()->trace("Creating {}", record.id.tag());
    std::lock_guard lock(store_->mutex);
    expire_store_items(lifetime_, store_->queue, now);
    while (find_store_item(store_->queue, record.id)) record.id = SessionId::random();
    store_->queue.push_back(StoreItem{record.id, record, now});
    if (log()->should_log(spdlog::level::trace))
        log()->trace("Full queue after save: {}", queue_text(store_->queue));
}

void MemoryStore::save(const SessionRecord& record, Clock::time_point now) {
    log()->trace("Saving {}", record.id.tag());
    std::lock_guard lock(store_->mutex);
    expire_store_items(lifetime_, store_->queue, now);
    // Removing before pushing moves the record to the back and restarts its lifetime.
    remove_store_items(store_->queue, record.id);
    store_->queue.push_back(StoreItem{record.id, record, now});
    if (log()->should_log(spdlog::level::trace))
        log()->trace("Full queue after save: {}", queue_text(store_->queue));
}

std::optional<SessionRecord> MemoryStore::load(const SessionId& id, Clock::time_point now) {
    log()->trace("Loading {}", id.tag());
    std::lock_guard lock(store_->mutex);
    expire_store_items(lifetime_, store_->queue, now);
    return find_store_item(store_->queue, id);
}

void MemoryStore::remove(const SessionId& id, Clock::time_point now) {
    log()->trace("Removing {}", id.tag());
    std::lock_guard lock(store_->mutex);
    expire_store_items(lifetime_, store_->queue, now);
    remove_store_items(store_->queue, id);
}

// Does no expiry pass, so items past their lifetime can still be listed until another method runs.
std::vector<SessionId> MemoryStore::ids() const {
    std::lock_guard lock(store_->mutex);
    std::vector<SessionId> out;
    for (const auto& item : store_->queue) out.push_back(item.id);
    return out;
}

}  // namespace vesk::session_store
