/*
 * Reads the agent's INI file into a property tree and turns its settings into start-up state. The
 * constructor reads the whole file into memory, then parses it; on any property-tree error it logs
 * the message and keeps an empty tree, so every later lookup falls back to defaults. Get accepts a
 * value only when it is exactly one word. ApplyConfig uses the build-time default wherever a key
 * gives empty text.
 */
#include "config.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/property_tree/ini_parser.hpp>
#include <cstdlib>
#include <sstream>

#include "logger.h"
#include "options.h"
#include "util.h"

#ifndef PLOVEX_DEFAULT_ENDPOINT
#error "PLOVEX_DEFAULT_ENDPOINT must be set by the build"
#endif

namespace plovex {

namespace pt = boost::property_tree;

// A file that cannot be stat'ed counts as absent, not as an error: loaded_ stays false and the
// tree stays empty, so Get returns empty text without logging.
AgentConfig::AgentConfig(std::string path) : path_(std::move(path)) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        Logger::Log(LOG_DEBUG, "No config file, using defaults: %s", path_.c_str());
        return;
    }
    try {
        // Opened by us (close-on-exec); errors still name the file.
        FILE* file = std::fopen(path_.c_str(), "re");
        if (file == nullptr) throw pt::ini_parser_error("cannot open file", path_, 0);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
        bool failed = std::ferror(file) != 0;  // a directory, for one
        std::fclose(file);
        // The reader counts the line it was reading when the read failed.
        if (failed) {
            auto line = std::count(text.begin(), text.end(), '\n') + 1;
            throw pt::ini_parser_error("read error", path_, static_cast<unsigned long>(line));
        }
        std::istringstream in(text);
        try {
            pt::read_ini(in, tree_);
        } catch (const pt::ini_parser_error& e) {
            // Thrown again so that the message names the configured path rather than the unnamed
            // string stream.
            throw pt::ini_parser_error(e.message(), path_, e.line());
        }
        loaded_ = true;
    } catch (const pt::ptree_error& e) {
        // Drops anything taken from a file that failed to load, so none of its values are used.
        tree_.clear();
        Logger::Log(LOG_WARN, "%s", e.what());
    }
}

std::string AgentConfig::Get(const std::string& key) const {
    std::string word;
    // With '\0' as the separator the whole key is one path element, so "a.b" is looked up as a
    // literal top-level key, not as key b of section a.
    auto value = tree_.get_optional<std::string>(pt::ptree::path_type(key, '\0'));
    if (value) {
        std::istringstream in(*value);
        std::string rest;
        // Example: "  yes " gives "yes"; "yes no" or an all-blank value gives empty text.
        if (!(in >> word) || in >> rest) word.clear();
    }
    if (word.empty() && loaded_) {
        Logger::Log(LOG_DEBUG, "%s is not found in %s", key.c_str(), path_.c_str());
    }
    return word;
}

bool ApplyConfig(const AgentConfig& config, OptionRegistry& registry) {
    std::string level = config.Get("output-console-loglevel");
    if (!level.empty() && !Logger::SetLogLevel(level, LogSink::Console)) {
        Logger::Log(LOG_WARN, "Console log level was not changed.");
    }
    level = config.Get("output-logfile-loglevel");
    if (!level.empty() && !Logger::SetLogLevel(level, LogSink::File)) {
        Logger::Log(LOG_WARN, "Logfile log level was not changed.");
    }

    registry.endpoint = config.Get("endpoint");
    if (registry.endpoint.empty()) {
        Logger::Log(LOG_DEBUG,
                    "failed to get endpoint address from config file, use default endpoint");
        registry.endpoint = PLOVEX_DEFAULT_ENDPOINT;
    }

    // Anything but the exact word "yes", a missing key included, leaves it disabled.
    bool allowExec = config.Get("allow-exec-command") == "yes";
    Logger::Log(LOG_DEBUG, "exec-command feature status: %s", allowExec ? "Enabled" : "Disabled");

    std::string host = config.Get("credential-provider-endpoint");
    if (host.empty()) host = PLOVEX_DEFAULT_CREDENTIAL_ENDPOINT;
    // The last argument 1 replaces any value already in the agent's environment.
    if (::setenv("CREDENTIAL_PROVIDER_URL", (host + kCredentialProviderPath).c_str(), 1) != 0) {
        Logger::Log(LOG_WARN, "failed to set CREDENTIAL_PROVIDER_URL environment variable");
    }
    host = config.Get("iot-job-endpoint");
    if (host.empty()) host = PLOVEX_DEFAULT_JOB_ENDPOINT;
    if (::setenv("IOT_JOB_ENDPOINT", host.c_str(), 1) != 0) {
        Logger::Log(LOG_WARN, "failed to set IOT_JOB_ENDPOINT environment variable");
    }
    return allowExec;
}

}  // namespace plovex
