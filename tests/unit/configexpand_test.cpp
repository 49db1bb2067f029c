/*
 * Checks the expansion of references in text and the YAML decoder that applies it to values.
 * Expand turns a reference to a variable or a file into its content and "$$" into one dollar.
 * Decode parses the first document, expands its values and stores them through the pointers of a
 * Record, and DecodeReader does the same for a ByteSource. The fixtures build on each other:
 * ExpandTest sets variables and a scratch working directory, and DecodeTest adds more variables.
 * File references in the tests are relative, so the working directory must be the scratch one.
 */
#include "configexpand.h"

#include <gtest/gtest.h>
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

// Sets environment variables for one test and puts the old values back.
// A scratch directory that is also the working directory while it lives.
class ScratchDir {
  public:
    ScratchDir() : old_(fs::current_path()) {
        char tmpl[] = "/tmp/configexpand-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
        fs::current_path(path_);
    }
    ~ScratchDir() {
        // Leaving comes first, so the process does not stay in a directory that is then deleted.
        fs::current_path(old_);
        fs::remove_all(path_);
    }
    std::string write(const std::string& name, const std::string& content) {
        std::ofstream(path_ / name, std::ios::binary) << content;
        return (path_ / name).string();
    }

  private:
    fs::path old_;
    fs::path path_;
};

class ExpandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("A", "va");
        env.set("B", "vb");
        env.set("U", nullptr);
        env.set("EMPTY", "");
        // A variable named like the file prefix shows that "${file}" is a variable and that only
        // the colon makes a path.
        env.set("file", "the variable named file");
        // The value itself looks like references, to show that a result is not expanded again.
        env.set("INDIRECT", "${B} and $$");
    }
    test::EnvGuard env;
    ScratchDir dir;
};

TEST_F(ExpandTest, ReferenceLanguage) {
    // With this name "${file:-x}" tells a path from a default: it must read the file "-x", not
    // give "x".
    dir.write("-x", "dash file\n");
    // One line end is cut from a file's content, whether LF, CRLF or a lone CR, so "abc\n\n" keeps
    // its first newline.
    dir.write("crlf", "abc\r\n");
    dir.write("twolf", "abc\n\n");
    dir.write("cr", "abc\r");
    dir.write("empty", "");
    // The length is given because the text holds a zero byte, where a plain C string would end.
    dir.write("nul", std::string("a\0b\n", 4));
    // Scanning goes left to right: "$$$" is one pair, giving "$", and a lone dollar that stays. A
    // reference ends at the first closing brace, so "${U:-x}y}" gives "x" and then the literal
    // "y}". For the same reason "${U:-${B}}" has the default "${B", and its last brace is plain
    // text. Defaults are copied unexpanded, as "${U:-$$}" shows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text", "plain text"},
        {"a$b", "a$b"},
        {"a$b$$", "a$b$"},
        {"$$$", "$$"},
        {"$$$$", "$$"},
        {"cost$", "cost$"},
        {"${A}$", "va$"},
        {"$${A}", "${A}"},
        {"${A}}", "va}"},
        {"${A:-x}y}", "vay}"},
        {"${U:-x}y}", "xy}"},
        {"${U:-${B}}", "${B}"},
        {"${U:-$$}", "$$"},
        {"${U:-x:-y}", "x:-y"},
        {"${U:-}", ""},
        {"${EMPTY:-d}", "d"},
        {"${INDIRECT}", "${B} and $$"},
        {"${file}", "the variable named file"},
        {"${file:-x}", "dash file"},
        {"${file:crlf}", "abc"},
        {"${file:twolf}", "abc\n"},
        {"${file:cr}", "abc"},
        {"${file:empty}", ""},
        {"${file:nul}", std::string("a\0b", 3)},
        {"caf\xc3\xa9 ${A} \xe2\x80\x94", "caf\xc3\xa9 va \xe2\x80\x94"},
        {"${A}${B}", "vavb"},
    };
    for (const auto& [in, want] : cases) {
        auto got = Expand(in);
        ASSERT_TRUE(got.ok()) << in << ": " << got.error().message();
        EXPECT_EQ(*got, want) << in;
    }
}

