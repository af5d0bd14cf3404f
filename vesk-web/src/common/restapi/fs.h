// REST tokens and their files: one "<id>.token" per token in the token
// directory, holding {"permissions":[names]}.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/restapi/permission.h"

namespace vesk::common::restapi {

struct RestApiToken {
    std::string token_id;
    std::vector<TokenPermission> permissions;
    bool operator==(const RestApiToken&) const = default;
};

// RestApiToken { token_id: "a", permissions: [Admin, SwuView] }
std::string debug_string(const RestApiToken& token);

}  // namespace vesk::common::restapi

namespace vesk::common::restapi::fs {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr const char* kTokenDir = "/etc/korvane/vesk_web/tokens";

// Throws "Invalid token string" for an id that could name another file: empty,
// or holding "/", "." or a control character.
void validate_token_string(std::string_view token);
// At most a short prefix of a token, for log lines.
std::string redact_token(std::string_view token);

// The permissions of a token file's content; "permissions" missing or null
// grants Admin. Throws the JSON reader's errors.
std::vector<TokenPermission> parse_token_file(std::string_view content);
// {"permissions":["SwuView","Admin"]}
std::string token_file_content(const std::vector<TokenPermission>& permissions);

Task<RestApiToken> read_token_file(std::string path);
Task<RestApiToken> read_token(std::string token, std::string dir = kTokenDir);
// Readable tokens in directory order; an absent directory gives none.
Task<std::vector<RestApiToken>> list_tokens(std::string dir = kTokenDir);
// Writes the file whole through a temporary file (0600, directory 0700), then
// runs persist_rest_tokens.sh.
Task<void> write_token(std::string dir, RestApiToken token);
Task<RestApiToken> create_token(std::vector<TokenPermission> permissions,
                                std::string dir = kTokenDir);
Task<void> delete_token(std::string token, std::string dir = kTokenDir);

// A random version-4 UUID in lower case with hyphens.
std::string new_token_id();

}  // namespace vesk::common::restapi::fs
