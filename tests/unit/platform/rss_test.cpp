// The feed reader's rules: the fields of an item, the errors, documents fed
// in pieces, and the bounds on hostile documents.

#include "platform/rss.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace news {

// GoogleTest finds this by argument-dependent lookup when a comparison of items fails. It must
// therefore stay in the namespace of newsRSS: inside the unnamed namespace below, that lookup
// would miss it.
void PrintTo(const newsRSS::item& it, std::ostream* os) {
    *os << "{" << it.Title() << "|" << it.Link() << "|" << it.PubDate() << "|" << it.GUID() << "}";
}

namespace {

std::string rssOf(std::string_view items) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel>" +
           std::string(items) + "</channel></rss>\n";
}

struct FieldCase {
    const char* name;
    std::string doc;
    // The expected items in document order, each written as title, link, pubDate, guid; a field
    // the item lacks is an empty string.
    std::vector<newsRSS::item> want;
};

TEST(RSSDecoder, FieldRules) {
    // Text counts only when it stands directly in the field's element: "A <b>B</b> C" keeps the
    // blanks on both sides of the skipped element and gives "A  C" with two. Position matters as
    // much as name: an item in a group, or a channel in a wrapper, is passed over, while the root
    // may have any name. An empty "<item/>" still makes an item, with four empty fields.
    const std::vector<FieldCase> cases = {
        {"all four fields",
         rssOf("<item><title>T</title><link>L</link><pubDate>P</pubDate><guid>G</guid></item>"),
         {{"T", "L", "P", "G"}}},
        {"nested text left out, blanks kept",
         rssOf("<item><title>A <b>B</b> C</title></item>"),
         {{"A  C", "", "", ""}}},
        {"CDATA joins the text",
         rssOf("<item><title>x<![CDATA[<&>]]>y</title></item>"),
         {{"x<&>y", "", "", ""}}},
        {"entities and character references",
         rssOf("<item><title>&amp;&lt;&gt;&apos;&quot;&#65;&#x42;&#x65e5;</title></item>"),
         {{"&<>'\"AB\xe6\x97\xa5", "", "", ""}}},
        {"CR LF and lone CR become LF",
         rssOf("<item><title>a\r\nb\rc\nd</title></item>"),
         {{"a\nb\nc\nd", "", "", ""}}},
        {"nothing trimmed",
         rssOf("<item><title>\n  spaced  \n</title></item>"),
         {{"\n  spaced  \n", "", "", ""}}},
        {"namespace prefixes ignored",
         "<rdf:RDF xmlns:rdf=\"r\"><x:channel><item><dc:title>D</dc:title>"
         "<a:b:link>L</a:b:link></item></x:channel></rdf:RDF>",
         {{"D", "L", "", ""}}},
        {"names are case-sensitive",
         rssOf("<item><Title>no</Title><pubdate>no</pubdate></item>"),
         {{"", "", "", ""}}},
        {"attributes ignored",
         rssOf("<item><guid isPermaLink=\"false\">g1</guid></item>"),
         {{"", "", "", "g1"}}},
        {"last occurrence wins",
         rssOf("<item><title>one</title><title>two</title></item>"),
         {{"two", "", "", ""}}},
        {"an empty last occurrence wins too",
         rssOf("<item><title>one</title><title/></item>"),
         {{"", "", "", ""}}},
        {"nothing carries over to the next item",
         rssOf("<item><title>T</title><link>L</link><pubDate>P</pubDate><guid>G</guid></item>"
               "<item><link>L2</link></item><item><title>" +
               std::string(10000, 'x') + "</title></item><item><guid>g</guid></item>"),
         {{"T", "L", "P", "G"},
          {"", "L2", "", ""},
          {std::string(10000, 'x'), "", "", ""},
          {"", "", "", "g"}}},
        {"missing guid",
         rssOf("<item><title>T</title><link>L</link></item>"),
         {{"T", "L", "", ""}}},
        {"several channels in document order",
         "<rss><channel><item><title>1</title></item></channel><other><item><title>x</title>"
         "</item></other><channel><item><title>2</title></item><item><title>3</title></item>"
         "</channel></rss>",
         {{"1", "", "", ""}, {"2", "", "", ""}, {"3", "", "", ""}}},
        {"items only directly in a channel",
         rssOf("<group><item><title>deep</title></item></group><item/>"),
         {{"", "", "", ""}}},
        {"channel only directly in the root",
         "<rss><wrap><channel><item><title>no</title></item></channel></wrap></rss>",
         {}},
        {"the root's name is not tested",
         "<feed><channel><item><link>L</link></item></channel></feed>",
         {{"", "L", "", ""}}},
        {"no channel", "<rss/>", {}},
        {"no item", rssOf(""), {}},
        {"prolog passed over",
         "\xef\xbb\xbf  some text <!-- a > comment --> <?pi x?> <!DOCTYPE rss [ <!ENTITY e 'x>'> "
         "<!-- ' --> ]>\n<![CDATA[ cd ]]><rss><channel><item><title>T</title></item></channel>"
         "</rss>",
         {{"T", "", "", ""}}},
        {"well-formed text before the root",
         "a &amp; &lt;&gt;&apos;&quot; &#65;&#x10FFFF;&#x00041; ] ]] > \xc2\x85\xe6\x97\xa5\t\r\n"
         "<!-- & \x7f --><?pi &?><![CDATA[ & ]]> ]<rss><channel><item><title>T</title></item>"
         "</channel></rss>",
         {{"T", "", "", ""}}},
        {"stops at the root's end tag",
         "<rss><channel><item><title>T</title></item></channel></rss><junk>&nbsp;</unclosed",
         {{"T", "", "", ""}}},
        {"non-ASCII text",
         rssOf("<item><title>\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb0</title></item>"),
         {{"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb0", "", "", ""}}},
        {"declaration in lower case and single quotes",
         "<?xml version='1.0' encoding='utf-8'?><rss><channel><item><guid>g</guid></item>"
         "</channel></rss>",
         {{"", "", "", "g"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = RSSDecoder::decode(c.doc);
        // Ends the whole test, not just this row, since the next line reads the value that only a
        // successful result holds.
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->Channel.Items, c.want);
    }
}

struct ErrorCase {
    const char* name;
    std::string doc;
    std::string want;  // whole text, or its beginning when it ends with '*'
};

TEST(RSSDecoder, Errors) {
    const std::vector<ErrorCase> cases = {
        {"empty body", "", "EOF"},
        {"only a prolog", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n", "EOF"},
        {"only text", "hello", "EOF"},
        {"undefined entity", rssOf("<item><title>a&nbsp;b</title></item>"),
         "XML syntax error on line 2: undefined entity"},
        {"entity declared in the DOCTYPE is still refused",
         "<!DOCTYPE rss [<!ENTITY x \"y\">]>\n<rss>&x;</rss>",
         "XML syntax error on line 2: undefined entity"},
        {"entity outside the items", "<rss><x>&copy;</x></rss>",
         "XML syntax error on line 1: undefined entity"},
        {"non-UTF-8 encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss/>",
         "xml: encoding \"ISO-8859-1\" *"},
        {"other version", "<?xml version=\"1.1\"?><rss/>",
         "XML syntax error on line 1: unsupported version \"1.1\"; only version 1.0 is supported"},
        {"other version on a later line", "\n<?xml version='2.0'?>\n<rss/>",
         "XML syntax error on line 2: unsupported version \"2.0\"*"},
        {"mismatched tag", "<rss>\n<channel>\n<item></channel>\n</rss>",
         "XML syntax error on line 3: mismatched tag"},
        {"unquoted attribute", "<rss>\n\n<a b=c/></rss>", "XML syntax error on line 3: *"},
        {"invalid UTF-8", "<rss><channel><item><title>\xff</title></item></channel></rss>",
         "XML syntax error on line 1: *"},
        {"forbidden control character", "<rss>\x01</rss>", "XML syntax error on line 1: *"},
        {"truncated inside the root", "<rss>\n<channel>\n<item>", "XML syntax error on line 3: *"},
        {"unclosed comment before the root", "\n<!-- no end", "XML syntax error on line 2: *"},
        {"line count after a CR LF prolog", "<!-- a -->\r\n\r\n<rss>&bad;</rss>",
         "XML syntax error on line 3: undefined entity"},
        {"double dash in a comment", "<!-- a -- b --><rss/>", "XML syntax error on line 1: *"},
        // Before the root, as inside it.
        {"undefined entity before the root", "<!-- c -->\n&nbsp;<rss/>",
         "XML syntax error on line 2: undefined entity"},
        {"entity declared in the DOCTYPE before the root",
         "<!DOCTYPE rss [<!ENTITY x \"y\">]>\n&x;<rss/>",
         "XML syntax error on line 2: undefined entity"},
        {"bare ampersand before the root", "a & b\n<rss/>", "XML syntax error on line 1: *"},
        {"ampersand at the root", "&<rss/>", "XML syntax error on line 1: *"},
        {"unterminated reference", "&amp<rss/>", "XML syntax error on line 1: *"},
        {"reference broken by a line end", "&#x41\n<rss/>", "XML syntax error on line 1: *"},
        {"empty character reference", "&#;<rss/>", "XML syntax error on line 1: *"},
        {"reference to a forbidden character", "\n&#1;<rss/>",
         "XML syntax error on line 2: reference to invalid character number"},
        {"reference beyond Unicode", "&#x110000;<rss/>",
         "XML syntax error on line 1: reference to invalid character number"},
        {"reference to a surrogate", "&#xD800;<rss/>",
         "XML syntax error on line 1: reference to invalid character number"},
        {"huge reference", "&#99999999999999999999;<rss/>",
         "XML syntax error on line 1: reference to invalid character number"},
        {"invalid UTF-8 before the root", "\n\n\xff<rss/>",
         "XML syntax error on line 3: invalid UTF-8"},
        {"overlong UTF-8 before the root", "\xc0\xbc<rss/>",
         "XML syntax error on line 1: invalid UTF-8"},
        {"encoded surrogate before the root", "\xed\xa0\x80<rss/>",
         "XML syntax error on line 1: invalid UTF-8"},
        {"truncated UTF-8 before the root", "\xe6\x97<rss/>",
         "XML syntax error on line 1: invalid UTF-8"},
        {"forbidden control character before the root", "\x01<rss/>",
         "XML syntax error on line 1: character U+0001 is not allowed"},
        {"U+FFFE before the root", "\xef\xbf\xbe<rss/>",
         "XML syntax error on line 1: character U+FFFE is not allowed"},
        {"\"]]>\" before the root", "a ]]> b<rss/>",
         "XML syntax error on line 1: \"]]>\" outside a CDATA section"},
        {"control character in a comment", "<!-- \x02 --><rss/>",
         "XML syntax error on line 1: character U+0002 is not allowed"},
        {"invalid UTF-8 in a processing instruction", "<?pi \x80?><rss/>",
         "XML syntax error on line 1: invalid UTF-8"},
        {"invalid UTF-8 in the XML declaration", "<?xml version='1.0' \xff?><rss/>",
         "XML syntax error on line 1: invalid UTF-8"},
        {"control character in the DOCTYPE", "<!DOCTYPE rss [\n<!ENTITY e '\x1b'>]><rss/>",
         "XML syntax error on line 2: character U+001B is not allowed"},
        {"invalid UTF-8 in a CDATA section before the root", "<![CDATA[\xf8]]><rss/>",
         "XML syntax error on line 1: invalid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = RSSDecoder::decode(c.doc);
        ASSERT_FALSE(got.ok());
        const std::string& msg = got.error().message();
        // The star is cut off and the rest compared as a beginning, for messages whose exact
        // ending the table leaves open. Rows without a star must match to the last character.
        if (c.want.ends_with('*')) {
            EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - 1))) << msg;
        } else {
            EXPECT_EQ(msg, c.want);
        }
    }
}

// `ascii` written in a wider encoding: each byte as a code unit of `width`
// bytes, little or big endian.
std::string widened(std::string_view ascii, int width, bool bigEndian) {
    // For 'A' (0x41) and a width of 4 this gives 41 00 00 00 in little endian and 00 00 00 41 in
    // big endian.
    std::string out;
    for (char c : ascii) {
        std::string unit(std::size_t(width), '\0');
        // The character goes into the unit's lowest-valued byte, which is the last one in big
        // endian and the first in little endian; the others keep their zero fill.
        unit[bigEndian ? unit.size() - 1 : 0] = c;
        out += unit;
    }
    return out;
}

// The body is read as UTF-8 whatever its bytes or its declaration suggest:
// a document in UTF-16 or UTF-32, with or without a byte order mark or a
// declaration, is refused as the UTF-8 it is not, whole or byte by byte.
TEST(RSSDecoder, OnlyUTF8) {
    // Plain ASCII throughout, since widened() turns each byte into one code unit and would split a
    // multi-byte character into several.
    const std::string doc =
        "<rss><channel><item><title>caf</title><guid>g1</guid></item></channel></rss>\n";
    const std::string syntax = "XML syntax error on line 1: ";
    struct Case {
        std::string name;
        std::string bytes;
        std::string want;  // the error's beginning
    };
    std::vector<Case> cases;
    // Each declaration is widened together with the document, so its bytes are no longer a
    // readable declaration. That is why the expected error below is the same for all five, even
    // for those whose version or encoding would be refused in plain ASCII.
    const std::vector<std::pair<std::string, std::string>> prologs = {
        {"no declaration", ""},
        {"declaration of version 1.1", "<?xml version=\"1.1\"?>"},
        {"declaration of ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"},
        {"declaration of UTF-16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"},
        {"declaration of UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
    };
    // Five prologs, two widths, two byte orders, each with and without a mark, make 40 cases; the
    // two added after the loop make 42.
    for (const auto& [prolog, decl] : prologs) {
        for (int width : {2, 4}) {
            for (bool big : {false, true}) {
                const std::string name = "UTF-" + std::to_string(width * 8) + (big ? "BE" : "LE");
                const std::string body = widened(decl + doc, width, big);
                // Every widened ASCII character holds a zero byte, and the first unit already has
                // one: '<' in UTF-16LE is 3C 00, in UTF-16BE 00 3C. So U+0000 is the first thing
                // refused.
                cases.push_back({name + ", " + prolog, body, syntax + "character U+0000 *"});
                // U+FEFF as the first code unit.
                const std::string marked =
                    big ? std::string(std::size_t(width) - 2, '\0') + "\xfe\xff"
                        : std::string("\xff\xfe") + std::string(std::size_t(width) - 2, '\0');
                // Only the big-endian UTF-32 mark, 00 00 FE FF, starts with a zero byte and so
                // fails on U+0000. The other three start with FE or FF, bytes that never occur in
                // UTF-8.
                cases.push_back(
                    {name + " with a byte order mark, " + prolog, marked + body,
                     syntax + (big && width == 4 ? "character U+0000 *" : "invalid UTF-8")});
            }
        }
    }
    // A UTF-8 byte order mark leaves the declaration to decide.
    cases.push_back({"UTF-8 byte order mark, declaration of UTF-16",
                     "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + doc,
                     "xml: encoding \"UTF-16\" *"});
    // An unsupported version is reported as a syntax error with its line, whereas the encoding
    // error in the case above has neither that wording nor a line number.
    cases.push_back({"UTF-8 byte order mark, declaration of version 1.1",
                     "\xef\xbb\xbf<?xml version=\"1.1\"?>" + doc,
                     syntax + "unsupported version *"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is by beginning, with the last character of the expected text left out.
        const std::string prefix = c.want.substr(0, c.want.size() - 1);
        auto whole = RSSDecoder::decode(c.bytes);
        // The streamed text is evaluated only when the assertion fails, which is when the result
        // holds a value, so reading the items there is valid.
        ASSERT_FALSE(whole.ok()) << "decoded " << whole->Channel.Items.size() << " items";
        EXPECT_TRUE(whole.error().message().starts_with(prefix)) << whole.error().message();
        RSSDecoder d;
        RSSDecoder::Status s = RSSDecoder::Status::more;
        // One byte at a time is the hardest split: a mark, a code unit or a multi-byte sequence is
        // never seen whole in one call. The loop stops at the first status other than more.
        for (std::size_t i = 0; i < c.bytes.size() && s == RSSDecoder::Status::more; ++i)
            s = d.feed(std::string_view(c.bytes).substr(i, 1));
        // A fault may show only at the end of the input, so finish() is called if no byte so far
        // has settled the matter.
        if (s == RSSDecoder::Status::more)
            s = d.finish();
        ASSERT_EQ(s, RSSDecoder::Status::failed);
        // The full text must agree, line number included, so the way the input is cut up must not
        // show in the error.
        EXPECT_EQ(d.error().message(), whole.error().message());
    }
}

// Feeding a document in two pieces, split at every byte, gives the same
// result as feeding it whole: the prolog scanner and Expat keep their state.
TEST(RSSDecoder, EverySplitPoint) {
    // Built so that the cut falls inside a byte order mark, a CR LF pair, references, three-byte
    // characters, a comment's end, a CDATA section and a DOCTYPE comment holding a lone quote. The
    // title comes out as "A & ", nothing for the b element, "B" from the CDATA, then LF for CR LF
    // and the last character.
    const std::string doc =
        "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n&amp;&#x41;\xe6\x97\xa5<!-- c "
        "-->"
        "<!DOCTYPE rss [<!-- ' -->]><rss><channel><item><title>A &amp; <b>x</b>"
        "<![CDATA[B]]>\r\n\xe6\x97\xa5</title><guid a=\"1\">g</guid></item></channel></rss>tail";
    const std::string broken = "<!-- c -->\n<rss><channel>\n<item>&nbsp;</item></channel></rss>";
    const std::string brokenProlog = "<!-- c -->\n\xe6\x97\xa5 &nbsp;<rss/>";
    // Both ends are included: at 0 the first piece is empty and at the full size the second one
    // is, and an empty piece must change nothing.
    for (std::size_t split = 0; split <= doc.size(); ++split) {
        RSSDecoder d;
        // The status of both calls is left unread on purpose of the check below: finish() must
        // give the final one. When the cut falls in "tail", the root has already ended in the
        // first piece and the second arrives after it.
        d.feed(std::string_view(doc).substr(0, split));
        d.feed(std::string_view(doc).substr(split));
        ASSERT_EQ(d.finish(), RSSDecoder::Status::done) << split << ": " << d.error().message();
        ASSERT_EQ(d.result().Channel.Items.size(), 1u);
        EXPECT_EQ(d.result().Channel.Items[0].Title(), "A & B\n\xe6\x97\xa5") << split;
        EXPECT_EQ(d.result().Channel.Items[0].GUID(), "g") << split;
    }
    // With a cut behind the bad entity, the second piece comes after the fault; it must neither
    // clear the error nor replace its text or line.
    for (std::size_t split = 0; split <= broken.size(); ++split) {
        RSSDecoder d;
        d.feed(std::string_view(broken).substr(0, split));
        d.feed(std::string_view(broken).substr(split));
        ASSERT_EQ(d.finish(), RSSDecoder::Status::failed) << split;
        EXPECT_EQ(d.error().message(), "XML syntax error on line 3: undefined entity") << split;
    }
    for (std::size_t split = 0; split <= brokenProlog.size(); ++split) {
        RSSDecoder d;
        d.feed(std::string_view(brokenProlog).substr(0, split));
        d.feed(std::string_view(brokenProlog).substr(split));
        ASSERT_EQ(d.finish(), RSSDecoder::Status::failed) << split;
        EXPECT_EQ(d.error().message(), "XML syntax error on line 2: undefined entity") << split;
    }
}

// A long token inside the root, fed in small pieces the way a feed sends it,
// while its re-scanning is deferred: the items, the end of the root and the
// line of an error come out as when the document is fed whole.
TEST(RSSDecoder, LongTokensInSmallPieces) {
    // At 3 MiB the token is far longer than a piece, yet well below the 16 MiB at which the parser
    // gives up, so these cases test the deferral and not the limit.
    const std::string big(3 * 1024 * 1024, 'c');
    const std::string item = "<item><title>T</title><guid>G</guid></item>";
    struct Case {
        const char* name;
        std::string doc;
        RSSDecoder::Status want;
        // Read only when the decoder is expected to fail; a '*' at the end means that just the
        // beginning is given.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"comment", "<rss><channel><!--" + big + "-->\n" + item + "</channel></rss>junk",
         RSSDecoder::Status::done, ""},
        {"attribute value", "<rss><channel a='" + big + "'>" + item + "</channel></rss>",
         RSSDecoder::Status::done, ""},
        {"field text",
         "<rss><channel><item><title>" + big + "</title></item>" + item + "</channel></rss>",
         RSSDecoder::Status::done, ""},
        {"error after a long comment", "<rss><!--" + big + "-->\n\n<x>&bad;</x></rss>",
         RSSDecoder::Status::failed, "XML syntax error on line 3: undefined entity"},
        {"error inside a long attribute value", "<rss\na='" + big + "<'/>",
         RSSDecoder::Status::failed, "XML syntax error on line 2: *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RSSDecoder d;
        RSSDecoder::Status s = RSSDecoder::Status::more;
        // In steps of 16384 bytes a 3 MiB token is spread over 192 pieces or more. substr shortens
        // the last piece at the end of the document.
        for (std::size_t at = 0; at < c.doc.size() && s == RSSDecoder::Status::more; at += 16384)
            s = d.feed(std::string_view(c.doc).substr(at, 16384));
        // Called whatever the loop ended with: after done or failed it must repeat that status,
        // and after more it settles what was still held back.
        s = d.finish();
        ASSERT_EQ(s, c.want) << d.error().message();
        if (s == RSSDecoder::Status::failed) {
            if (c.error.ends_with('*')) {
                EXPECT_TRUE(d.error().message().starts_with(c.error.substr(0, c.error.size() - 1)))
                    << d.error().message();
            } else {
                EXPECT_EQ(d.error().message(), c.error);
            }
            // A failed decoder has only its error to check; the items are read for finished
            // documents alone.
            continue;
        }
        const auto& items = d.result().Channel.Items;
        ASSERT_FALSE(items.empty());
        // The last item is the short one in every finished case, also where the long text is the
        // title of an item before it, so one comparison serves them all.
        EXPECT_EQ(items.back(), newsRSS::item("T", "", "", "G"));
    }
}

// After a long token, the bytes that follow it are read as they come: the
// decoder says done with the piece that holds the root's end tag, not only
// when more input or the end of the input comes. The token is told by its
// true end: a '>' inside a quoted attribute value does not end a tag.
TEST(RSSDecoder, DoneAtRootEndAfterLongToken) {
    const std::size_t kib = 1024;
    // This closes the channel and the root as well, so each document below ends exactly with the
    // root's end tag and has nothing after it that could push the decoder on.
    const std::string item = "<item><guid>G</guid></item></channel></rss>";
    // One long token of each kind, since each has its own way to end: "-->", the matching quote,
    // "?>", "]]>" or a '>' outside quotes. The value made up of '>' is the one that would mislead
    // a search for the next '>'.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"comment", "<rss><channel><!--" + std::string(100 * kib, 'c') + "-->" + item},
        {"attribute value", "<rss><channel a='" + std::string(200 * kib, 'v') + "'>" + item},
        {"attribute value of '>'",
         "<rss><channel a=\"" + std::string(300 * kib, '>') + "\">" + item},
        {"processing instruction",
         "<rss><channel><?pi " + std::string(100 * kib, 'p') + "?>" + item},
        {"CDATA section", "<rss><channel><item><title><![CDATA[" + std::string(100 * kib, 'd') +
                              "]]></title></item>" + item},
        {"start tag name", "<rss><channel><x" + std::string(100 * kib, 'x') + "/>" + item},
        {"end tag name", "<rss><channel><y></y" + std::string(100 * kib, ' ') + ">" + item},
    };
    for (const auto& [name, doc] : cases) {
        SCOPED_TRACE(name);
        // Two sizes, so that the token's end and the root's end fall at different places within a
        // piece.
        for (std::size_t piece : {std::size_t(1000), std::size_t(16384)}) {
            RSSDecoder d;
            RSSDecoder::Status s = RSSDecoder::Status::more;
            std::size_t at = 0;
            // The step is added after the feed that returned done. The comment case is 102464
            // bytes long: with pieces of 1000 the 103rd is the last and leaves at = 103000, with
            // 16384 the seventh leaves 114688.
            for (; at < doc.size() && s == RSSDecoder::Status::more; at += piece)
                s = d.feed(std::string_view(doc).substr(at, piece));
            // finish() is not called here: done has to come from feed() itself, or a reader
            // waiting for more input would wait in vain.
            ASSERT_EQ(s, RSSDecoder::Status::done) << piece << ": " << d.error().message();
            // Below the document's size, done would have been reported before the piece with the
            // root's end tag was fed.
            EXPECT_GE(at, doc.size()) << piece;
            ASSERT_FALSE(d.result().Channel.Items.empty());
            EXPECT_EQ(d.result().Channel.Items.back(), newsRSS::item("", "", "", "G"));
        }
    }
}

// Reading ends with the root: the decoder says so as soon as the end tag is
// in, and what follows is never parsed.
TEST(RSSDecoder, DoneAtRootEnd) {
    RSSDecoder d;
    // The channel is closed but the root is still open, so the decoder has to ask for more.
    EXPECT_EQ(d.feed("<rss><channel><item><title>T</title></item></channel>"),
              RSSDecoder::Status::more);
    // The unfinished tag shares a piece with the root's end and still must not turn the result
    // into an error.
    EXPECT_EQ(d.feed("</rss><broken"), RSSDecoder::Status::done);
    // Inside the root this entity would be an error; after it, the status stays done, however
    // often the decoder is called.
    EXPECT_EQ(d.feed("&nbsp;"), RSSDecoder::Status::done);
    EXPECT_EQ(d.finish(), RSSDecoder::Status::done);
}

// Wraps nothing in `depth` elements between head and tail, at seven bytes a level. The caller's
// head may leave elements open, as long as its tail closes them.
std::string nested(const std::string& head, int depth, const std::string& tail) {
    std::string doc = head;
    for (int i = 0; i < depth; ++i)
        doc += "<a>";
    for (int i = 0; i < depth; ++i)
        doc += "</a>";
    return doc + tail;
}

// Deep nesting costs no stack of ours: skipped elements are counted. Expat's
// own stack of open elements is bounded by kParserMemoryLimit.
TEST(RSSDecoder, DeepNesting) {
    // At 50000 levels the document is about 350 kB and parses. The title is just "T", because the
    // nested elements add no text of their own to it.
    auto got = RSSDecoder::decode(
        nested("<rss><channel><item><title>T", 50000, "</title></item></channel></rss>"));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Channel.Items.at(0).Title(), "T");

    // A million levels make a document of only about 7 MB, less than the limit named in the error:
    // it is the open elements that use up the memory, not the length of the input.
    got = RSSDecoder::decode(
        nested("<rss><channel><item><title>T", 1000000, "</title></item></channel></rss>"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "xml: document needs more than 16 MiB to parse (elements nested too deep or a "
              "token too long)");
}

// A token that never ends (here a comment inside the root) is held by Expat
// until its end; it, too, is bounded by kParserMemoryLimit.
TEST(RSSDecoder, LongTokenIsBounded) {
    RSSDecoder d;
    // The comment is opened here and never closed, so all the blocks that follow belong to one
    // token.
    ASSERT_EQ(d.feed("<rss><!--"), RSSDecoder::Status::more);
    const std::string block(64 * 1024, 'c');
    RSSDecoder::Status s = RSSDecoder::Status::more;
    // The cap at twice the limit only ends the loop should the decoder never refuse; the assertion
    // after it then fails instead of the test running on for ever.
    for (std::size_t sent = 0; s == RSSDecoder::Status::more && sent <= 2 * kParserMemoryLimit;
         sent += block.size()) {
        s = d.feed(block);
    }
    // The failure has to come from feed(), while input is still arriving; finish() is never
    // reached.
    ASSERT_EQ(s, RSSDecoder::Status::failed);
    EXPECT_TRUE(d.error().message().starts_with("xml: document needs more than 16 MiB"))
        << d.error().message();
}

// The items read, text included, are bounded by kItemsMemoryLimit; text that
// a later occurrence of the same field replaces does not count.
TEST(RSSDecoder, ItemsAreBounded) {
    // A quarter of the limit, so that the number of titles tells directly how much of it they
    // would fill.
    const std::size_t big = kItemsMemoryLimit / 4;
    const std::string text(big, 'x');
    std::string doc = "<rss><channel><item>";
    // Eight titles in one item are twice the limit in all, but each replaces the one before, so no
    // more than a quarter is kept at the end and the document is accepted.
    for (int i = 0; i < 8; ++i)
        doc += "<title>" + text + "</title>";
    doc += "</item></channel></rss>";
    auto got = RSSDecoder::decode(doc);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Channel.Items.at(0).Title().size(), big);

    doc = "<rss><channel>";
    // Five items that each keep their title hold five quarters of the limit in text, so now the
    // same text is refused.
    for (int i = 0; i < 5; ++i)
        doc += "<item><title>" + text + "</title></item>";
    doc += "</channel></rss>";
    got = RSSDecoder::decode(doc);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "xml: items larger than 16 MiB in all");

    // Items without text must count too, by the size of the item object itself; otherwise a
    // document of tiny empty items could grow the list without reaching the limit.
    const std::string empty = "<item/>";
    doc = "<rss><channel>";
    // The `<=` gives one item more than fit: the quotient is rounded down, and one more takes the
    // total over the limit, also when the division comes out even.
    for (std::size_t i = 0; i <= kItemsMemoryLimit / sizeof(newsRSS::item); ++i)
        doc += empty;
    doc += "</channel></rss>";
    got = RSSDecoder::decode(doc);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "xml: items larger than 16 MiB in all");
}

}  // namespace
}  // namespace news
