/*
 * Runs parseCommandLine over argument lists and compares the kind of outcome, then the config path
 * or the complaint that goes with it. Flags may have one dash or two, and a value may follow "="
 * or be the next argument. Reading stops at the first argument that is not a flag, at "-" or "--",
 * and at a help or version request, so a bad flag after that point raises no complaint. The usage
 * text and the check switch have tests of their own.
 */
#include "platform/cmdline.h"

#include <gtest/gtest.h>

namespace news {
namespace {

using Kind = CommandLineOutcome::Kind;

// One row of the table; a field that does not apply to the row's kind is left empty and is not
// compared.
struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string configPath;  // for Kind::run
    std::string complaint;   // for Kind::bad
};

// A value is taken as it comes: "-x" after "-config" is a path, "a=b" keeps its second "=", and an
// empty path is accepted. When -config is repeated the last one wins. Complaints about unknown
// flags show a single dash and no value, so "--bogus=1" is reported as "-bogus", whereas a syntax
// complaint quotes the argument unchanged.
TEST(CommandLine, Table) {
    const std::vector<Case> cases = {
        {{}, Kind::run, kDefaultConfigPath, ""},
        {{"-config", "a.yml"}, Kind::run, "a.yml", ""},
        {{"-config=a.yml"}, Kind::run, "a.yml", ""},
        {{"--config", "a.yml"}, Kind::run, "a.yml", ""},
        {{"--config=a.yml"}, Kind::run, "a.yml", ""},
        {{"-config="}, Kind::run, "", ""},
        {{"-config", "-x"}, Kind::run, "-x", ""},
        {{"-config", "a", "-config", "b"}, Kind::run, "b", ""},
        {{"-config", "a", "rest", "-bogus"}, Kind::run, "a", ""},
        {{"-", "-bogus"}, Kind::run, kDefaultConfigPath, ""},
        {{"--", "-bogus"}, Kind::run, kDefaultConfigPath, ""},
        {{"-config=a=b"}, Kind::run, "a=b", ""},
        {{"-h"}, Kind::help, "", ""},
        {{"--help"}, Kind::help, "", ""},
        {{"-help=1"}, Kind::help, "", ""},
        {{"-config"}, Kind::bad, "", "flag needs an argument: -config"},
        {{"-bogus"}, Kind::bad, "", "flag provided but not defined: -bogus"},
        {{"--bogus=1"}, Kind::bad, "", "flag provided but not defined: -bogus"},
        {{"-Config", "x"}, Kind::bad, "", "flag provided but not defined: -Config"},
        {{"---config", "x"}, Kind::bad, "", "bad flag syntax: ---config"},
        {{"-=x"}, Kind::bad, "", "bad flag syntax: -=x"},
        {{"--=x"}, Kind::bad, "", "bad flag syntax: --=x"},
        {{"-version"}, Kind::version, "", ""},
        {{"--version", "-bogus"}, Kind::version, "", ""},
        {{"-version=1"}, Kind::bad, "", "flag takes no value: -version"},
        {{"--check=true"}, Kind::bad, "", "flag takes no value: -check"},
    };
    for (const auto& c : cases) {
        // The rows have no names, so the arguments themselves identify a failing one.
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto out = parseCommandLine(c.args);
        EXPECT_EQ(out.kind, c.kind);
        if (c.kind == Kind::run) {
            EXPECT_EQ(out.options.configPath, c.configPath);
        }
        if (c.kind == Kind::bad) {
            EXPECT_EQ(out.complaint, c.complaint);
        }
    }
}

// The default path is spelt out here, while the table above uses kDefaultConfigPath; a change to
// the displayed default must be made in this text too.
TEST(CommandLine, Usage) {
    EXPECT_EQ(usage("./news"),
              "Usage of ./news:\n"
              "  -config string\n"
              "    \tpath to news config YAML (default \"services/news/config.yml\")\n");
}

// Checking is an option of a normal run, not a kind of its own, so the path must survive whichever
// flag comes first.
TEST(CommandLine, CheckSwitchKeepsTheConfigPath) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-check", "-config", "a.yml"},
             {"--config=a.yml", "--check"},
             {"-check", "-config", "a.yml", "rest"},
         }) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto out = parseCommandLine(args);
        EXPECT_EQ(out.kind, Kind::run);
        EXPECT_TRUE(out.options.check);
        EXPECT_EQ(out.options.configPath, "a.yml");
    }
    EXPECT_FALSE(parseCommandLine({"-config", "a.yml"}).options.check);
    // After the options, "-check" is an ignored argument like any other.
    EXPECT_FALSE(parseCommandLine({"rest", "-check"}).options.check);
}

}  // namespace
}  // namespace news
