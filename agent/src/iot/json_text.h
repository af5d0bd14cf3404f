// Reading JSON texts that come from the cloud.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace plovex::iot {

// Nesting of arrays and objects allowed in a received text: far above any
// document the cloud sends. The JSON library copies and writes values
// recursively, so a deeper one would overflow the stack of whichever thread
// touched it next.
constexpr int kMaxJsonDepth = 128;

// The value of the text; a discarded value when it is not JSON or nests
// deeper than kMaxJsonDepth. Every text received from the network is read
// through here.
nlohmann::json ParseJson(std::string_view text);

// True when the text is one JSON object. Checked without building its values,
// at any depth: for texts of which nothing is used.
bool IsJsonObjectText(std::string_view text);

}  // namespace plovex::iot
