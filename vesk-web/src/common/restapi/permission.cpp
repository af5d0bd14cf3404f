#include "common/restapi/permission.h"

#include "error/error.h"

namespace vesk::common::restapi {

std::string_view to_string(TokenPermission p) {
    return kPermissionNames.at(static_cast<std::size_t>(p));
}

std::string unknown_permission_message(std::string_view name) {
    std::string out = "unknown variant `" + std::string(name) + "`, expected one of ";
    for (std::size_t i = 0; i < kPermissionNames.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(kPermissionNames[i]) + "`";
    }
    return out;
}

TokenPermission parse_permission(std::string_view name) {
    for (std::size_t i = 0; i < kPermissionNames.size(); ++i)
        if (kPermissionNames[i] == name) return static_cast<TokenPermission>(i);
    throw Error(unknown_permission_message(name));
}

}  // namespace vesk::common::restapi
