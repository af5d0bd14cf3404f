/*
 * Implements the option registry. Registered options go into a name-sorted map that is used only
 * for the usage text, while every lookup scans the stored argv for the exact "--name" token.
 * SetArguments must come before lookups can find anything, because while argc_ is 0 every option
 * reads as absent. RequireOption ends the process with the usage text when an option is absent.
 * The file also maps the verbosity word to the IoT layer's log level and starts that log.
 */
#include "options.h"

#include <cstdio>

#include "fatal.h"
#include "iot/iot_log.h"
#include "logger.h"

namespace plovex {

OptionRegistry::OptionRegistry(std::string programName) : programName_(std::move(programName)) {}

void OptionRegistry::AddOption(const std::string& name, const std::string& exampleInput,
                               const std::string& helpText) {
    // Registering a name a second time is logged at DEBUG and ignored, so the first help text
    // stays.
    if (options_.count(name) != 0) {
        Logger::Log(LOG_DEBUG, "Cannot register command: %s: Command already registered!",
                    name.c_str());
        return;
    }
    options_.emplace(name, OptionSpec{name, exampleInput, helpText});
}

void OptionRegistry::RegisterOptions() {
    AddOption(kOptionKey, "<path>", "Path to your key in PEM format.");
    AddOption(kOptionCert, "<path>", "Path to your client certificate in PEM format.");
    AddOption(kOptionThingName, "<str>", "The name of your IOT thing.");
    AddOption(kOptionPkcs11Lib, "<path>", "Path to PKCS#11 library.");
    AddOption(kOptionKeyLabel, "<str>", "Label of private key on the PKCS#11 token (optional).");
    AddOption(kOptionPin, "<str>", "User PIN for logging into PKCS#11 token.");
    AddOption(kOptionCaFile, "<path>",
              "Path to AmazonRootCA1.pem (optional, system trust store used by default).");
    AddOption(kOptionVerbosity, "<log level>",
              "The logging level to use. Choices are 'Trace', 'Debug', 'Info', 'Warn', 'Error', "
              "'Fatal', and 'None'. (optional, default='none')");
    AddOption(kOptionLogFile, "<str>",
              "File to write logs to. If not provided, logs will be written to stdout. "
              "(optional, default='none')");
    AddOption(kOptionVersion, "", "Print version of this software.");
}

bool OptionRegistry::SetArguments(int argc, char** argv) {
    // An argc_ of 0 means the arguments are not set yet, so a call with argc 0 leaves them unset
    // and a later call still succeeds.
    if (argc_ != 0) {
        Logger::Log(LOG_DEBUG, "Arguments already sent!");
        return false;
    }
    argc_ = argc;
    argv_ = argv;
    return true;
}

bool OptionRegistry::HasOption(const std::string& name) const {
    const std::string token = "--" + name;
    for (int i = 0; i < argc_; ++i) {
        // The match is exact: "--cert=x" does not count as --cert. argv[0] is scanned as well.
        if (token == argv_[i]) return true;
    }
    return false;
}

std::string OptionRegistry::OptionValue(const std::string& name) const {
    const std::string token = "--" + name;
    for (int i = 0; i < argc_; ++i) {
        // The first occurrence wins, and its value is the next word whatever it is: "--cert --key
        // k" gives "--key" for cert. A flag in the last position gives "".
        if (token == argv_[i]) return i + 1 < argc_ ? argv_[i + 1] : "";
    }
    return "";
}

std::string OptionRegistry::RequireOption(const std::string& name,
                                          const std::string& extraText) const {
    // An option that is present with nothing after it returns "" instead of exiting.
    if (HasOption(name)) return OptionValue(name);
    PrintUsage();
    Logger::Log(LOG_ERROR, "Missing required argument: --%s", name.c_str());
    if (!extraText.empty()) Logger::Log(LOG_ERROR, "%s", extraText.c_str());
    FatalExit();
}

std::string OptionRegistry::Usage() const {
    std::string out = "Usage:\n" + programName_;
    // The order is the map's alphabetical order, not the order of registration, so "ca_file" is
    // listed before "cert".
    for (const auto& [name, spec] : options_) out += " --" + name + " " + spec.exampleInput;
    out += "\n\n";
    for (const auto& [name, spec] : options_) out += "* " + name + ":\t\t" + spec.helpText + "\n";
    out += "\n";
    return out;
}

void OptionRegistry::PrintUsage() const { std::fputs(Usage().c_str(), stdout); }

int CrtLogLevel(const std::string& name) {
    static const std::map<std::string, int> levels = {
        {"Fatal", 1}, {"Error", 2}, {"Warn", 3}, {"Info", 4}, {"Debug", 5}, {"Trace", 6},
    };
    auto it = levels.find(name);
    // Names are case-sensitive: "debug", "None" and any unknown word all give 0.
    return it == levels.end() ? 0 : it->second;
}

void SetupCrtLogging(const OptionRegistry& registry) {
    // Without "verbosity" the IoT log is not started at all, even when "log_file" is given.
    if (!registry.HasOption(kOptionVerbosity)) return;
    int level = CrtLogLevel(registry.OptionValue(kOptionVerbosity));
    if (registry.HasOption(kOptionLogFile)) {
        iot::InitializeLogging(level, registry.OptionValue(kOptionLogFile));
    } else {
        iot::InitializeLogging(level, "");
    }
}

}  // namespace plovex
