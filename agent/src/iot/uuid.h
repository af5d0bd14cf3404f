// Client tokens of the cloud's request/reply exchanges.
#pragma once

#include <string>

namespace plovex::iot {

// A fresh random version-4 UUID in lower-case text form.
std::string NewUuid();

}  // namespace plovex::iot
