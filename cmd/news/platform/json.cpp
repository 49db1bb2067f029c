// The JSON writer of the admin API's replies: compact encoding with the
// escaping its clients rely on (see json.h).

#include "platform/json.h"

#include <array>

#include "base/utf8.h"

namespace news {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that are copied as they are without a closer look: printable ASCII
// other than " \ < > &. Everything else (controls, escapes, the start of a
// multi-byte sequence) takes the slow path below.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c)
        t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
}();

// The index of the first byte at or after `i` that is not plain.
std::size_t skipPlain(std::string_view s, std::size_t i) {
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])])
        ++i;
    return i;
}

// Walks `s` as the reply's escaping sees it: each run of bytes written as
// they are goes to plain(run), each escape to escaped(text). Both the
// writer and the size count below are built on it, so they cannot disagree.
template <class Plain, class Escaped>
void scanJSONString(std::string_view s, Plain&& plain, Escaped&& escaped) {
    std::size_t run = 0;  // start of the run of bytes written as they are
    auto flush = [&](std::size_t i) {
        if (i > run)
            plain(s.substr(run, i - run));
    };
    for (std::size_t i = 0; i < s.size();) {
        i = skipPlain(s, i);
        if (i == s.size())
            break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::string_view esc;
        if (c < 0x80) {
            switch (c) {
                case '"':
                    esc = "\\\"";
                    break;
                case '\\':
                    esc = "\\\\";
                    break;
                case '\b':
                    esc = "\\b";
                    break;
                case '\f':
                    esc = "\\f";
                    break;
                case '\n':
                    esc = "\\n";
                    break;
                case '\r':
                    esc = "\\r";
                    break;
                case '\t':
                    esc = "\\t";
                    break;
                case '<':
                    esc = "\\u003c";
                    break;
                case '>':
                    esc = "\\u003e";
                    break;
                case '&':
                    esc = "\\u0026";
                    break;
                default:
                    break;
            }
            if (esc.empty() && c >= 0x20) {
                ++i;
                continue;
            }
            flush(i);
            if (!esc.empty()) {
                escaped(esc);
            } else {
                const char hex[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                escaped(std::string_view(hex, sizeof hex));
            }
            run = ++i;
            continue;
        }
        char32_t r = 0;
        std::size_t n = decodeUTF8(s, i, r);
        if (n == 0) {
            flush(i);
            escaped("\\ufffd");
            run = ++i;
        } else if (r == 0x2028 || r == 0x2029) {
            flush(i);
            escaped(r == 0x2028 ? "\\u2028" : "\\u2029");
            run = i += n;
        } else {
            i += n;
        }
    }
    flush(s.size());
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    auto put = [&out](std::string_view piece) { out.append(piece); };
    scanJSONString(s, put, put);
    out.push_back('"');
}

std::size_t jsonStringSize(std::string_view s) {
    std::size_t size = 2;  // the quotes
    auto count = [&size](std::string_view piece) { size += piece.size(); };
    scanJSONString(s, count, count);
    return size;
}

void appendJSON(std::string& out, bool b) {
    out.append(b ? "true" : "false");
}

void appendJSON(std::string& out, std::int64_t n) {
    out.append(std::to_string(n));
}

}  // namespace news
