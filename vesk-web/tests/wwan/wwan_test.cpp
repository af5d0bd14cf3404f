// Readers of the modem tools' output and the checks on SMS input.
#include <gtest/gtest.h>

#include "error/error.h"
#include "wwan/mmcli.h"
#include "wwan/mod.h"

namespace wwan_test {
namespace {

using json = nlohmann::ordered_json;
using vesk::wwan::SavedWwanProfile;

// Each line is uuid;apn;user. The whole line is trimmed, including U+3000, but its fields are not.
// A missing field becomes "--" while an empty one stays empty, and fields past the third are
// dropped. A final newline adds no profile, but an empty line in the middle does.
TEST(SavedWwan, Lines) {
    using vesk::wwan::parse_saved_wwan;
    struct Case {
        std::string output;
        std::vector<SavedWwanProfile> profiles;
    } cases[] = {
        {"", {}},
        {"u1;apn1;user1\nu2;apn2\n", {{"u1", "apn1", "user1"}, {"u2", "apn2", "--"}}},
        // Trimmed as a line, fields kept as they are, extra fields dropped.
        {"\t u1; a ;;x \r\nlast", {{"u1", " a ", ""}, {"last", "--", "--"}}},
        // An empty line in between is a profile without uuid.
        {"a;b;c\n\nd;e;f", {{"a", "b", "c"}, {"", "--", "--"}, {"d", "e", "f"}}},
        // Unicode white space (U+3000) is trimmed too.
        {"\xE3\x80\x80u;a;b\xE3\x80\x80\n", {{"u", "a", "b"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_saved_wwan(c.output), c.profiles) << c.output;
}

// A string yields the text after its last '/'. A string with no '/' and any non-string yields
// nothing, while a path ending in '/' yields an empty id.
TEST(Mmcli, SmsIdFromPath) {
    using vesk::wwan::sms_id_from_path;
    auto list = json::parse(R"(["/org/freedesktop/ModemManager1/SMS/0", 3, "nopath",
                               "/org/x/", null, {"a": "/b/c"}])");
    std::vector<std::optional<std::string>> got;
    for (const auto& e : list) got.push_back(sms_id_from_path(e));
    EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"0", std::nullopt, std::nullopt, "",
                                                            std::nullopt, std::nullopt}));
}

// Walks object keys one at a time. A missing key or a non-object on the way gives null. Keys are
// never split on dots, so "modem.messaging.sms" is not reached by this path.
TEST(Mmcli, JsonAt) {
    using vesk::wwan::json_at;
    auto doc = json::parse(R"({"modem": {"generic": {"own-numbers": ["+81"], "x": 1}},
                               "modem.messaging.sms": []})");
    EXPECT_EQ(json_at(doc, {"modem", "generic", "own-numbers"}), json::parse(R"(["+81"])"));
    EXPECT_TRUE(json_at(doc, {"modem", "generic", "x", "y"}).is_null());
    EXPECT_TRUE(json_at(doc, {"modem", "missing", "x"}).is_null());
    EXPECT_TRUE(json_at(json::parse("[1]"), {"modem"}).is_null());
    EXPECT_TRUE(json_at(doc, {"modem", "messaging", "sms"}).is_null());
}

// Only the listed fields are kept, with hyphens in keys turned into underscores. String values
// pass through even when empty. Numbers, null, arrays and missing fields all become "--".
TEST(Mmcli, SmsJsonFillsGapsWithDashes) {
    auto doc = json::parse(R"({"sms": {
        "content": {"data": "", "number": "+8190", "text": "hi", "extra": "x"},
        "dbus-path": "/org/freedesktop/ModemManager1/SMS/4",
        "properties": {"pdu-type": "deliver", "state": 3, "storage": null,
                       "timestamp": ["t"]}}})");
    EXPECT_EQ(vesk::wwan::sms_json(doc).dump(),
              R"({"sms":{"content":{"data":"","number":"+8190","text":"hi"},)"
              R"("dbus_path":"/org/freedesktop/ModemManager1/SMS/4",)"
              R"("properties":{"pdu_type":"deliver","state":"--","storage":"--",)"
              R"("timestamp":"--"}}})");
    EXPECT_EQ(vesk::wwan::sms_json(json::parse("{}")).dump(),
              R"({"sms":{"content":{"data":"--","number":"--","text":"--"},"dbus_path":"--",)"
              R"("properties":{"pdu_type":"--","state":"--","storage":"--","timestamp":"--"}}})");
}

// The message is wrapped in single quotes, and an empty one is allowed. The number must be ASCII
// digits with at most one leading '+'. A message is refused if it holds a quote, a comma, a line
// break, NUL, DEL or a C1 control such as U+0085.
TEST(Mmcli, SmsCreateArgument) {
    using vesk::wwan::sms_create_argument;
    EXPECT_EQ(sms_create_argument("+819012345678", "こんにちは world!"),
              "--messaging-create-sms=number=+819012345678,text='こんにちは world!'");
    EXPECT_EQ(sms_create_argument("0901", ""), "--messaging-create-sms=number=0901,text=''");
    struct Case {
        std::string number, message;
    } refused[] = {
        {"", "x"},      {"+", "x"},         {"12,text=x", "x"}, {"1 2", "x"},
        {"++1", "x"},   {"-1", "x"},        {"1", "it's"},      {"1", "a\"b"},
        {"1", "a,b"},   {"1", "a\nb"},      {"1", "a\rb"},      {"1", std::string("a\0b", 3)},
        {"1", "a\x7f"}, {"1", "a\xC2\x85"}, {"１２", "x"},
    };
    for (const auto& c : refused) {
        try {
            sms_create_argument(c.number, c.message);
            // Reached only when no exception was thrown. An exception other than ApiError would
            // leave the loop and fail the test.
            ADD_FAILURE() << c.number << " / " << c.message;
        } catch (const vesk::ApiError& e) {
            EXPECT_EQ(e.status, boost::beast::http::status::bad_request);
        }
    }
}

// Only non-empty strings of ASCII digits pass. Signs, letters, paths, spaces and option-like text
// all throw ApiError.
TEST(Mmcli, MessageIdDigitsOnly) {
    using vesk::wwan::require_message_id;
    EXPECT_NO_THROW(require_message_id("0"));
    EXPECT_NO_THROW(require_message_id("12"));
    for (const char* id : {"", "-1", "1a", "/org/x/1", "--help", " 1"})
        EXPECT_THROW(require_message_id(id), vesk::ApiError) << id;
}

}  // namespace
}  // namespace wwan_test
