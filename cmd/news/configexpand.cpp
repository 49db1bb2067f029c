// Decoding of the YAML configuration text with references expanded: the
// node tree comes from platform/yaml; the references are resolved
// on that tree (values only, in file order), and the record is filled by the
// YAML 1.2 core schema's rules for null, booleans, integers and floats.
#include "configexpand.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <boost/container_hash/hash.hpp>

#include "base/file.h"
#include "base/quote.h"
#include "platform/yaml.h"

namespace news {
namespace {

// Expand's error for a "${" that no "}" closes, which quotes the whole value.
const ErrorKind kUnterminated{"unterminated reference"};
// The key whose value is the hub credential: an error never shows any of it.
constexpr std::string_view kSecretKey = "corvel_api_key";
// What an error says in place of the credential's text.
constexpr std::string_view kNotShown = "in the value of corvel_api_key, not shown";

// A value inside a message shows at most this many bytes.
constexpr std::size_t kShownBytes = 64;

std::string shown(std::string_view v) {
    if (v.size() <= kShownBytes)
        return quote(v);
    return quote(v.substr(0, kShownBytes)) + "...";
}

Error yamlError(int line, std::string_view message) {
    if (line > 0)
        return Error(fmt::format("yaml: line {}: {}", line, message));
    return Error(fmt::format("yaml: {}", message));
}

// A scalar as a decoding error names it: its text in quotes; for a value
// that references replaced, the text as written, as the replacement may come
// from a file or variable that is nobody's business (a credential, a proxy
// password); nothing of the credential's text.
std::string subject(const YamlDocument& doc, const YamlNode* n, bool hidden) {
    if (hidden)
        return "the value of " + std::string(kSecretKey) + " (not shown)";
    if (doc.replaced(n))
        return "the expansion of " + shown(doc.written(n));
    return shown(doc.text(n));
}

// `key` as subject() or shown() names it.
std::string twice(std::string_view key) {
    return fmt::format("key {} given twice in one mapping", key);
}

// The YAML 1.2 core schema's reading of an untagged plain scalar.
enum class Kind { null, boolean, integer, floating, text };

bool allOf(std::string_view s, bool (*pred)(char)) {
    if (s.empty())
        return false;
    for (char c : s) {
        if (!pred(c))
            return false;
    }
    return true;
}
bool isDec(char c) {
    return c >= '0' && c <= '9';
}
bool isOct(char c) {
    return c >= '0' && c <= '7';
}
bool isHex(char c) {
    return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isNullWord(std::string_view s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}
bool isTrueWord(std::string_view s) {
    return s == "true" || s == "True" || s == "TRUE";
}
bool isFalseWord(std::string_view s) {
    return s == "false" || s == "False" || s == "FALSE";
}
// The older YAML words for a boolean, still taken for a boolean field when
// written plain (auto_start: yes).
bool isOldTrueWord(std::string_view s) {
    return s == "y" || s == "Y" || s == "yes" || s == "Yes" || s == "YES" || s == "on" ||
           s == "On" || s == "ON";
}
bool isOldFalseWord(std::string_view s) {
    return s == "n" || s == "N" || s == "no" || s == "No" || s == "NO" || s == "off" ||
           s == "Off" || s == "OFF";
}
std::string_view unsigned_(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+'))
        s.remove_prefix(1);
    return s;
}
bool isIntText(std::string_view s) {
    if (s.starts_with("0o"))
        return allOf(s.substr(2), isOct);
    if (s.starts_with("0x"))
        return allOf(s.substr(2), isHex);
    return allOf(unsigned_(s), isDec);
}
bool isFloatText(std::string_view s) {
    std::string_view u = unsigned_(s);
    if (u == ".inf" || u == ".Inf" || u == ".INF")
        return true;
    if (s == ".nan" || s == ".NaN" || s == ".NAN")
        return true;
    // (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
    std::size_t i = 0, digits = 0;
    while (i < u.size() && isDec(u[i]))
        ++i, ++digits;
    if (i < u.size() && u[i] == '.') {
        ++i;
        std::size_t frac = 0;
        while (i < u.size() && isDec(u[i]))
            ++i, ++frac;
        if (digits == 0 && frac == 0)
            return false;
    } else if (digits == 0) {
        return false;
    }
    if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
        ++i;
        if (i < u.size() && (u[i] == '-' || u[i] == '+'))
            ++i;
        if (!allOf(u.substr(i), isDec))
            return false;
        i = u.size();
    }
    return i == u.size();
}

Kind kindOfPlain(std::string_view s) {
    if (isNullWord(s))
        return Kind::null;
    if (isTrueWord(s) || isFalseWord(s))
        return Kind::boolean;
    if (isIntText(s))
        return Kind::integer;
    if (isFloatText(s))
        return Kind::floating;
    return Kind::text;
}

enum class IntParse { ok, invalid, outOfRange };

// An integer of the core schema: decimal with an optional sign, 0o octal,
// 0x hexadecimal.
IntParse parseInt(std::string_view s, std::int64_t& value) {
    if (!isIntText(s))
        return IntParse::invalid;
    unsigned base = 10;
    bool negative = false;
    if (s.starts_with("0o")) {
        base = 8, s.remove_prefix(2);
    } else if (s.starts_with("0x")) {
        base = 16, s.remove_prefix(2);
    } else if (s[0] == '-' || s[0] == '+') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t v = 0;
    for (char c : s) {
        const unsigned d = isDec(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        if (v > (limit - d) / base)
            return IntParse::outOfRange;
        v = v * base + d;
    }
    value = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    return IntParse::ok;
}

// A float of the core schema that holds a whole number within the signed
// 64-bit range.
bool floatAsInt(std::string_view s, std::int64_t& value) {
    std::string u(unsigned_(s));
    if (!isFloatText(s) || u.find_first_of("iInN") != std::string::npos)
        return false;
    double d = std::strtod(u.c_str(), nullptr);
    if (!s.empty() && s[0] == '-')
        d = -d;
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return false;
    // In range, the conversion is defined and drops the fraction, if any.
    const auto whole = static_cast<std::int64_t>(d);
    if (static_cast<double>(whole) != d)
        return false;
    value = whole;
    return true;
}
// The tag that decides how a scalar decodes: the explicit one, or for a
// plain scalar the core schema's reading of its text, or else "!!str".
std::string resolvedTag(const YamlDocument& doc, const YamlNode* n) {
    std::string t = doc.explicitTag(n);
    if (!t.empty())
        return t;
    if (!doc.plain(n))
        return "!!str";
    switch (kindOfPlain(doc.text(n))) {
        case Kind::null:
            return "!!null";
        case Kind::boolean:
            return "!!bool";
        case Kind::integer:
            return "!!int";
        case Kind::floating:
            return "!!float";
        case Kind::text:
            break;
    }
    return "!!str";
}

// The error of a walk that finds `n` deeper than any walk goes.
Error nestedTooDeep(const YamlDocument& doc, const YamlNode* n) {
    return yamlError(doc.firstLine(n), fmt::format("nested deeper than {} levels", kYamlMaxDepth));
}

// The credential's value and, when that is an alias, the node it stands for:
// an error never quotes their text.
using Secret = std::unordered_set<const YamlNode*>;

Secret findSecret(const YamlDocument& doc) {
    Secret secret;
    const YamlNode* top = doc.root();
    if (top != nullptr && doc.alias(top))
        top = doc.target(top);
    if (top == nullptr || top->kind != YamlNode::Kind::mapping)
        return secret;
    for (auto [key, value] : top->pairs) {
        if (key != nullptr && doc.alias(key))
            key = doc.target(key);
        if (key == nullptr || key->kind != YamlNode::Kind::scalar || doc.text(key) != kSecretKey)
            continue;
        secret.insert(value);
        if (value != nullptr && doc.alias(value))
            secret.insert(doc.target(value));
    }
    return secret;
}

// Numbers the contents of nodes, so that two nodes get the same number
// exactly when they hold the same: a scalar its text, a sequence its items
// in order, a mapping its pairs in any order, an alias what its node holds.
// Each node is numbered once and each number stands for one interned list of
// its children's numbers, so the work grows with the size of the text
// however often aliases repeat a node.
class Contents {
  public:
    explicit Contents(const YamlDocument& doc) : doc_(doc) {}

    // The number of what `n` holds; an error when it holds itself, through
    // an alias inside it.
    Result<int> of(const YamlNode* n) {
        std::vector<const YamlNode*> stack{resolved(n)};
        while (!stack.empty()) {
            const YamlNode* top = stack.back();
            if (numbers_.contains(top)) {
                stack.pop_back();
                continue;
            }
            if (!open_.insert(top).second) {
                numbers_[top] = number(top);  // its children are numbered
                stack.pop_back();
                continue;
            }
            for (const YamlNode* c : children(top)) {
                if (numbers_.contains(c))
                    continue;
                if (open_.contains(c)) {
                    return yamlError(doc_.firstLine(c),
                                     "a key holds itself through an alias inside it");
                }
                stack.push_back(c);
            }
        }
        return numbers_.at(resolved(n));
    }

  private:
    const YamlNode* resolved(const YamlNode* n) const {
        return n != nullptr && doc_.alias(n) ? doc_.target(n) : n;
    }

    // The children in order, aliases resolved; a mapping's as key, value.
    std::vector<const YamlNode*> children(const YamlNode* n) const {
        std::vector<const YamlNode*> out;
        if (n == nullptr)
            return out;
        for (const YamlNode* c : n->items)
            out.push_back(resolved(c));
        for (auto [key, value] : n->pairs) {
            out.push_back(resolved(key));
            out.push_back(resolved(value));
        }
        return out;
    }

    int number(const YamlNode* n) {
        if (n == nullptr || n->kind == YamlNode::Kind::scalar) {
            auto [it, fresh] =
                scalars_.try_emplace(std::string(n != nullptr ? doc_.text(n) : ""), next_);
            if (fresh)
                ++next_;
            return it->second;
        }
        const std::vector<const YamlNode*> kids = children(n);
        std::vector<int> list;
        list.reserve(kids.size() + 1);
        if (n->kind == YamlNode::Kind::sequence) {
            list.push_back(-1);
            for (const YamlNode* c : kids)
                list.push_back(numbers_.at(c));
        } else {
            std::vector<std::pair<int, int>> pairs;
            for (std::size_t i = 0; i + 1 < kids.size(); i += 2)
                pairs.emplace_back(numbers_.at(kids[i]), numbers_.at(kids[i + 1]));
            std::sort(pairs.begin(), pairs.end());
            list.push_back(-2);
            for (auto [k, v] : pairs) {
                list.push_back(k);
                list.push_back(v);
            }
        }
        auto [it, fresh] = lists_.try_emplace(std::move(list), next_);
        if (fresh)
            ++next_;
        return it->second;
    }

    const YamlDocument& doc_;
    std::unordered_map<const YamlNode*, int> numbers_;
    std::unordered_set<const YamlNode*> open_;  // numbering begun: its children are on the way
    std::unordered_map<std::string, int> scalars_;
    std::unordered_map<std::vector<int>, int, boost::hash<std::vector<int>>> lists_;
    int next_ = 0;
};

// An alias must name an anchor of the document, wherever it stands; with
// `keys`, a mapping may not hold the same key twice either. (libfyaml's own
// duplicate check compares every key with every other one, which takes
// minutes on a large mapping; keys are compared here through a hash: a
// scalar's by its text, any other by the number of its contents.)
Error checkTree(const YamlDocument& doc, const Secret& secret, bool keys) {
    struct Item {
        const YamlNode* n;
        int depth;
        bool hidden;  // inside the credential's value
    };
    std::vector<Item> stack{{doc.root(), 0, false}};
    Contents contents(doc);
    while (!stack.empty()) {
        auto [n, depth, hidden] = stack.back();
        stack.pop_back();
        if (n == nullptr)
            continue;
        hidden = hidden || secret.contains(n);
        if (depth > kYamlMaxDepth)
            return nestedTooDeep(doc, n);
        switch (n->kind) {
            case YamlNode::Kind::scalar:
                if (doc.alias(n) && doc.target(n) == nullptr) {
                    return yamlError(
                        doc.line(n),
                        hidden ? "unknown anchor referenced " + std::string(kNotShown)
                               : fmt::format("unknown anchor {} referenced", shown(doc.text(n))));
                }
                break;
            case YamlNode::Kind::sequence:
                for (const YamlNode* c : n->items)
                    stack.push_back({c, depth + 1, hidden});
                break;
            case YamlNode::Kind::mapping: {
                std::unordered_set<std::string_view> seen;
                std::unordered_set<int> seenOthers;  // the keys that are no scalars
                for (auto [key, value] : n->pairs) {
                    const YamlNode* same = key != nullptr && doc.alias(key) ? doc.target(key) : key;
                    if (keys && same != nullptr && same->kind != YamlNode::Kind::scalar) {
                        auto number = contents.of(same);
                        if (!number)
                            return number.error();
                        if (!seenOthers.insert(*number).second) {
                            // Its contents are not shown: they may hold the credential.
                            return yamlError(
                                doc.alias(key) ? doc.line(key) : doc.firstLine(key),
                                fmt::format("a {} key given twice in one mapping",
                                            same->kind == YamlNode::Kind::mapping ? "mapping"
                                                                                  : "sequence"));
                        }
                    } else if (keys) {
                        const std::string_view name = same != nullptr ? doc.text(same) : "";
                        if (!seen.insert(name).second) {
                            // An alias key may stand for the credential or
                            // for an expanded value: named as subject() does.
                            if (hidden) {
                                return yamlError(
                                    doc.line(key),
                                    "a key given twice in one mapping " + std::string(kNotShown));
                            }
                            return yamlError(
                                doc.line(key),
                                same == nullptr ? twice(shown(name))
                                                : twice(subject(doc, same, secret.contains(same))));
                        }
                    }
                    stack.push_back({value, depth + 1, hidden});
                    stack.push_back({key, depth + 1, hidden});
                }
                break;
            }
        }
    }
    return {};
}

bool validName(std::string_view s) {
    if (s.empty())
        return false;
    auto letter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    if (!letter(s[0]))
        return false;
    for (char c : s.substr(1)) {
        if (!letter(c) && !isDec(c))
            return false;
    }
    return true;
}

std::string invalidReference(std::string_view ref, bool hidden) {
    if (hidden)
        return "invalid reference " + std::string(kNotShown) + " (write $$ for a literal $)";
    return "invalid reference ${" + asWritten(ref) + "} (write $$ for a literal $)";
}

// The replacement text for one reference body (the bytes between "${" and
// "}"): a file's content, or an environment variable's value or default.
// With `hidden`, the body is in the credential's text: a body that is no
// reference may be part of the credential itself, and its error does not
// show it. A variable's name or a file's path is shown: it is not the
// secret, only where the secret comes from.
Result<std::string> resolve(std::string_view ref, bool hidden) {
    if (ref.starts_with("file:")) {
        const std::string path(ref.substr(5));
        if (path.empty())
            return Error("${file:} needs a path");
        // No file name holds a zero byte (a "\0" escape can put one here):
        // the path is used as written, so it names no file.
        Result<std::string> content = path.find('\0') == std::string::npos
                                          ? readFile(path)
                                          : Result<std::string>(systemError("open", path, EINVAL));
        if (!content)
            return Error::wrap("${file:" + asWritten(path) + "}: ", content.error());
        std::string s = std::move(content).value();
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        if (!s.empty() && s.back() == '\r')
            s.pop_back();
        return s;
    }
    std::string_view name = ref;
    std::optional<std::string_view> fallback;
    if (auto at = ref.find(":-"); at != std::string_view::npos) {
        name = ref.substr(0, at);
        fallback = ref.substr(at + 2);
    }
    if (!validName(name))
        return Error(invalidReference(ref, hidden));
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value != nullptr && *value != '\0')
        return std::string(value);
    if (fallback)
        return std::string(*fallback);
    return Error("environment variable " + key + " is not set (or empty) and ${" + key +
                 "} has no :-default");
}

// Expand, with `hidden` for the credential's text, which no error shows.
Result<std::string> expandText(std::string_view s, bool hidden) {
    if (!HasReference(s))
        return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '$' && i + 1 < s.size()) {
            if (s[i + 1] == '$') {
                out.push_back('$');
                i += 2;
                continue;
            }
            if (s[i + 1] == '{') {
                const std::size_t close = s.find('}', i + 2);
                if (close == std::string_view::npos) {
                    return Error("unterminated ${ " +
                                     (hidden ? std::string(kNotShown) : "in " + quote(s)) +
                                     " (write $$ for a literal $)",
                                 &kUnterminated);
                }
                auto value = resolve(s.substr(i + 2, close - i - 2), hidden);
                if (!value)
                    return value.error();
                out += *value;
                i = close + 1;
                continue;
            }
        }
        out.push_back(s[i]);
        ++i;
    }
    return out;
}

