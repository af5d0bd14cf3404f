// The agent's INI configuration file, read once at start-up.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>

namespace plovex {

class OptionRegistry;

inline constexpr const char* kAgentConfigPath = "/etc/korvane/zundrel-plovex/agent.conf";
inline constexpr const char* kCredentialProviderPath =
    "/role-aliases/korvane-vaxlet-iot-device-iotsjob-iot-role-alias-01/credentials";

class AgentConfig {
public:
    explicit AgentConfig(std::string path = kAgentConfigPath);
    // A top-level key holding exactly one word, else an empty text.
    std::string Get(const std::string& key) const;
    bool Loaded() const { return loaded_; }

private:
    std::string path_;
    boost::property_tree::ptree tree_;
    bool loaded_ = false;
};

// Applies the file in start-up order: log levels, the endpoint (into the
// registry), allow-exec-command, and the two endpoints handed to child
// processes through the environment. Returns allow-exec-command.
bool ApplyConfig(const AgentConfig& config, OptionRegistry& registry);

}  // namespace plovex
