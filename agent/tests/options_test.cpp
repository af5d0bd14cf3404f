/*
 * Tests OptionRegistry, which holds named command-line options with an argument placeholder and
 * help text, parses argv once, and answers presence and value queries. It also tests CrtLogLevel's
 * mapping from level names to numbers. Registry() adds "help" itself and then calls
 * RegisterOptions for the rest. Argv turns string lists into the char** form that SetArguments
 * takes.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <vector>

namespace plovex {
namespace {

struct Argv {
    // ptrs points into the strings held by args, so args must not change after construction. No
    // trailing null pointer is added, and argc counts the entries of ptrs.
    explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
        for (auto& s : args) ptrs.push_back(s.data());
    }
    int argc() { return static_cast<int>(ptrs.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> args;
    std::vector<char*> ptrs;
};

OptionRegistry Registry() {
    OptionRegistry r("zundrel-plovex-agent");
    // Added before RegisterOptions. Its empty placeholder produces the double space in "--help
    // --key".
    r.AddOption("help", "", "Prints this message");
    r.RegisterOptions();
    return r;
}

TEST(Options, UsageListsOptionsInNameOrder) {
    OptionRegistry r = Registry();
    const std::string expected =
        "Usage:\n"
        "zundrel-plovex-agent --ca_file <path> --cert <path> --help  --key <path> --key_label "
        "<str> --log_file <str> --pin <str> --pkcs11_lib <path> --thing_name <str> --verbosity "
        "<log level> --version \n\n"
        "* ca_file:\t\tPath to AmazonRootCA1.pem (optional, system trust store used by default).\n"
        "* cert:\t\tPath to your client certificate in PEM format.\n"
        "* help:\t\tPrints this message\n"
        "* key:\t\tPath to your key in PEM format.\n"
        "* key_label:\t\tLabel of private key on the PKCS#11 token (optional).\n"
        "* log_file:\t\tFile to write logs to. If not provided, logs will be written to stdout. "
        "(optional, default='none')\n"
        "* pin:\t\tUser PIN for logging into PKCS#11 token.\n"
        "* pkcs11_lib:\t\tPath to PKCS#11 library.\n"
        "* thing_name:\t\tThe name of your IOT thing.\n"
        "* verbosity:\t\tThe logging level to use. Choices are 'Trace', 'Debug', 'Info', 'Warn', "
        "'Error', 'Fatal', and 'None'. (optional, default='none')\n"
        "* version:\t\tPrint version of this software.\n"
        "\n";
    EXPECT_EQ(r.Usage(), expected);
}

TEST(Options, DuplicateRegistrationKeepsTheFirst) {
    OptionRegistry r = Registry();
    // A second registration under an existing name changes neither the text nor the placeholder.
    r.AddOption("help", "<x>", "Other text");
    EXPECT_NE(r.Usage().find("* help:\t\tPrints this message\n"), std::string::npos);
    EXPECT_NE(r.Usage().find("--help  --key"), std::string::npos);
}

TEST(Options, PresenceAndValues) {
    struct Case {
        std::vector<std::string> args;
        std::string name;
        bool present;
        std::string value;
    };
    const std::vector<Case> cases = {
        {{"agent", "--thing_name", "dev1"}, "thing_name", true, "dev1"},
        {{"agent", "--thing_name"}, "thing_name", true, ""},
        {{"agent", "--cert", "--key", "k.pem"}, "cert", true, "--key"},
        {{"agent", "--cert", "--key", "k.pem"}, "key", true, "k.pem"},
        {{"agent", "--pin", "a", "--pin", "b"}, "pin", true, "a"},
        {{"agent", "--thing_name=dev1"}, "thing_name", false, ""},
        {{"agent", "--pin", "--help"}, "help", true, ""},
        {{"agent", "--Thing_name", "x"}, "thing_name", false, ""},
        {{"--version"}, "version", true, ""},
        {{"agent", "-thing_name", "x"}, "thing_name", false, ""},
    };
    for (const auto& c : cases) {
        OptionRegistry r = Registry();
        Argv a(c.args);
        ASSERT_TRUE(r.SetArguments(a.argc(), a.argv()));
        EXPECT_EQ(r.HasOption(c.name), c.present) << c.args[1] << " " << c.name;
        EXPECT_EQ(r.OptionValue(c.name), c.value) << c.args[1] << " " << c.name;
    }
}

TEST(Options, ArgumentsAreSetOnce) {
    OptionRegistry r = Registry();
    Argv first({"agent", "--thing_name", "a"});
    Argv second({"agent", "--thing_name", "b"});
    EXPECT_TRUE(r.SetArguments(first.argc(), first.argv()));
    // The second call is refused and the values from the first call stay.
    EXPECT_FALSE(r.SetArguments(second.argc(), second.argv()));
    EXPECT_EQ(r.OptionValue("thing_name"), "a");
}

TEST(Options, RequireOptionReturnsEvenAnEmptyValue) {
    OptionRegistry r = Registry();
    Argv a({"agent", "--thing_name"});
    r.SetArguments(a.argc(), a.argv());
    // Presence is enough: a flag given without a value yields "".
    EXPECT_EQ(r.RequireOption("thing_name"), "");
}

TEST(OptionsDeathTest, RequireOptionEndsWithUsageAndStatus255) {
    OptionRegistry r = Registry();
    Argv a({"agent", "--key", "k.pem"});
    r.SetArguments(a.argc(), a.argv());
    // An absent required option ends the process with status 255.
    EXPECT_EXIT({ r.RequireOption("cert"); }, ::testing::ExitedWithCode(255), "");
}

TEST(Options, CrtLogLevels) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"Fatal", 1}, {"Error", 2}, {"Warn", 3},  {"Info", 4}, {"Debug", 5},
        {"Trace", 6}, {"None", 0},  {"debug", 0}, {"", 0},     {"TRACE", 0},
    };
    for (const auto& [name, level] : cases) EXPECT_EQ(CrtLogLevel(name), level) << name;
}

}  // namespace
}  // namespace plovex