// Expands the references in the values of the tree, depth first in file
// order; keys are never touched. A plain scalar loses its tag, so that its
// new text is typed as if it had been written in the file.
Error expandNode(YamlDocument& doc, const Secret& secret, const YamlNode* n, int depth = 0,
                 bool hidden = false) {
    if (n == nullptr)
        return {};
    hidden = hidden || secret.contains(n);
    if (depth > kYamlMaxDepth)
        return nestedTooDeep(doc, n);
    switch (n->kind) {
        case YamlNode::Kind::sequence:
            for (const YamlNode* c : n->items) {
                if (Error err = expandNode(doc, secret, c, depth + 1, hidden))
                    return err;
            }
            return {};
        case YamlNode::Kind::mapping:
            for (auto [key, value] : n->pairs) {
                if (Error err = expandNode(doc, secret, value, depth + 1, hidden))
                    return err;
            }
            return {};
        case YamlNode::Kind::scalar:
            break;
    }
    if (doc.alias(n))
        return {};
    const std::string tag = doc.explicitTag(n);
    if (!tag.empty() && tag != "!!str")
        return {};
    const std::string_view text = doc.text(n);
    if (!HasReference(text))
        return {};
    auto expanded = expandText(text, hidden);
    if (!expanded)
        return Error::wrap(fmt::format("config line {}: ", doc.line(n)), expanded.error());
    doc.replace(n, std::move(expanded).value(), doc.plain(n));
    return {};
}

