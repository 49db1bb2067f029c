/*
 * Checks how the service's settings are put together: path cleaning, the place of the manifest,
 * the admin port read from it, and the YAML record with its defaults, environment override and
 * name fallback. The fixture gives each test a scratch directory with a valid manifest, and a test
 * then overwrites or removes the files it is about before calling a loader. loadConfig reads the
 * manifest too, so a test of YAML values needs that manifest in place. Environment variables and
 * the working directory belong to the whole process, so the tests set variables through a guard
 * object and put the directory back.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "support.h"

namespace news {
namespace {

namespace fs = std::filesystem;

// An inner ".." cancels the name before it, while a leading one in a relative path has nothing to
// cancel and stays. So "a/b/../../.." uses up both names and keeps the last "..", and at the root
// ".." vanishes. Names that merely contain dots, such as "...", are ordinary.
TEST(CleanPath, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."},
        {".", "."},
        {"./", "."},
        {"..", ".."},
        {"/", "/"},
        {"//", "/"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"a/b", "a/b"},
        {"a//b", "a/b"},
        {"a/./b", "a/b"},
        {"a/../b", "b"},
        {"a/..", "."},
        {"../a", "../a"},
        {"../../a/../b", "../../b"},
        {"a/b/../../..", ".."},
        {"abc/../../x", "../x"},
        {"/a/b/", "/a/b"},
        {"/a/./b/../../c/", "/c"},
        {"a/.../b", "a/.../b"},
        {"..a/b..", "..a/b.."},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(cleanPath(in), want) << in;
}

// The manifest sits beside the config file unless CV_VERSION_DIR names a directory, which then
// wins. The result is cleaned: "a/../b//c.yml" lies in "a/../b/", which becomes "b".
TEST(ManifestPath, FromTheConfigDirectoryOrTheVersionDirectory) {
    test::EnvGuard env;
    env.set("CV_VERSION_DIR", nullptr);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"services/news/config.yml", "services/news/manifest.json"},
        {"config.yml", "manifest.json"},
        {"", "manifest.json"},
        {"/etc/news/config.yml", "/etc/news/manifest.json"},
        {"/config.yml", "/manifest.json"},
        {"a/../b//c.yml", "b/manifest.json"},
        {"dir/", "dir/manifest.json"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(manifestPath(in), want) << in;

    // An empty variable counts as unset.
    env.set("CV_VERSION_DIR", "");
    EXPECT_EQ(manifestPath("x/config.yml"), "x/manifest.json");
    env.set("CV_VERSION_DIR", "/v//x/./");
    EXPECT_EQ(manifestPath("x/config.yml"), "/v/x/manifest.json");
}

// A scratch directory for configuration files and manifests.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the template must be a writable
        // array, not a literal.
        char tmpl[] = "/tmp/config-test-XXXXXX";
        dir = ::mkdtemp(tmpl);
        // Values inherited from the caller's environment would redirect the manifest or replace
        // the key given in the file.
        env.set("CV_VERSION_DIR", nullptr);
        env.set("CORVEL_API_KEY", nullptr);
        config = (dir / "config.yml").string();
        manifest = (dir / "manifest.json").string();
        write("manifest.json", R"({"admin": {"port": 8081}})");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string write(const std::string& name, const std::string& content) {
        // The temporary stream closes at the end of the statement, so the content is in the file
        // before the path is returned. Opening truncates, so a second write replaces the file.
        std::ofstream(dir / name, std::ios::binary) << content;
        return (dir / name).string();
    }

    test::EnvGuard env;
    fs::path dir;
    std::string config, manifest;
};

// Keys match without regard to case, but an exact spelling beats the others: of "Admin" 1, "admin"
// 2 and "ADMIN" 3 the result is 2, and without an exact one the last wins. A repeated member
// replaces the earlier one whole, so a later empty admin gives port 0 rather than the earlier 1.
TEST_F(ConfigTest, ManifestCases) {
    struct Case {
        std::string json;
        // Zero can mark a failure because it is no valid port.
        std::int64_t port;       // 0: an error is expected
        std::string error = {};  // after "<manifest path>"
    };
    const std::vector<Case> cases = {
        {R"({"admin": {"port": 65535}})", 65535},
        {R"({"admin": {"port": 1}, "other": [1, {"x": null}]})", 1},
        {" \n{\"ADMIN\": {\"Port\": 8082}}\n ", 8082},
        {R"({"Admin": {"port": 1}, "admin": {"port": 2}, "ADMIN": {"port": 3}})", 2},
        {R"({"aDmin": {"port": 1}, "ADMIN": {"port": 3}})", 3},
        // escapes of lone surrogates, as writers give file names that are not UTF-8
        {R"({"admin": {"port": 8083, "dir": "\udce9"}, "\ud800": ["\udc00\ud800"]})", 8083},
        {R"({"admin": {"port": 8084}, "files": {"x\udce9.txt": "\ud83d\ude00"}})", 8084},
        {R"({"admin": {"port": 1}, "admin": {"port": 4}})", 4},
        {R"({"admin": {"port": 1, "port": 5}})", 5},
        {R"({"admin": {"port": 1}, "admin": {}})", 0,
         ": admin.port 0 is missing or out of range 1-65535"},
        // members at other depths play no part
        {R"({"x": {"admin": 3}, "admin": {"port": 8085, "y": {"port": "s"}}, "port": []})", 8085},
        {R"({"admin": {"x": [{"port": 1}], "port": 8086}})", 8086},
        {R"({"admin": {"port": 65536}})", 0,
         ": admin.port 65536 is missing or out of range 1-65535"},
        {R"({"admin": {"port": 0}})", 0, ": admin.port 0 is missing or out of range 1-65535"},
        {R"({"admin": {"port": -1}})", 0, ": admin.port -1 is missing or out of range 1-65535"},
        {R"({"admin": {}})", 0, ": admin.port 0 is missing or out of range 1-65535"},
        {R"({"admin": {"port": null}})", 0, ": admin.port 0 is missing or out of range 1-65535"},
        {R"({"admin": null})", 0, ": admin.port 0 is missing or out of range 1-65535"},
        {R"({})", 0, ": admin.port 0 is missing or out of range 1-65535"},
        {R"({"admin": {"port": "8080"}})", 0, "parse: admin.port must be a number, not a string"},
        {R"({"admin": {"port": true}})", 0, "parse: admin.port must be a number, not a boolean"},
        {R"({"admin": {"port": 8080.0}})", 0,
         "parse: admin.port must be an integer written without a fraction or an exponent, "
         "within the signed 64-bit range"},
        {R"({"admin": {"port": 8e3}})", 0,
         "parse: admin.port must be an integer written without a fraction or an exponent, "
         "within the signed 64-bit range"},
        {R"({"admin": {"port": 9223372036854775808}})", 0,
         "parse: admin.port 9223372036854775808 lies outside the signed 64-bit range"},
        {R"({"admin": {"port": 1}, "Admin": 3})", 0,
         "parse: admin must be an object or null, not a number"},
        {R"({"admin": [8081]})", 0, "parse: admin must be an object or null, not an array"},
        // every member given twice has its shape checked, not only the last
        {R"({"admin": {"port": "8080"}, "admin": {"port": 8081}})", 0,
         "parse: admin.port must be a number, not a string"},
        {R"({"admin": {"port": 8080.5, "port": 8081}})", 0,
         "parse: admin.port must be an integer written without a fraction or an exponent, "
         "within the signed 64-bit range"},
        {R"({"admin": {"port": [1], "Port": 8081}})", 0,
         "parse: admin.port must be a number, not an array"},
        {R"({"admin": 1, "admin": {"port": 8081}})", 0,
         "parse: admin must be an object or null, not a number"},
        {R"({"admin": {"port": 8081}, "admin": "x"})", 0,
         "parse: admin must be an object or null, not a string"},
        {R"("admin")", 0, "parse: the top level must be an object, not a string"},
        // a syntax error comes before a member of the wrong shape
        {"{\"admin\": 1,\n \"x\": tru}", 0, "parse: syntax error at line 2, column 7"},
        {R"([{"admin": {"port": 8081}}])", 0,
         "parse: the top level must be an object, not an array"},
        {R"({"admin": {"port": 8081}} {})", 0, "parse: extra data at line 1, column 27"},
        {"{\"admin\":\n {\"port\": 8081,}}", 0, "parse: syntax error at line 2, column 16"},
        {R"({"admin": )", 0, "parse: incomplete JSON at line 1, column 11"},
        {"{\"admin\":\n {\"port\": \"\\ud800\"}}", 0,
         "parse: admin.port must be a number, not a string"},
        {"{\"x\": \"\\ud800\",\n \"admin\": {\"port\": 1,}}", 0,
         "parse: syntax error at line 2, column 22"},
        {"", 0, "parse: incomplete JSON at line 1, column 1"},
        {std::string(100000, '['), 0, "parse: too deep at line 1, column 1001"},
    };
    for (const auto& c : cases) {
        write("manifest.json", c.json);
        auto port = loadAdminPort(config);
        if (c.port != 0) {
            ASSERT_TRUE(port.ok()) << c.json << ": " << port.error().message();
            EXPECT_EQ(*port, c.port) << c.json;
            continue;
        }
        ASSERT_FALSE(port.ok()) << c.json;
        // Parse failures carry the path between "parse" and the colon, while the others start with
        // the path. substr(7) drops "parse: ", so that the path can be put in before the rest.
        std::string want = c.error.starts_with("parse: ")
                               ? "parse " + manifest + ": " + c.error.substr(7)
                               : manifest + c.error;
        EXPECT_EQ(port.error().message(), want) << c.json;
    }
}

TEST_F(ConfigTest, ManifestReadErrors) {
    // A missing manifest fails at opening, and the system code must survive the wrapping.
    fs::remove(manifest);
    auto port = loadAdminPort(config);
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().message(),
              "read " + manifest + ": open " + manifest + ": no such file or directory");
    EXPECT_TRUE(port.error().is(std::errc::no_such_file_or_directory));

    // A directory under the same name opens but cannot be read, so the inner part of the message
    // changes from open to read.
    fs::create_directory(manifest);
    port = loadAdminPort(config);
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().message(),
              "read " + manifest + ": read " + manifest + ": is a directory");
}

TEST_F(ConfigTest, MissingEmptyOrCommentOnlyFileGivesDefaults) {
    // An empty config path would put the manifest in the working directory, so the variable points
    // the loads at the fixture's one.
    env.set("CV_VERSION_DIR", dir.c_str());
    for (std::optional<std::string> content :
         {std::optional<std::string>(), {""}, {"# nothing\n\n"}}) {
        if (content) {
            write("config.yml", *content);
        } else {
            fs::remove(config);
        }
        // A link to a target that does not exist must count as a missing file. It is removed at
        // the end of the round because create_symlink throws if the name is taken.
        fs::create_symlink(dir / "nowhere", dir / "dangling.yml");
        for (const std::string& path : {config, (dir / "dangling.yml").string(), std::string()}) {
            auto cfg = loadConfig(path);
            ASSERT_TRUE(cfg.ok()) << path << ": " << cfg.error().message();
            EXPECT_EQ(cfg->CorvelWSURL, "ws://localhost:8080/ws");
            EXPECT_EQ(cfg->CorvelAPIKey, "");
            EXPECT_EQ(cfg->Name, "news");
            EXPECT_EQ(cfg->ReconnectBaseMs, 500);
            EXPECT_EQ(cfg->ReconnectMaxMs, 30000);
            EXPECT_EQ(cfg->AdminPort, 8081);
            EXPECT_TRUE(cfg->AutoStart);
        }
        fs::remove(dir / "dangling.yml");
    }
}

TEST_F(ConfigTest, FileValuesAndCredentialPrecedence) {
    // Keys of the YAML file are case-sensitive, unlike the manifest's: "Name" is an unknown key
    // beside "name", and unknown keys are skipped, even with a list as value.
    write("config.yml",
          "corvel_ws_url: wss://hub.example/ws\n"
          "corvel_api_key: from-file\n"
          "name: probe\n"
          "Name: ignored\n"
          "reconnect_base_ms: 2000\n"
          "reconnect_max_ms: 1000\n"  // below the base: allowed
          "auto_start: false\n"
          "unknown: [1, 2]\n");
    auto cfg = loadConfig(config);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->CorvelWSURL, "wss://hub.example/ws");
    EXPECT_EQ(cfg->CorvelAPIKey, "from-file");
    EXPECT_EQ(cfg->Name, "probe");
    EXPECT_EQ(cfg->ReconnectBaseMs, 2000);
    EXPECT_EQ(cfg->ReconnectMaxMs, 1000);
    EXPECT_FALSE(cfg->AutoStart);

    // An empty variable does not hide the key from the file; a filled one wins over it.
    env.set("CORVEL_API_KEY", "");
    EXPECT_EQ(loadConfig(config)->CorvelAPIKey, "from-file");
    env.set("CORVEL_API_KEY", "from-env");
    EXPECT_EQ(loadConfig(config)->CorvelAPIKey, "from-env");
}

// The loader tests no value but the admin port: an empty URL and delays of
// zero or below reach the reconnect loop as written (it floors the delays).
TEST_F(ConfigTest, ValuesThatOnlyTheirUsersJudgePassUnchanged) {
    write("config.yml",
          "corvel_ws_url: \"\"\n"
          "reconnect_base_ms: 0\n"
          "reconnect_max_ms: -5\n");
    auto cfg = loadConfig(config);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    // The quoted empty URL is a value, so it replaces the default that an absent key would leave.
    EXPECT_EQ(cfg->CorvelWSURL, "");
    EXPECT_EQ(cfg->ReconnectBaseMs, 0);
    EXPECT_EQ(cfg->ReconnectMaxMs, -5);
}

// auto_start takes the core schema's words and, written plain, the older
// yes/no/on/off forms; anything else is a type error.
TEST_F(ConfigTest, BooleanWords) {
    const std::vector<std::pair<std::string, bool>> words = {
        {"true", true}, {"False", false}, {"yes", true},  {"Y", true},           {"ON", true},
        {"no", false},  {"n", false},     {"Off", false}, {"!!bool true", true},
    };
    for (const auto& [word, want] : words) {
        write("config.yml", "auto_start: " + word + "\n");
        auto cfg = loadConfig(config);
        ASSERT_TRUE(cfg.ok()) << word << ": " << cfg.error().message();
        EXPECT_EQ(cfg->AutoStart, want) << word;
    }
    // Quotes or a !!str tag make the word text, so "yes" is refused here though the bare word is
    // accepted above; a bare 1 is no boolean either.
    for (const std::string word : {"\"yes\"", "'on'", "!!str yes", "maybe", "1"}) {
        write("config.yml", "auto_start: " + word + "\n");
        auto cfg = loadConfig(config);
        EXPECT_FALSE(cfg.ok()) << word;
    }
}

TEST_F(ConfigTest, Errors) {
    // An empty regular file, used below as if it were a directory.
    write("file", "");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"name: a\nname: b\n", "yaml: line 2: key \"name\" given twice in one mapping"},
        {"reconnect_base_ms: soon\n",
         "yaml: line 1: cannot decode \"soon\" as an integer for reconnect_base_ms"},
        {"name: ${NEWS_TEST_UNSET}\n",
         "config line 1: environment variable NEWS_TEST_UNSET is not set (or empty) and "
         "${NEWS_TEST_UNSET} has no :-default"},
    };
    env.set("NEWS_TEST_UNSET", nullptr);
    for (const auto& [yaml, want] : cases) {
        write("config.yml", yaml);
        auto cfg = loadConfig(config);
        ASSERT_FALSE(cfg.ok()) << yaml;
        EXPECT_EQ(cfg.error().message(), want);
    }

    // Unlike a missing file, a directory or a path through a regular file is an error and does not
    // fall back to the defaults.
    auto cfg = loadConfig(dir.string());
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), "read " + dir.string() + ": is a directory");

    const std::string notDir = (dir / "file" / "config.yml").string();
    cfg = loadConfig(notDir);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), "open " + notDir + ": not a directory");
}

// Runs loadConfig with the working directory and PWD given; returns the
// record and what it logged.
std::pair<Result<Config>, std::string> loadIn(const fs::path& wd, const char* pwd,
                                              const std::string& path) {
    test::EnvGuard env;
    env.set("PWD", pwd);
    const fs::path old = fs::current_path();
    // The load must run in wd, since the fallback name comes from the working directory. The old
    // directory is put back before returning, because TearDown later deletes the scratch one.
    fs::current_path(wd);
    ::testing::internal::CaptureStderr();
    auto cfg = loadConfig(path);
    std::string log = ::testing::internal::GetCapturedStderr();
    fs::current_path(old);
    return {std::move(cfg), log};
}

std::string warning(const std::string& name) {
    return "config: no `name:` set; falling back to \"" + name +
           "\" (working directory) \xe2\x80\x94 set `name: " + name + "` in config.yml\n";
}

TEST_F(ConfigTest, EmptyNameFallsBackToTheWorkingDirectory) {
    write("config.yml", "name: \"\"\n");
    env.set("CV_VERSION_DIR", dir.c_str());
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");

    struct Case {
        fs::path wd;
        std::string pwd;
        std::string name;
    };
    // PWD decides the name only if it is absolute and leads to the actual working directory:
    // through "link" it gives "link", though the directory itself is "real". With a relative,
    // foreign or empty PWD the real directory's name is used, and the root gives "/" since it has
    // no last component.
    const std::vector<Case> cases = {
        {dir / "real", (dir / "real").string(), "real"},
        {dir / "real", (dir / "link").string(), "link"},         // started through the link
        {dir / "real", (dir / "link").string() + "//", "link"},  // trailing separators
        {dir / "real", "link", "real"},                          // relative PWD: not used
        {dir / "real", dir.string(), "real"},                    // another directory
        {dir / "real", "", "real"},
        {"/", "/", "/"},
    };
    for (const auto& c : cases) {
        auto [cfg, log] = loadIn(c.wd, c.pwd.c_str(), config);
        ASSERT_TRUE(cfg.ok()) << cfg.error().message();
        EXPECT_EQ(cfg->Name, c.name) << c.pwd;
        // Without this check substr(20) would throw on a log shorter than 20 characters instead of
        // showing it.
        ASSERT_TRUE(log.size() > 20) << log;
        EXPECT_EQ(log.substr(20), warning(c.name)) << c.pwd;  // after the time stamp
    }

    // No value, or null: the default name stands and nothing is logged.
    for (const char* yaml : {"name:\n", "name: ~\n", "name: null\n"}) {
        write("config.yml", yaml);
        auto [cfg, log] = loadIn(dir / "real", nullptr, config);
        ASSERT_TRUE(cfg.ok());
        EXPECT_EQ(cfg->Name, "news");
        EXPECT_EQ(log, "");
    }
}

// The fallback for the name runs before the manifest is read, so a load that fails still leaves
// the warning in the log.
TEST_F(ConfigTest, WarningComesBeforeAManifestError) {
    write("config.yml", "name: ''\n");
    fs::remove(manifest);
    fs::create_directory(dir / "work");
    auto [cfg, log] = loadIn(dir / "work", nullptr, config);
    ASSERT_FALSE(cfg.ok());
    EXPECT_TRUE(cfg.error().message().starts_with("read " + manifest + ": "));
    ASSERT_TRUE(log.size() > 20) << log;
    EXPECT_EQ(log.substr(20), warning("work"));
}

}  // namespace
}  // namespace news