TEST_F(ExpandTest, Errors) {
    // The first fault from the left is reported: in "${U} ${B" the unset U hides the open brace
    // after it. The file prefix is known only in lower case, so "${FILE:x}" is an invalid
    // reference, not a path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"${}", "invalid reference ${} (write $$ for a literal $)"},
        {"${:-x}", "invalid reference ${:-x} (write $$ for a literal $)"},
        {"${1X}", "invalid reference ${1X} (write $$ for a literal $)"},
        {"${A-B}", "invalid reference ${A-B} (write $$ for a literal $)"},
        {"${ A }", "invalid reference ${ A } (write $$ for a literal $)"},
        {"${FILE:x}", "invalid reference ${FILE:x} (write $$ for a literal $)"},
        {"${\xc3\xa9}", "invalid reference ${\xc3\xa9} (write $$ for a literal $)"},
        {"${file:}", "${file:} needs a path"},
        {"${file:missing}", "${file:missing}: open missing: no such file or directory"},
        {"${file:.}", "${file:.}: read .: is a directory"},
        {"x ${A", "unterminated ${ in \"x ${A\" (write $$ for a literal $)"},
        {"say \"${A", "unterminated ${ in \"say \\\"${A\" (write $$ for a literal $)"},
        {"${U} ${B", "environment variable U is not set (or empty) and ${U} has no :-default"},
        {"${EMPTY}",
         "environment variable EMPTY is not set (or empty) and ${EMPTY} has no :-default"},
    };
    for (const auto& [in, want] : cases) {
        auto got = Expand(in);
        ASSERT_FALSE(got.ok()) << in;
        EXPECT_EQ(got.error().message(), want) << in;
    }
}

TEST(HasReference, Table) {
    // True means the text holds "${" or "$$". An unclosed "${" counts, since Expand has to report
    // it; lone dollars do not, since Expand leaves them alone.
    EXPECT_TRUE(HasReference("${"));
    EXPECT_TRUE(HasReference("a$$b"));
    EXPECT_FALSE(HasReference("a$b{c}$"));
    EXPECT_FALSE(HasReference(""));
}

// A record with one field of each kind, holding values that show whether
// decoding touched them.
struct Rec {
    std::string text = "keep";
    std::int64_t num = 42;
    bool flag = false;
    std::string dollar = "keep";
    // The record points into this object, so it must stay in place while a decode runs. The key
    // "${A}" matches only if keys are not expanded.
    Record fields() { return {{"text", &text}, {"num", &num}, {"flag", &flag}, {"${A}", &dollar}}; }
};

class DecodeTest : public ExpandTest {
  protected:
    void SetUp() override {
        // Overriding hides the base SetUp, and the decode cases need its A and U as well.
        ExpandTest::SetUp();
        env.set("BASE_MS", "750");
        env.set("FLAG", "true");
        env.set("FIVE", "5");
    }
    Error decode(const std::string& yaml, Rec& r) { return Decode(yaml, r.fields()); }
};

TEST_F(DecodeTest, ValuesByStyleAndTag) {
    // The defaults repeat those of Rec, so a row lists only what it changes and the other fields
    // are checked to be untouched.
    struct Case {
        std::string yaml;
        std::string text = "keep";
        std::int64_t num = 42;
        bool flag = false;
        std::string dollar = "keep";
    };
    // A plain value is typed after expansion, so "${BASE_MS}" becomes the integer 750, while
    // quotes keep it text. "text: ${U:-}" becomes an empty plain value, which is null and leaves
    // "keep"; the quoted form stores "". Escapes are resolved before expansion, so "\x24{A}" gives
    // "va". A leading zero does not mean octal (012 is 12), and 1e3 or 750.0 pass because they are
    // whole. Parsing stops after the first document, so the broken one behind "--- [" does not
    // matter.
    const std::vector<Case> cases = {
        {"num: ${BASE_MS}", "keep", 750},
        {"text: \"${BASE_MS}\"", "750"},
        {"flag: ${FLAG}", "keep", 42, true},
        {"text: ${U:-}"},
        {"text: \"${U:-}\"", ""},
        {"text: '${U:-}'", ""},
        {"text: |\n  ${A}\n", "va\n"},
        {"text: >-\n  ${A}\n  $$\n", "va $"},
        {"num: !!str ${FIVE}", "keep", 5},
        {"num: ! ${FIVE}", "keep", 5},
        {"text: \"\\x24{A}\"", "va"},
        {"base: &b ${A}\ntext: *b", "va"},
        {"${A}: literal key", "keep", 42, false, "literal key"},
        {"text: !!str 12", "12"},
        {"text: 123", "123"},
        {"text: true", "true"},
        {"text: 1.5", "1.5"},
        {"text: ~"},
        {"text:"},
        {"text: \"\"", ""},
        {"text: !mine x", "x"},
        {"Text: ignored\nunknown: [1, {a: b}]"},
        {"num: 0x1F", "keep", 31},
        {"num: 0o17", "keep", 15},
        {"num: -12", "keep", -12},
        {"num: +7", "keep", 7},
        {"num: 012", "keep", 12},
        {"num: 1e3", "keep", 1000},
        {"num: 750.0", "keep", 750},
        {"num: 9223372036854775807", "keep", INT64_MAX},
        {"num: -9223372036854775808", "keep", INT64_MIN},
        {"num: !!int \"750\"", "keep", 750},
        {"num: null"},
        {"num: ~"},
        {"num:"},
        {"num: !!null"},
        {"flag: True", "keep", 42, true},
        {"flag: TRUE", "keep", 42, true},
        {"flag: false"},
        {"text: one\n---\ntext: two\n", "one"},
        {"text: one\n--- [\n", "one"},
        {"---\n"},
        {"~\n"},
        {"\xef\xbb\xbftext: bom", "bom"},
        {"{text: flow, num: 3}", "flow", 3},
    };
    for (const auto& c : cases) {
        Rec r;
        Error err = decode(c.yaml, r);
        ASSERT_FALSE(err) << c.yaml << ": " << err.message();
        EXPECT_EQ(r.text, c.text) << c.yaml;
        EXPECT_EQ(r.num, c.num) << c.yaml;
        EXPECT_EQ(r.flag, c.flag) << c.yaml;
        EXPECT_EQ(r.dollar, c.dollar) << c.yaml;
    }
}