// ---- filling the record ----

using Value = std::variant<std::string, std::int64_t, bool>;

const char* kindName(const Field& f) {
    switch (f.target.index()) {
        case 0:
            return "text";
        case 1:
            return "an integer";
        default:
            return "a boolean";
    }
}

// Checks a scalar against an explicit core tag ("!!int 12" must be an
// integer whatever field it fills).
Error checkExplicitTag(const YamlDocument& doc, const YamlNode* n, int line, bool hidden) {
    const std::string tag = doc.explicitTag(n);
    const std::string_view text = doc.text(n);
    bool ok = true;
    if (tag == "!!null") {
        ok = isNullWord(text);
    } else if (tag == "!!bool") {
        ok = isTrueWord(text) || isFalseWord(text);
    } else if (tag == "!!int") {
        ok = isIntText(text);
    } else if (tag == "!!float") {
        ok = isFloatText(text) || isIntText(text);
    }
    if (ok)
        return {};
    return yamlError(line, fmt::format("{} is not a valid {}", subject(doc, n, hidden), tag));
}

// The value a node gives its field; nullopt to leave the field as it was.
Result<std::optional<Value>> decodeValue(const YamlDocument& doc, const Secret& secret,
                                         const YamlNode* n, const Field& f, int keyLine) {
    if (n == nullptr)
        return std::optional<Value>();
    int line = doc.line(n) > 0 ? doc.line(n) : keyLine;
    bool hidden = secret.contains(n);
    if (doc.alias(n))
        n = doc.target(n);  // checked while parsing: never unknown
    if (n == nullptr)
        return std::optional<Value>();
    hidden = hidden || secret.contains(n);
    const auto type = n->kind;
    if (type != YamlNode::Kind::scalar) {
        return yamlError(line, fmt::format("cannot decode a {} as {} for {}",
                                           type == YamlNode::Kind::mapping ? "mapping" : "sequence",
                                           kindName(f), f.key));
    }
    if (Error err = checkExplicitTag(doc, n, line, hidden))
        return err;
    const std::string tag = resolvedTag(doc, n);
    const std::string_view text = doc.text(n);
    if (tag == "!!null")
        return std::optional<Value>();

    auto mismatch = [&](Kind wanted) -> Error {
        std::string hint;
        if (!doc.plain(n) && doc.explicitTag(n).empty()) {
            Kind k = kindOfPlain(text);
            if (k == wanted || (wanted == Kind::integer && k == Kind::floating)) {
                hint = " (a quoted or block value is always text)";
            }
        }
        return yamlError(line, fmt::format("cannot decode {} as {} for {}{}",
                                           subject(doc, n, hidden), kindName(f), f.key, hint));
    };

    switch (f.target.index()) {
        case 0:
            return std::optional<Value>(std::string(text));
        case 1: {
            std::int64_t v = 0;
            if (tag == "!!int") {
                switch (parseInt(text, v)) {
                    case IntParse::ok:
                        return std::optional<Value>(v);
                    case IntParse::outOfRange:
                        return yamlError(line,
                                         fmt::format("{} is out of range for {} (a signed 64-bit "
                                                     "integer)",
                                                     subject(doc, n, hidden), f.key));
                    case IntParse::invalid:
                        break;
                }
            } else if (tag == "!!float" && floatAsInt(text, v)) {
                return std::optional<Value>(v);
            }
            return mismatch(Kind::integer);
        }
        default:
            if (tag == "!!bool")
                return std::optional<Value>(isTrueWord(text));
            if (tag == "!!str" && doc.plain(n) && doc.explicitTag(n).empty() &&
                (isOldTrueWord(text) || isOldFalseWord(text))) {
                return std::optional<Value>(isOldTrueWord(text));
            }
            return mismatch(Kind::boolean);
    }
}

