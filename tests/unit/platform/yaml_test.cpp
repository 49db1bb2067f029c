#include "platform/yaml.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace news {
namespace {

// The text of the value of the top-level mapping's only pair.
std::string onlyValue(const YamlDocument& doc) {
    if (doc.root() == nullptr || doc.root()->pairs.size() != 1)
        return "<no pair>";
    return std::string(doc.text(doc.root()->pairs[0].second));
}

// libfyaml 0.7 returns a zero byte for an empty block on the text's last
// line, and a line break that is not in the text for a block cut off by the
// end of the text; a block anywhere else must come back untouched.
TEST(YamlDocument, BlockScalarsEndWhereTheTextEnds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a: |", ""},
        {"a: >", ""},
        {"a: |\n", ""},
        {"a: |\n  abc", "abc"},
        {"a: |+\n  abc", "abc"},
        {"a: |-\n  abc", "abc"},
        {"a: |\r\n  abc", "abc"},
        {"a: | # c\n  abc", "abc"},
        {"a: >\n  abc\n  def", "abc def"},
        {"a: |2\n   abc", " abc"},
        {"a: |\n  abc\n  def", "abc\ndef"},
        // A last line of no more than the indentation is not content.
        {"a: |\n  abc\n  ", "abc\n"},
        {"a: |\n  abc\n     ", "abc\n   "},
        {"a: |+\n  abc\n\n  ", "abc\n\n"},
        // Ended by a line break, or followed by more text: as parsed.
        {"a: |\n  abc\n", "abc\n"},
        {"a: |+\n  abc\n\n", "abc\n\n"},
        {"a: |\n  abc\n# end", "abc\n"},
    };
    for (const auto& [yaml, want] : cases) {
        YamlDocument doc;
        ASSERT_FALSE(doc.parse(yaml)) << yaml;
        EXPECT_EQ(onlyValue(doc), want) << yaml;
    }
}

// libfyaml's messages quote bytes of the text, which may be a credential's:
// the error keeps the message's words and position without them.
TEST(YamlDocument, ErrorsNeverRepeatTheText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"key: \"Sek\\qr1t\"\n", "yaml: line 1, column 10: invalid escape in double-quoted string"},
        {"key: @Sekr1t\n", "yaml: line 1, column 6: plain scalar cannot start with this character"},
        {"key: `Sekr1t\n", "yaml: line 1, column 6: plain scalar cannot start with this character"},
        {"key: [Sekr1t\n", "yaml: line 2, column 1: flow sequence without a closing bracket"},
    };
    for (const auto& [yaml, want] : cases) {
        YamlDocument doc;
        const Error err = doc.parse(yaml);
        ASSERT_TRUE(err) << yaml;
        EXPECT_EQ(err.message(), want) << yaml;
        EXPECT_EQ(err.message().find("Sek"), std::string::npos) << err.message();
        EXPECT_EQ(err.message().find('\''), std::string::npos) << err.message();
    }
}

// A replaced text is what text() gives from then on; the parsed one stays
// readable, and a cleared tag no longer counts.
TEST(YamlDocument, ReplacementLeavesTheTreeAlone) {
    YamlDocument doc;
    ASSERT_FALSE(doc.parse("a: &x !!int ${N}\nb: *x\n"));
    ASSERT_EQ(doc.root()->pairs.size(), 2u);
    const YamlNode* a = doc.root()->pairs[0].second;
    const YamlNode* b = doc.root()->pairs[1].second;
    ASSERT_TRUE(doc.alias(b));
    ASSERT_EQ(doc.target(b), a);
    EXPECT_EQ(doc.explicitTag(a), "!!int");
    EXPECT_EQ(doc.line(b), 2);

    doc.replace(a, "12", true);
    EXPECT_TRUE(doc.replaced(a));
    EXPECT_EQ(doc.text(a), "12");
    EXPECT_EQ(doc.written(a), "${N}");
    EXPECT_EQ(doc.explicitTag(a), "");
    EXPECT_EQ(doc.text(doc.target(b)), "12");
}

}  // namespace
}  // namespace news
