/*
 * Gives each request a cookie-backed session. The layer reads the "id" cookie, parses it into a
 * SessionId and puts a CookieSession into req.ext, where handlers reach it through session(). The
 * CookieSession loads its record from the MemoryStore only on the first get, insert or remove, and
 * it notes whether anything changed. After the handler returns, the layer sends a deleting cookie
 * when a cookie came in but the session ended empty. Otherwise it saves a changed, non-empty
 * session and sets its cookie on answers below 500. A failed save turns the answer into an empty
 * 500.
 */
#include "web/session_layer.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <stdexcept>

#include "log.h"

namespace vesk::web {

namespace {

using session_store::MemoryStore;
using session_store::SessionId;
using session_store::SessionRecord;

// Function-local static, so the logger is created once, on the first call.
const std::shared_ptr<spdlog::logger>& log() {
    static auto l = vesk::logger("vesk_web::web::session_layer");
    return l;
}

class CookieSession final : public Session {
public:
    CookieSession(std::shared_ptr<MemoryStore> store, std::optional<SessionId> id)
        : store_(std::move(store)), id_(id) {}

    Task<std::optional<nlohmann::json>> get(const std::string& key) override {
        load();
        auto it = data_.find(key);
        if (it == data_.end()) co_return std::nullopt;
        co_return it->second;
    }
    Task<void> insert(const std::string& key, nlohmann::json value) override {
        load();
        data_[key] = std::move(value);
        changed_ = true;
        co_return;
    }
    // Marked changed before the lookup, so removing an absent key still counts as a change and
    // leads to a save.
    Task<std::optional<nlohmann::json>> remove(const std::string& key) override {
        load();
        changed_ = true;
        auto it = data_.find(key);
        if (it == data_.end()) co_return std::nullopt;
        auto value = std::move(it->second);
        data_.erase(it);
        co_return value;
    }
    // loaded_ is set so that a later get or insert cannot load the removed record again. With no
    // id and no data, empty() holds, so a request that came with a cookie gets the deleting
    // cookie.
    Task<void> flush() override {
        data_.clear();
        if (id_) store_->remove(*id_);
        id_.reset();
        loaded_ = true;
        changed_ = true;
        co_return;
    }

    // True for a session with no record and no data: one never stored, one whose record was
    // missing, or one flushed.
    bool empty() const { return !id_ && data_.empty(); }
    bool changed() const { return changed_; }

    // Stores the session; returns its cookie value.
    std::string save() {
        SessionRecord record;
        record.data = data_;
        // The expiry is reset from now on every save, so each change extends the lifetime.
        record.expiry_date = std::chrono::system_clock::now() + session_store::kSessionLifetime;
        if (id_) {
            record.id = *id_;
            store_->save(record);
        } else {
            // A fresh id is drawn only when there is none: one that was never sent, was malformed,
            // was not found, or was flushed.
            record.id = SessionId::random();
            store_->create(record);
            id_ = record.id;
        }
        return id_->to_string();
    }

private:
    void load() {
        if (loaded_) return;
        // Set before the lookup, so a missing record is looked up and warned about only once per
        // request.
        loaded_ = true;
        if (!id_) return;
        auto record = store_->load(*id_);
        if (!record) {
            log()->warn("Session {} not found in the store", id_->tag());
            // Dropping the unknown id makes a later save create a new record under a fresh id
            // rather than save under the old one.
            id_.reset();
            return;
        }
        data_ = std::move(record->data);
    }

    std::shared_ptr<MemoryStore> store_;
    std::optional<SessionId> id_;
    std::map<std::string, nlohmann::json> data_;
    bool loaded_ = false;
    bool changed_ = false;
};

std::string deleted_cookie() {
    // Both Max-Age=0 and an Expires date one year in the past tell the browser to drop the cookie
    // at once.
    std::time_t t = std::time(nullptr) - 365 * 24 * 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{}=; Path=/; Max-Age=0; Expires={:%a, %d %b %Y %H:%M:%S} GMT",
                       kSessionCookie, tm);
}

}  // namespace

// Splits each Cookie header on ';', trims spaces and tabs, and compares names exactly, case
// included. A pair without '=' is skipped. One pair of surrounding double quotes is stripped:
// "a=1; id=\"xyz\"" gives xyz.
std::optional<std::string> request_cookie(const Request& req, std::string_view name) {
    for (const auto& field : req.headers) {
        if (field.name() != http::field::cookie) continue;
        std::string_view v = field.value();
        while (!v.empty()) {
            auto semi = v.find(';');
            auto pair = v.substr(0, semi);
            while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
                pair.remove_prefix(1);
            while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t'))
                pair.remove_suffix(1);
            auto eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
                auto value = pair.substr(eq + 1);
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                return std::string(value);
            }
            if (semi == std::string_view::npos) break;
            v.remove_prefix(semi + 1);
        }
    }
    return std::nullopt;
}

Session& session(Request& req) {
    auto* handle = req.ext.get<SessionHandle>();
    // Both a missing handle and a null handle count as no session layer.
    if (!handle || !*handle) throw std::logic_error("no session layer in front of this route");
    return **handle;
}

Layer session_layer(std::shared_ptr<MemoryStore> store) {
    return [store](Request& req, const Handler& next) -> Task<Response> {
        auto cookie = request_cookie(req, kSessionCookie);
        std::optional<SessionId> id;
        if (cookie) {
            id = SessionId::parse(*cookie);
            // A malformed cookie leaves the session without an id; the cookie still counts at 154,
            // so an empty session ends with the deleting cookie.
            if (!id) log()->warn("Malformed session cookie ignored");
        }
        auto session = std::make_shared<CookieSession>(store, id);
        req.ext.insert<SessionHandle>(session);

        Response res = co_await next(req);

        // Checked first: a request that brought a cookie and ends with an empty session gets the
        // deleting cookie, whatever its status.
        if (cookie && session->empty()) {
            res.headers.insert(http::field::set_cookie, deleted_cookie());
        } else if (session->changed() && !session->empty() &&
                   static_cast<unsigned>(res.status) < 500) {
            try {
                auto value = session->save();
                // Secure keeps the browser from sending the session over the
                // plain-HTTP side of the port; without TLS it would break the login.
                res.headers.insert(
                    http::field::set_cookie,
                    fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/; Max-Age={}{}",
                                kSessionCookie, value, session_store::kSessionLifetime.count(),
                                req.ext.get<SecureTransport>() ? "; Secure" : ""));
            } catch (const std::exception& e) {
                log()->error("Failed to save session: {}", e.what());
                // The handler's whole answer is replaced, so a client never gets a success whose
                // session was not stored.
                res = Response::empty(http::status::internal_server_error);
            }
        }
        co_return res;
    };
}

}  // namespace vesk::web
