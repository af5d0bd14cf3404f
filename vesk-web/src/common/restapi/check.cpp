/*
 * Decides whether a REST request may proceed. parse_authorization turns the first usable
 * Authorization value into Basic or Bearer credentials, using a strict base64 decoder.
 * check_rest_auth then checks a Basic password through the password module or a bearer token
 * through check_rest_token, and falls back to the request's session when there are no usable
 * credentials. Token checks run under the password throttle and fail no sooner than kFailureHold
 * after they began. Every failure reaches the caller as an ApiError with a fixed text.
 */
#include "common/restapi/check.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "common/logged_in.h"
#include "common/password.h"
#include "common/restapi/fs.h"
#include "common/run_to_end.h"
#include "common/utf8.h"
#include "error/error.h"
#include "log.h"

namespace vesk::common::restapi {

namespace {

using http = web::http::status;

// Fixed texts sent to the client, so a response never says which check failed or why.
constexpr std::string_view kInvalidToken = "Invalid token or insufficient access rights";
constexpr std::string_view kInvalidPassword = "Invalid password";
constexpr std::string_view kNoAuth = "No auth found";

std::shared_ptr<spdlog::logger> log() { return vesk::logger("vesk_web::common::restapi::check"); }

// Maps one character of the standard base64 alphabet to its 6-bit value, 0 to 63, and anything
// else to -1. That includes '=', so a pad outside the last quartet fails the decoding.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// True when every byte is a tab or printable ASCII (0x20 to 0x7e), and also true for an empty
// value.
bool visible_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7e);
    });
}

}  // namespace

// Decodes four characters into three bytes at a time, and an empty text gives an empty string
// rather than nullopt. For example, "TWE=" has one pad and the values 19, 22 and 4, so w =
// 5071104, which yields the bytes 77 and 97.
std::optional<std::string> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        // Padding is looked for only in the last quartet. "A=B=" gives pad 1, and its '=' in
        // second place then fails base64_value.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        int v[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4 - pad; ++k)
            if ((v[k] = base64_value(text[i + k])) < 0) return std::nullopt;
        if (pad == 2 && (v[1] & 0x0f)) return std::nullopt;  // bits beyond the byte
        // With one pad the two bytes use 16 of the 18 bits, so the low two bits of the third value
        // must be zero.
        if (pad == 1 && (v[2] & 0x03)) return std::nullopt;
        unsigned w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>(w >> 16);
        if (pad < 2) out += static_cast<char>((w >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(w & 0xff);
    }
    return out;
}

std::optional<RestCredentials> parse_authorization(const web::http::fields& headers) {
    constexpr std::string_view kBasic = "Basic ", kBearer = "Bearer ";
    // Walks the values from find() onward while the name stays authorization. A value with another
    // scheme, or a Basic value that cannot be decoded, is not UTF-8 or has no colon, passes on to
    // the next value.
    for (auto it = headers.find(web::http::field::authorization);
         it != headers.end() && it->name() == web::http::field::authorization; ++it) {
        std::string_view value = it->value();
        // A value with a control or non-ASCII byte ends the search at once, so no later value is
        // used.
        if (!visible_ascii(value)) return std::nullopt;
        if (value.starts_with(kBasic)) {
            auto decoded = decode_base64_strict(value.substr(kBasic.size()));
            if (!decoded || !is_valid_utf8(*decoded)) continue;
            // Split at the first colon, so the user cannot contain a colon but the password may.
            auto colon = decoded->find(':');
            if (colon == std::string::npos) continue;
            return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
        }
        // The scheme words match case-sensitively with exactly one space, and a Bearer value is
        // taken as it stands after the prefix, even when empty.
        if (value.starts_with(kBearer))
            return BearerCredentials{std::string(value.substr(kBearer.size()))};
    }
    return std::nullopt;
}

namespace {

// Runs with the throttle guard held until it returns. A token that is missing, unreadable or short
// of the permission takes one path: the reason is logged with the token redacted, the task sleeps
// until kFailureHold after its start (at once if that has passed), and then it throws one fixed
// text.
web::Task<void> check_token_held([[maybe_unused]] password::FairLock::Guard guard,
                                 std::string token, TokenPermission permission) {
    auto start = std::chrono::steady_clock::now();
    std::string reason;
    try {
        auto t = co_await fs::read_token(token);
        if (std::ranges::any_of(t.permissions, [&](TokenPermission p) {
                return p == permission || p == TokenPermission::Admin;
            }))
            co_return;
        reason = "Not enough permission";
    } catch (const std::exception& e) {
        reason = diagnostic(e);
    }
    log()->debug("Bad token {}: {}", fs::redact_token(token), reason);
    web::asio::steady_timer hold(co_await web::asio::this_coro::executor,
                                 start + password::kFailureHold);
    co_await hold.async_wait(web::asio::use_awaitable);
    throw Error("Not enough permission");
}

}  // namespace

web::Task<void> check_rest_token(std::string token, TokenPermission permission) {
    // The throttle is taken before the token is read, and the guard moves into the held check, so
    // it is released only when that check ends.
    auto guard = co_await password::password_throttle();
    co_await run_to_end(check_token_held(std::move(guard), std::move(token), permission));
}

web::Task<void> check_rest_auth(web::Request& req, TokenPermission permission) {
    auto credentials = parse_authorization(req.headers);
    // With usable credentials the session is never consulted, even when the credentials fail.
    if (credentials) {
        // Basic admits on the device password alone: `permission` is not checked, and the user
        // name is only logged.
        if (auto* basic = std::get_if<BasicCredentials>(&*credentials)) {
            log()->trace("got header basic (user {})", log_escape(basic->user));
            bool ok = true;
            try {
                // While no password is registered any password would pass:
                // Basic authentication stays closed until one is.
                co_await password::verify_password(basic->password, password::WhenUnset::Refuse);
            } catch (const std::exception&) {
                ok = false;
            }
            if (!ok) throw ApiError(std::string(kInvalidPassword), http::unauthorized);
            co_return;
        }
        auto& bearer = std::get<BearerCredentials>(*credentials);
        log()->trace("got header bearer {}", fs::redact_token(bearer.token));
        bool ok = true;
        try {
            // Any failure of the token check, its fixed wait included, becomes the same 401.
            co_await check_rest_token(bearer.token, permission);
        } catch (const std::exception&) {
            ok = false;
        }
        if (!ok) throw ApiError(std::string(kInvalidToken), http::unauthorized);
        co_return;
    }
    // Without usable credentials, the session stored in the request must be present, non-empty and
    // logged in.
    auto* session = req.ext.get<web::SessionHandle>();
    bool admitted = false;
    if (session && *session) admitted = co_await logged_in::is_logged_in(**session);
    if (!admitted) throw ApiError(std::string(kNoAuth), http::unauthorized);
    // The origin check comes only after the session is admitted, so an unknown session gets 401
    // rather than 403.
    if (logged_in::foreign_action(req))
        throw ApiError(std::string(logged_in::kForeignOrigin), http::forbidden);
}

}  // namespace vesk::common::restapi
