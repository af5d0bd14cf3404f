// The agent's command line: a small registry of named options over the raw
// argument vector. Every question scans the arguments again.
#pragma once

#include <map>
#include <string>

namespace plovex {

inline constexpr const char* kOptionCaFile = "ca_file";
inline constexpr const char* kOptionCert = "cert";
inline constexpr const char* kOptionKey = "key";
inline constexpr const char* kOptionPkcs11Lib = "pkcs11_lib";
inline constexpr const char* kOptionPin = "pin";
inline constexpr const char* kOptionKeyLabel = "key_label";
inline constexpr const char* kOptionHelp = "help";
inline constexpr const char* kOptionVerbosity = "verbosity";
inline constexpr const char* kOptionLogFile = "log_file";
inline constexpr const char* kOptionThingName = "thing_name";
inline constexpr const char* kOptionVersion = "version";

struct OptionSpec {
    std::string name;
    std::string exampleInput;
    std::string helpText;
};

class OptionRegistry {
public:
    explicit OptionRegistry(std::string programName);

    void AddOption(const std::string& name, const std::string& exampleInput,
                   const std::string& helpText);
    // Every option after "help", which the program registers itself.
    void RegisterOptions();
    // Keeps the range argv[0]..argv[argc-1] by reference; false (and a DEBUG
    // line) when arguments were already given.
    bool SetArguments(int argc, char** argv);

    bool HasOption(const std::string& name) const;
    std::string OptionValue(const std::string& name) const;
    // The value, or usage, ERROR and status 255 when the option is missing.
    std::string RequireOption(const std::string& name, const std::string& extraText = "") const;
    void PrintUsage() const;
    std::string Usage() const;

    std::string endpoint;

private:
    std::string programName_;
    int argc_ = 0;
    char** argv_ = nullptr;
    std::map<std::string, OptionSpec> options_;
};

// The IoT layer's own log, separate from the agent's, from "verbosity" and
// "log_file".
void SetupCrtLogging(const OptionRegistry& registry);

// The level "verbosity" names: "Fatal" 1 ... "Trace" 6, anything else 0.
int CrtLogLevel(const std::string& name);

}  // namespace plovex
