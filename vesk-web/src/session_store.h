// In-memory session store: a queue of records in the order they were last
// stored, each living a fixed time from its last store. Nothing survives a
// restart.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::session_store {

// 128-bit session id; bytes in little-endian order of the integer.
struct SessionId {
    std::array<std::uint8_t, 16> bytes{};

    static SessionId random();  // from the CSPRNG
    // 22 characters of URL-safe base64 without padding; nullopt when malformed.
    static std::optional<SessionId> parse(std::string_view text);
    std::string to_string() const;
    // Short non-reversible tag for log lines; the id itself is a credential.
    std::string tag() const;
    bool operator==(const SessionId&) const = default;
};

struct SessionRecord {
    SessionId id;
    std::map<std::string, nlohmann::json> data;
    std::chrono::system_clock::time_point expiry_date;
};

struct StoreItem {
    SessionId id;
    SessionRecord record;
    std::chrono::steady_clock::time_point stored_date;
};

using Queue = std::deque<StoreItem>;
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kSessionLifetime{43200};

// Helpers on the queue; the caller holds the lock.
void expire_store_items(Clock::duration lifetime, Queue& queue, Clock::time_point now);
std::optional<SessionRecord> find_store_item(const Queue& queue, const SessionId& id);
void remove_store_items(Queue& queue, const SessionId& id);

class MemoryStore {
public:
    MemoryStore() = default;

    // Stores a new record; gives it a new random id while its id is taken.
    void create(SessionRecord& record, Clock::time_point now = Clock::now());
    // Stores the record under its id, replacing what was stored there.
    void save(const SessionRecord& record, Clock::time_point now = Clock::now());
    std::optional<SessionRecord> load(const SessionId& id, Clock::time_point now = Clock::now());
    void remove(const SessionId& id, Clock::time_point now = Clock::now());

    // Ids in queue order, oldest first.
    std::vector<SessionId> ids() const;

private:
    struct Shared {
        std::mutex mutex;
        Queue queue;
    };
    std::shared_ptr<Shared> store_ = std::make_shared<Shared>();
    Clock::duration lifetime_ = kSessionLifetime;
};

}  // namespace vesk::session_store