Error fill(const YamlDocument& doc, const Secret& secret, const Record& out) {
    const YamlNode* root = doc.root();
    if (root != nullptr && doc.alias(root))
        root = doc.target(root);
    if (root == nullptr)
        return {};
    switch (root->kind) {
        case YamlNode::Kind::mapping:
            break;
        case YamlNode::Kind::scalar:
            if (resolvedTag(doc, root) == "!!null")
                return {};
            return yamlError(doc.line(root), "the top level must be a mapping, not a scalar");
        case YamlNode::Kind::sequence:
            return yamlError(doc.firstLine(root),
                             "the top level must be a mapping, not a sequence");
    }

    std::vector<std::pair<const Field*, Value>> pending;
    std::vector<bool> seen(out.size(), false);
    for (auto [key, value] : root->pairs) {
        const int keyLine = doc.line(key);
        if (key != nullptr && doc.alias(key))
            key = doc.target(key);
        if (key == nullptr || key->kind != YamlNode::Kind::scalar)
            continue;
        const std::string_view name = doc.text(key);
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i].key != name)
                continue;
            if (seen[i]) {
                return yamlError(keyLine, twice(shown(name)));
            }
            seen[i] = true;
            auto decoded = decodeValue(doc, secret, value, out[i], keyLine);
            if (!decoded)
                return decoded.error();
            if (*decoded)
                pending.emplace_back(&out[i], std::move(**decoded));
            break;
        }
    }
    // Every value fitted: only now is the record changed.
    for (auto& entry : pending) {
        auto& value = entry.second;  // a plain reference: lambdas may capture it
        std::visit(
            [&](auto* target) {
                *target = std::get<std::remove_pointer_t<decltype(target)>>(std::move(value));
            },
            entry.first->target);
    }
    return {};
}

}  // namespace

bool HasReference(std::string_view raw) {
    return raw.find("${") != std::string_view::npos || raw.find("$$") != std::string_view::npos;
}

Result<std::string> Expand(std::string_view s) {
    return expandText(s, false);
}

Error Decode(std::string_view data, const Record& out) {
    YamlDocument doc;
    if (Error err = doc.parse(data))
        return err;
    const Secret secret = findSecret(doc);
    if (Error err = checkTree(doc, secret, false))
        return err;
    if (Error err = expandNode(doc, secret, doc.root()))
        return err;
    // A mapping may not hold the same key twice, wherever it stands. Checked
    // once the references are expanded, as the record is decoded, so that a
    // reference error earlier in the decode comes first.
    if (Error err = checkTree(doc, secret, true))
        return err;
    return fill(doc, secret, out);
}

Error DecodeReader(ByteSource& r, const Record& out) {
    auto data = readAll(r);
    if (!data)
        return data.error();
    return Decode(*data, out);
}

}  // namespace news
