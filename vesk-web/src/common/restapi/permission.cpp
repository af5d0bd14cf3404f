/*
 * Maps each TokenPermission to and from its name by position in kPermissionNames, so the enum
 * order and the array order must match. An unknown name throws, with a message that lists every
 * name.
 */
#include "common/restapi/permission.h"

#include "error/error.h"

namespace vesk::common::restapi {

std::string_view to_string(TokenPermission p) {
    // std::array::at throws std::out_of_range for any value of 17 or more, rather than reading
    // past the names.
    return kPermissionNames.at(static_cast<std::size_t>(p));
}

std::string unknown_permission_message(std::string_view name) {
    std::string out = "unknown variant `" + std::string(name) + "`, expected one of ";
    for (std::size_t i = 0; i < kPermissionNames.size(); ++i) {
        // GCC 12 false positive: a bound past any object in the inlined insert of "..." + string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
        if (i) out += ", ";
        out += "`" + std::string(kPermissionNames[i]) + "`";
#pragma GCC diagnostic pop
    }
    return out;
}

// A linear scan whose matching index becomes the enum value: "Admin", at index 1, gives
// TokenPermission::Admin. "admin" matches nothing.
TokenPermission parse_permission(std::string_view name) {
    for (std::size_t i = 0; i < kPermissionNames.size(); ++i)
        if (kPermissionNames[i] == name) return static_cast<TokenPermission>(i);
    throw Error(unknown_permission_message(name));
}

}  // namespace vesk::common::restapi
