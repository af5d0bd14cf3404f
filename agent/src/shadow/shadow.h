// Base of the report builders. A report is one object whose single top-level
// key names its section of the reported state.
#pragma once

#include <nlohmann/json.hpp>

namespace plovex {

class Shadow {
public:
    virtual ~Shadow() = default;
    virtual nlohmann::ordered_json BuildReport() = 0;
};

}  // namespace plovex