TEST_F(DecodeTest, ErrorsLeaveTheRecordUntouched) {
    // Values are stored only once the whole document has decoded: "text: changed" is valid in the
    // first rows, yet text stays "keep" because num fails after it. Faults of a reference are
    // reported as "config line", the others as "yaml: line". Columns count from 1, so the zero
    // byte in "text: a\0b" is at column 8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"text: changed\nnum: \"${BASE_MS}\"",
         "yaml: line 2: cannot decode the expansion of \"${BASE_MS}\" as an integer for num (a "
         "quoted or block value is always text)"},
        {"text: changed\nnum: abc", "yaml: line 2: cannot decode \"abc\" as an integer for num"},
        {"num: 1.5", "yaml: line 1: cannot decode \"1.5\" as an integer for num"},
        {"num: .inf", "yaml: line 1: cannot decode \".inf\" as an integer for num"},
        {"num: -0x10", "yaml: line 1: cannot decode \"-0x10\" as an integer for num"},
        {"num: true", "yaml: line 1: cannot decode \"true\" as an integer for num"},
        {"num: 9223372036854775808",
         "yaml: line 1: \"9223372036854775808\" is out of range for num (a signed 64-bit "
         "integer)"},
        {"num: 1e19", "yaml: line 1: cannot decode \"1e19\" as an integer for num"},
        {"num: !!int ${A}", "yaml: line 1: \"${A}\" is not a valid !!int"},
        {"text: !!bool maybe", "yaml: line 1: \"maybe\" is not a valid !!bool"},
        {"flag: maybe", "yaml: line 1: cannot decode \"maybe\" as a boolean for flag"},
        {"flag: \"yes\"", "yaml: line 1: cannot decode \"yes\" as a boolean for flag"},
        {"flag: 1", "yaml: line 1: cannot decode \"1\" as a boolean for flag"},
        {"text: ok\nnum:\n  a: 1", "yaml: line 2: cannot decode a mapping as an integer for num"},
        {"text: [a]", "yaml: line 1: cannot decode a sequence as text for text"},
        {"text: a\ntext: b", "yaml: line 2: key \"text\" given twice in one mapping"},
        {"other:\n  k: 1\n  k: 2", "yaml: line 3: key \"k\" given twice in one mapping"},
        {"text: *nope", "yaml: line 1: unknown anchor \"nope\" referenced"},
        {"- text", "yaml: line 1: the top level must be a mapping, not a sequence"},
        {"just words", "yaml: line 1: the top level must be a mapping, not a scalar"},
        {"text: a\nnum: ${U}\n",
         "config line 2: environment variable U is not set (or empty) and ${U} has no "
         ":-default"},
        {"other:\n  - fine\n  - ${U:-ok} ${B\n",
         "config line 3: unterminated ${ in \"${U:-ok} ${B\" (write $$ for a literal $)"},
        {"text: ${file:}", "config line 1: ${file:} needs a path"},
        {"text: [1\n", "yaml: line 2, column 1: flow sequence without a closing bracket"},
        {"text: \"\\q\"", "yaml: line 1, column 8: invalid escape in double-quoted string"},
        {std::string("text: a\0b", 9),
         "yaml: line 1, column 8: control character U+0000 is not allowed"},
        {"a: 1\ntext: \xff\xfe", "yaml: line 2, column 7: invalid UTF-8 (byte 0xff)"},
        {"text: \xc0\x80", "yaml: line 1, column 7: invalid UTF-8 (byte 0xc0)"},
        // Later documents are never parsed, but the text as a whole must be
        // UTF-8 without control characters.
        {"text: one\n---\n\x01 garbage",
         "yaml: line 3, column 1: control character U+0001 is not allowed"},
        {"text: \xc2\x9b", "yaml: line 1, column 7: control character U+009B is not allowed"},
    };
    for (const auto& [yaml, want] : cases) {
        Rec r;
        Error err = decode(yaml, r);
        ASSERT_TRUE(err) << yaml;
        EXPECT_EQ(err.message(), want) << yaml;
        // The end-of-input kind is kept for text without a document, so a real fault must not
        // carry it.
        EXPECT_FALSE(err.is(kEndOfInput)) << yaml;
        EXPECT_EQ(r.text, "keep") << yaml;
        EXPECT_EQ(r.num, 42) << yaml;
    }
}

