/*
 * Exercises the in-memory session store and the SessionId text form. A MemoryStore keeps its
 * records in a queue ordered by when each was last stored. create and save stamp the given time
 * and put the record at the back. load hands back a copy without changing the stamp, and it also
 * drops expired items, so a failed load shrinks ids(). Time is always passed in explicitly, so
 * every case runs against the fixed point t0 rather than a real clock.
 */
#include "session_store.h"

#include <gtest/gtest.h>

#include <set>

namespace session_store_test {
namespace {

using namespace vesk::session_store;
using std::chrono::seconds;

// Builds a record whose data holds only a login flag, so tests can tell two records apart by that
// one value.
SessionRecord record_with(SessionId id, bool login = true) {
    SessionRecord r;
    r.id = id;
    r.data["login"] = login;
    return r;
}

// A default-constructed time point, the clock's epoch, used as the base for every offset in the
// tests below.
const Clock::time_point t0{};

TEST(SessionStore, LifetimeCountsFromLastStore) {
    // The lifetime is 43200 seconds counted from create: a load at age 43199 finds the record,
    // while at age 43200 it is already gone, so the boundary is exclusive.
    struct Case {
        long load_at;
        bool found;
    } cases[] = {{0, true}, {43199, true}, {43200, false}, {90000, false}};
    for (const auto& c : cases) {
        MemoryStore store;
        SessionRecord r = record_with(SessionId::random());
        store.create(r, t0);
        EXPECT_EQ(store.load(r.id, t0 + seconds(c.load_at)).has_value(), c.found) << c.load_at;
    }
    // One nanosecond short of the lifetime still counts as alive.
    MemoryStore store;
    SessionRecord r = record_with(SessionId::random());
    store.create(r, t0);
    EXPECT_TRUE(store.load(r.id, t0 + seconds(43200) - std::chrono::nanoseconds(1)));
}

TEST(SessionStore, SaveMovesToBackAndProlongs) {
    MemoryStore store;
    SessionRecord a = record_with(SessionId::random());
    SessionRecord b = record_with(SessionId::random());
    store.create(a, t0);
    // b is stored at 100 and a is stored again at 200, so b expires at 100+43200=43300 and a at
    // 200+43200=43400, and the save moves a behind b.
    store.create(b, t0 + seconds(100));
    store.save(a, t0 + seconds(200));
    EXPECT_EQ(store.ids(), (std::vector<SessionId>{b.id, a.id}));
    // Loads do not prolong.
    EXPECT_TRUE(store.load(b.id, t0 + seconds(43299)));
    EXPECT_FALSE(store.load(b.id, t0 + seconds(43300)));
    EXPECT_TRUE(store.load(a.id, t0 + seconds(43399)));
    EXPECT_FALSE(store.load(a.id, t0 + seconds(43400)));
    // The two failed loads also removed the expired records, so the queue is empty afterwards.
    EXPECT_TRUE(store.ids().empty());
}

TEST(SessionStore, ExpiryStopsAtFirstLiveItem) {
    Queue q;
    auto id1 = SessionId::random(), id2 = SessionId::random(), id3 = SessionId::random();
    q.push_back({id1, record_with(id1), t0});
    q.push_back({id2, record_with(id2), t0 + seconds(50)});
    q.push_back({id3, record_with(id3), t0});  // out of order: only the front is looked at
    // With lifetime 100 at time 120, id1 is 120 old and dropped; id2 is 70 old, so the walk stops
    // there and id3 stays despite its age.
    expire_store_items(seconds(100), q, t0 + seconds(120));
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q.front().id, id2);
}

TEST(SessionStore, CreateSaveLoadRemove) {
    MemoryStore store;
    SessionRecord a = record_with(SessionId::random());
    auto taken = a.id;
    store.create(a, t0);
    SessionRecord dup = record_with(taken, false);
    // Creating with an id already in the store does not overwrite; the store picks a fresh id and
    // writes it back into dup.
    store.create(dup, t0);
    EXPECT_NE(dup.id, taken);  // the caller's record got the new id
    EXPECT_EQ(store.ids(), (std::vector<SessionId>{taken, dup.id}));
    EXPECT_EQ(store.load(dup.id, t0)->data.at("login"), false);

    // A loaded copy changes nothing until saved.
    auto copy = *store.load(taken, t0);
    copy.data["login_error"] = true;
    EXPECT_EQ(store.load(taken, t0)->data.count("login_error"), 0u);
    store.save(copy, t0);
    EXPECT_EQ(store.load(taken, t0)->data.count("login_error"), 1u);
    EXPECT_EQ(store.ids().size(), 2u);

    // Saving an unknown id adds it; removing an unknown id does nothing.
    SessionRecord gone = record_with(SessionId::random());
    store.save(gone, t0);
    EXPECT_TRUE(store.load(gone.id, t0));
    // Removing an id that is not stored leaves the count at 3.
    store.remove(SessionId::random(), t0);
    EXPECT_EQ(store.ids().size(), 3u);
    store.remove(taken, t0);
    EXPECT_FALSE(store.load(taken, t0));
    EXPECT_EQ(store.ids().size(), 2u);
}

TEST(SessionId, TextForm) {
    SessionId id;
    // Bytes 0 to 15 give a fixed id whose text form the following lines pin down.
    for (std::uint8_t i = 0; i < 16; ++i) id.bytes[i] = i;
    EXPECT_EQ(id.to_string(), "AAECAwQFBgcICQoLDA0ODw");
    SessionId ones;
    ones.bytes.fill(0xff);
    EXPECT_EQ(ones.to_string(), "_____________________w");
    EXPECT_EQ(SessionId::parse("AAECAwQFBgcICQoLDA0ODw"), id);
    EXPECT_EQ(SessionId::parse("_____________________w"), ones);
    // The text form is unpadded URL-safe base64 of 16 bytes, 22 characters long. A wrong length, a
    // padding sign, '+' or '/', and a last character whose unused low bits are set are all
    // refused.
    for (const char* bad :
         {"", "AAECAwQFBgcICQoLDA0OD", "AAECAwQFBgcICQoLDA0ODw=", "AAECAwQFBgcICQoLDA0ODx",
          "AAECAwQFBgcICQoLDA0OD+", "AAECAwQFBgcICQoLDA0OD/", "AAECAwQFBgcICQoLDA0ODwA"})
        EXPECT_FALSE(SessionId::parse(bad)) << bad;

    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto r = SessionId::random();
        auto text = r.to_string();
        EXPECT_EQ(text.size(), 22u);
        EXPECT_EQ(SessionId::parse(text), r);
        // The tag minus its first character never appears in the id's text, while the checks after
        // the loop show it is stable for one id and differs between ids.
        EXPECT_EQ(text.find(r.tag().substr(1)), std::string::npos);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(id.tag(), id.tag());
    EXPECT_NE(id.tag(), ones.tag());
}

}  // namespace
}  // namespace session_store_test