TEST_F(DecodeTest, NoDocumentIsTheEndOfInput) {
    // No document differs from an empty one: "---" alone decodes without error and changes
    // nothing.
    for (std::string yaml : {"", "\n\n", "# only a comment\n", "   \n# c\n"}) {
        Rec r;
        Error err = decode(yaml, r);
        ASSERT_TRUE(err) << yaml;
        EXPECT_TRUE(err.is(kEndOfInput)) << yaml;
        EXPECT_EQ(r.text, "keep");
    }
}

TEST_F(DecodeTest, DeepNestingIsAClearError) {
    const std::vector<std::string> inputs = {
        std::string(100000, '['),
        "text: " + std::string(100000, '{'),
        [] {
            std::string s;
            // Block nesting through indentation: each key sits one space deeper than the last,
            // which makes 2000 levels and 2005000 bytes.
            for (int i = 0; i < 2000; ++i)
                s += std::string(i, ' ') + "a:\n";
            return s;
        }(),
    };
    for (const auto& yaml : inputs) {
        Rec r;
        Error err = decode(yaml, r);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err.message().starts_with("yaml: line ")) << err.message();
        EXPECT_NE(err.message().find("depth"), std::string::npos) << err.message();
    }
}

TEST_F(DecodeTest, LargeMappingDecodesWithoutQuadraticCost) {
    // 100000 keys: a duplicate check that compares every key with every
    // other one would take minutes here.
    std::string yaml;
    for (int i = 0; i < 100000; ++i) {
        // Appended piece by piece: GCC 12 at -O3 warns (wrongly) about the
        // memcpy inlined into "k" + std::to_string(i).
        yaml += 'k';
        yaml += std::to_string(i);
        yaml += ": v\n";
    }
    yaml += "text: last\nk17: again\n";
    Rec r;
    Error err = decode(yaml, r);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "yaml: line 100002: key \"k17\" given twice in one mapping");
}

// A source that hands out its text a few bytes at a time, then fails or ends.
class Trickle : public ByteSource {
  public:
    Trickle(std::string text, bool fail) : text_(std::move(text)), fail_(fail) {}
    // Gives at most three bytes per call and 0 at the end, or the error in its place. With a
    // buffer of three bytes or more, "${BASE_MS}" in the test below is cut between "$" and "{", so
    // the reader must join the pieces before it expands them.
    Result<std::size_t> read(char* buf, std::size_t size) override {
        if (pos_ == text_.size()) {
            if (fail_)
                return Error("read trickle: input/output error");
            return std::size_t{0};
        }
        std::size_t n = std::min({size, std::size_t{3}, text_.size() - pos_});
        std::copy_n(text_.data() + pos_, n, buf);
        pos_ += n;
        return n;
    }

  private:
    std::string text_;
    bool fail_;
    std::size_t pos_ = 0;
};

TEST_F(DecodeTest, DecodeReaderReadsToTheEnd) {
    Rec r;
    Trickle ok("text: from a trickle\nnum: ${BASE_MS}\n", false);
    ASSERT_FALSE(DecodeReader(ok, r.fields()));
    EXPECT_EQ(r.text, "from a trickle");
    EXPECT_EQ(r.num, 750);

    Rec untouched;
    // The text is complete YAML before the source fails, so a reader that decoded what it had
    // would overwrite "keep".
    Trickle broken("text: never\n", true);
    Error err = DecodeReader(broken, untouched.fields());
    EXPECT_EQ(err.message(), "read trickle: input/output error");
    EXPECT_EQ(untouched.text, "keep");
}

}  // namespace
}  // namespace news
