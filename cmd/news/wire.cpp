/*
 * Translates hub envelopes between JSON text and records, and builds the headers of the upgrade
 * request. Decoding first parses the whole body to prove it valid, then walks the text again
 * member by member, so that values passed on unread keep their exact bytes. Tables pair each key
 * with a function that checks and stores its value, and sub-records go through the same routine
 * with tables of their own. Encoding appends straight to one string, nested objects included, so
 * members come out in the order of the calls. The header functions share one canonical spelling of
 * names, used both for storing and for looking up.
 */
#include "wire.h"

#include <array>
#include <functional>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/limits.h"
#include "platform/jsontext.h"

namespace news {

// Errors refer to this object by its address. The extern declaration in wire.h is what gives the
// const definition external linkage.
const ErrorKind kEnvelopeDecodeError{"envelope decode"};

namespace {

namespace json = boost::json;

// ---- reading -----------------------------------------------------------

json::parse_options parseOptions() {
    // Every parse here uses these options, so a piece cut from an accepted message is judged by
    // the same rules when it is parsed again.
    json::parse_options opt;
    opt.max_depth = kEnvelopeMaxDepth;
    // Bytes that are not UTF-8 inside a string do not make a message invalid:
    // only the texts the service reads are ever looked at.
    opt.allow_invalid_utf8 = true;
    return opt;
}

// Each decoding failure is built here, which gives it both the common prefix and the kind that
// callers can test for.
Error decodeError(std::string message) {
    return Error("decode envelope: " + std::move(message), &kEnvelopeDecodeError);
}

// Exactly the whitespace JSON allows between tokens; std::isspace would also take vertical tab and
// form feed and depend on the locale.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Gives s.size() when only whitespace is left, so a caller must check the index before reading
// there.
std::size_t skipSpace(std::string_view s, std::size_t i) {
    while (i < s.size() && isSpace(s[i]))
        ++i;
    return i;
}

// The end of the value that starts at s[i]. The text has been validated as
// JSON already, so this only has to find boundaries, not check anything.
std::size_t valueEnd(std::string_view s, std::size_t i) {
    // Needs i < s.size() and i on the value's first character, not on whitespace before it.
    if (s[i] == '"') {
        for (++i; i < s.size(); ++i) {
            if (s[i] == '\\') {
                ++i;
            } else if (s[i] == '"') {
                return i + 1;
            }
        }
        return s.size();
    }
    // Counts both bracket kinds in one depth, which is enough because valid text always pairs them
    // correctly. For {"a":"}"} the brace inside the string is skipped and the result is 9, the
    // full length.
    if (s[i] == '{' || s[i] == '[') {
        std::size_t depth = 0;
        for (; i < s.size(); ++i) {
            char c = s[i];
            if (c == '"') {
                // Jumps over a whole string, whose brackets must not be counted. The -1 leaves i
                // on the closing quote, since the loop then adds one. The nested call takes only
                // the string branch, so recursion never goes deeper than this.
                i = valueEnd(s, i) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0)
                    return i + 1;
            }
        }
        return s.size();
    }
    // Numbers, true, false and null have no closing mark of their own; they end at whitespace, a
    // comma, a closing bracket or the end of the text.
    while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']')
        ++i;
    return i;
}

// A piece of the message twice: as received, and as the parser reads it
// (escapes of lone surrogates replaced, see jsontext.h). Both have the same
// length and structure; values passed on unread are taken from `raw`.
struct Text {
    std::string_view raw;
    std::string_view clean;

    Text substr(std::size_t pos, std::size_t n) const {
        return {raw.substr(pos, n), clean.substr(pos, n)};
    }
};

struct Member {
    std::string key;  // decoded
    Text value;       // the value's exact text
};

// The members of a (valid) JSON object text, in the order written.
std::vector<Member> members(Text obj) {
    // Boundaries are found in the clean text and applied to both views, which works only because
    // the two have equal length. The returned values are views into the caller's buffers and must
    // not outlive them.
    const std::string_view s = obj.clean;
    std::vector<Member> out;
    std::size_t i = skipSpace(s, 0) + 1;  // past '{'
    for (;;) {
        i = skipSpace(s, i);
        if (i >= s.size() || s[i] == '}')
            break;
        std::size_t keyEnd = valueEnd(s, i);
        json::value key = json::parse(s.substr(i, keyEnd - i), {}, parseOptions());
        i = skipSpace(s, keyEnd) + 1;  // past ':'
        i = skipSpace(s, i);
        std::size_t end = valueEnd(s, i);
        // A repeated key is kept as a separate entry; the code that stores the values decides what
        // a repeat means.
        out.push_back({std::string(key.as_string()), obj.substr(i, end - i)});
        i = skipSpace(s, end);
        if (i < s.size() && s[i] == ',')
            ++i;
    }
    return out;
}

// Letter case folded the way key matching compares: ASCII letters, plus the
// two non-ASCII letters that fold onto ASCII ones (KELVIN SIGN, LONG S).
std::string foldKey(std::string_view k) {
    std::string out;
    for (std::size_t i = 0; i < k.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(k[i]);
        // Near the end of the key substr returns fewer bytes, so the comparison fails instead of
        // reading past it. On a match, i += 2 and the loop's own step together pass the three
        // bytes.
        if (k.substr(i, 3) == "\xE2\x84\xAA") {
            out.push_back('k');
            i += 2;
        } else if (k.substr(i, 2) == "\xC5\xBF") {
            out.push_back('s');
            i += 1;
        } else {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : k[i]);
        }
    }
    return out;
}

// A record's field: its key and how to store a (non-null) raw value into it.
template <class R>
struct Field {
    std::string_view key;
    // Gets the value's text, for keeping it unread, and its parsed form, for checking its type. It
    // is called for null too, so each function settles what null does to its field.
    std::function<Error(R&, Text text, const json::value& v)> store;
};

const char* kindName(const json::value& v, std::string_view raw) {
    switch (v.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return "a boolean";
        case json::kind::string:
            return "a string";
        case json::kind::array:
            return "an array";
        case json::kind::object:
            return "an object";
        default:
            break;
    }
    if (raw.find_first_of(".eE") != std::string_view::npos) {
        return "a number with a fraction or exponent";
    }
    return "an integer outside the signed 64-bit range";
}

// Names the key as the record spells it, not as the message did: "decode envelope: field ts: want
// an integer, got a string".
Error wrongType(std::string_view key, const char* want, const json::value& v,
                std::string_view raw) {
    return decodeError(fmt::format("field {}: want {}, got {}", key, want, kindName(v, raw)));
}

// An exact match anywhere in the table wins over a folded one, hence two separate passes. Repeats
// are stored in turn: {"ts":1,"TS":2} leaves 2, while {"ts":1,"ts":null} leaves 1. After an error
// rec may be partly filled, and both callers then drop it.
template <class R>
Error decodeRecord(R& rec, Text obj, const std::vector<Field<R>>& fields) {
    for (const Member& m : members(obj)) {
        const Field<R>* match = nullptr;
        for (const auto& f : fields) {
            if (f.key == m.key) {
                match = &f;
                break;
            }
        }
        if (match == nullptr) {
            std::string folded = foldKey(m.key);
            for (const auto& f : fields) {
                if (foldKey(f.key) == folded) {
                    match = &f;
                    break;
                }
            }
        }
        if (match == nullptr)
            continue;  // a key the record does not name
        // This overload throws on bad input, but the text is a piece of a body that decodeEnvelope
        // has already parsed with the same options.
        json::value v = json::parse(m.value.clean, {}, parseOptions());
        if (Error e = match->store(rec, m.value, v))
            return e;
    }
    return {};
}

// The function captures the key as a view, so it must point to storage that outlives the table, as
// the string literals used here do.
template <class R>
Field<R> textField(std::string_view key, std::string R::*member) {
    return {key, [key, member](R& r, Text text, const json::value& v) -> Error {
                if (v.is_null())
                    return {};
                if (!v.is_string())
                    return wrongType(key, "a string", v, text.raw);
                r.*member = std::string(v.as_string());
                return {};
            }};
}

template <class R>
Field<R> intField(std::string_view key, std::int64_t R::*member) {
    return {key, [key, member](R& r, Text text, const json::value& v) -> Error {
                if (v.is_null())
                    return {};
                // The parser yields int64 only for integers in the signed range:
                // 9223372036854775807 is stored, while 9223372036854775808 arrives as uint64 and
                // 1e3 as a double, and both are refused.
                if (!v.is_int64())
                    return wrongType(key, "an integer", v, text.raw);
                r.*member = v.as_int64();
                return {};
            }};
}

template <class R>
Field<R> boolField(std::string_view key, bool R::*member) {
    return {key, [key, member](R& r, Text text, const json::value& v) -> Error {
                if (v.is_null())
                    return {};
                if (!v.is_bool())
                    return wrongType(key, "a boolean", v, text.raw);
                r.*member = v.as_bool();
                return {};
            }};
}

// An optional sub-record: null leaves it absent, an object makes it present.
template <class R, class Sub>
Field<R> recordField(std::string_view key, std::optional<Sub> R::*member,
                     const std::vector<Field<Sub>>& subFields) {
    // subFields is captured by reference, so the table must live as long as this field; the tables
    // passed in are function-local statics.
    return {key, [key, member, &subFields](R& r, Text text, const json::value& v) -> Error {
                if (v.is_null())
                    return {};
                if (!v.is_object())
                    return wrongType(key, "an object", v, text.raw);
                // Starts from what an earlier occurrence of the key stored, so repeated
                // sub-records merge. Working on a copy leaves the record's member untouched when
                // decoding fails. An empty object still makes the member present.
                Sub sub = (r.*member).value_or(Sub{});
                if (Error e = decodeRecord(sub, text, subFields))
                    return e;
                r.*member = std::move(sub);
                return {};
            }};
}

// Built on the first call, which C++ makes thread-safe, and then shared by every later decode.
const std::vector<Field<RoutingMeta>>& routingFields() {
    static const std::vector<Field<RoutingMeta>> f = {
        textField<RoutingMeta>("shard_key", &RoutingMeta::ShardKey),
        {"replayable",
         [](RoutingMeta& r, Text text, const json::value& v) -> Error {
             if (v.is_null())
                 return {};
             if (!v.is_bool())
                 return wrongType("replayable", "a boolean", v, text.raw);
             // The member is an optional, which boolField cannot point to; it keeps an explicit
             // false distinct from a missing key.
             r.Replayable = v.as_bool();
             return {};
         }},
    };
    return f;
}

const std::vector<Field<AckMeta>>& ackFields() {
    static const std::vector<Field<AckMeta>> f = {
        textField<AckMeta>("for_id", &AckMeta::ForID),
        textField<AckMeta>("status", &AckMeta::Status),
        textField<AckMeta>("reason", &AckMeta::Reason),
    };
    return f;
}

const std::vector<Field<ReplayMeta>>& replayFields() {
    static const std::vector<Field<ReplayMeta>> f = {
        textField<ReplayMeta>("replay_id", &ReplayMeta::ReplayID),
        intField<ReplayMeta>("original_ts", &ReplayMeta::OriginalTS),
    };
    return f;
}

const std::vector<Field<Envelope>>& envelopeFields() {
    using E = Envelope;
    static const std::vector<Field<E>> f = {
        textField<E>("id", &E::ID),
        textField<E>("type", &E::Type),
        textField<E>("version", &E::Version),
        intField<E>("ts", &E::TS),
        intField<E>("seq", &E::Seq),
        textField<E>("source", &E::Source),
        textField<E>("topic", &E::Topic),
        boolField<E>("durable", &E::Durable),
        intField<E>("ttl", &E::TTL),
        {"persistent_meta",
         [](E& e, Text text, const json::value& v) -> Error {
             if (v.is_null())
                 return {};
             if (!v.is_object())
                 return wrongType("persistent_meta", "an object", v, text.raw);
             // The values stay unread, so their raw text is kept, nested objects and number
             // spelling included. A repeated persistent_meta adds to the map and replaces only
             // equal keys.
             for (Member& m : members(text))
                 e.PersistentMeta[m.key] = std::string(m.value.raw);
             return {};
         }},
        recordField<E, RoutingMeta>("routing", &E::Routing, routingFields()),
        {"payload",
         [](E& e, Text text, const json::value&) -> Error {
             // Accepts every JSON type. An explicit null is stored as the text null, whereas a
             // missing key leaves the string empty; encodeEnvelope writes both the same way.
             e.Payload = std::string(text.raw);
             return {};
         }},
        recordField<E, AckMeta>("ack", &E::Ack, ackFields()),
        {"explorer_meta",
         [](E& e, Text text, const json::value& v) -> Error {
             if (v.is_null())
                 return {};
             if (!v.is_object())
                 return wrongType("explorer_meta", "an object", v, text.raw);
             // The parsed object holds only the last value of a repeated key, so {"a":1,"a":"x"}
             // passes this check. The loop below visits both entries, and the last one, "x",
             // remains.
             for (const auto& [k, item] : v.as_object()) {
                 if (!item.is_string() && !item.is_null()) {
                     return decodeError(fmt::format(
                         "field explorer_meta: want string values, got {}", kindName(item, "")));
                 }
             }
             for (Member& m : members(text)) {
                 json::value item = json::parse(m.value.clean, {}, parseOptions());
                 // A null item keeps its key, with an empty string as its value.
                 e.ExplorerMeta[m.key] = item.is_string() ? std::string(item.as_string()) : "";
             }
             return {};
         }},
        boolField<E>("replayed", &E::Replayed),
        recordField<E, news::ReplayMeta>("replay_meta", &E::ReplayMeta, replayFields()),
    };
    return f;
}

// ---- writing -----------------------------------------------------------

void appendString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test;
        // as unsigned they are copied unchanged.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// Writes `"key":` with the comma that separates it from the previous member.
class ObjectWriter {
  public:
    // Writes the opening brace at once. A nested writer shares the same string, so it must be
    // created right after the outer key() and ended before the outer writer is used again.
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    // Returns the output so that the caller can append the value, which must be exactly one
    // complete JSON value.
    std::string& key(std::string_view k) {
        if (!first_)
            out_.push_back(',');
        first_ = false;
        appendString(out_, k);
        out_.push_back(':');
        return out_;
    }
    void text(std::string_view k, std::string_view v) { appendString(key(k), v); }
    void integer(std::string_view k, std::int64_t v) { key(k) += std::to_string(v); }
    void boolean(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
    void end() { out_.push_back('}'); }

  private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace

Result<Envelope> decodeEnvelope(std::string_view body) {
    // The Text views made below point into this string, so it has to stay alive until decodeRecord
    // returns.
    const std::string clean = withLoneSurrogatesReplaced(body);
    boost::system::error_code ec;
    // The error_code form turns malformed input into an ordinary error. This parse must come
    // first, because members() and valueEnd() rely on valid text.
    json::value v = json::parse(clean, ec, {}, parseOptions());
    if (ec)
        return decodeError("invalid JSON: " + ec.message());
    Envelope e;
    if (v.is_null())
        return e;
    if (!v.is_object()) {
        return decodeError(fmt::format("want an object, got {}", kindName(v, body)));
    }
    if (Error err = decodeRecord(e, Text{body, clean}, envelopeFields()))
        return err;
    return e;
}

// A default envelope gives
// {"id":"","type":"","version":"","ts":0,"source":"","topic":"","payload":null}.
std::string encodeEnvelope(const Envelope& e) {
    std::string out;
    ObjectWriter w(out);
    w.text("id", e.ID);
    w.text("type", e.Type);
    w.text("version", e.Version);
    w.integer("ts", e.TS);
    if (e.Seq != 0)
        w.integer("seq", e.Seq);
    w.text("source", e.Source);
    w.text("topic", e.Topic);
    if (e.Durable)
        w.boolean("durable", true);
    if (e.TTL != 0)
        w.integer("ttl", e.TTL);
    if (!e.PersistentMeta.empty()) {
        ObjectWriter m(w.key("persistent_meta"));
        // Values go out verbatim and must already be JSON text; an empty one becomes null, as a
        // key without a value would spoil the whole message.
        for (const auto& [k, raw] : e.PersistentMeta)
            m.key(k) += raw.empty() ? "null" : raw;
        m.end();
    }
    // Tests presence, not content: a routing record with nothing set is written as {}.
    if (e.Routing) {
        ObjectWriter r(w.key("routing"));
        if (!e.Routing->ShardKey.empty())
            r.text("shard_key", e.Routing->ShardKey);
        if (e.Routing->Replayable)
            r.boolean("replayable", *e.Routing->Replayable);
        r.end();
    }
    w.key("payload") += e.Payload.empty() ? "null" : e.Payload;
    if (e.Ack) {
        ObjectWriter a(w.key("ack"));
        a.text("for_id", e.Ack->ForID);
        a.text("status", e.Ack->Status);
        if (!e.Ack->Reason.empty())
            a.text("reason", e.Ack->Reason);
        a.end();
    }
    if (!e.ExplorerMeta.empty()) {
        ObjectWriter m(w.key("explorer_meta"));
        for (const auto& [k, v] : e.ExplorerMeta)
            m.text(k, v);
        m.end();
    }
    if (e.Replayed)
        w.boolean("replayed", true);
    if (e.ReplayMeta) {
        ObjectWriter r(w.key("replay_meta"));
        r.text("replay_id", e.ReplayMeta->ReplayID);
        r.integer("original_ts", e.ReplayMeta->OriginalTS);
        r.end();
    }
    w.end();
    return out;
}

// ---- headers -----------------------------------------------------------

std::string canonicalHeaderName(std::string_view name) {
    auto tokenChar = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                   std::string_view::npos;
    };
    // One character outside the token set leaves the whole name as it is, so such names are stored
    // and looked up with their letter case intact.
    for (char c : name) {
        if (!tokenChar(static_cast<unsigned char>(c)))
            return std::string(name);
    }
    std::string out(name);
    // True at the start and after each hyphen. "x-service-CID" becomes "X-Service-Cid"; in "x-1a"
    // the digit uses up the flag, giving "X-1a".
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

void HeaderSet::set(std::string_view name, std::string value) {
    entries_[canonicalHeaderName(name)] = {std::move(value)};
}

const std::vector<std::string>& HeaderSet::values(std::string_view name) const {
    // Gives the returned reference something lasting to refer to when the name is not set.
    static const std::vector<std::string> none;
    auto it = entries_.find(canonicalHeaderName(name));
    return it == entries_.end() ? none : it->second;
}

std::optional<HeaderSet> APIKeyHeader(std::string_view key) {
    if (key.empty())
        return std::nullopt;
    HeaderSet h;
    h.set("Authorization", "Bearer " + std::string(key));
    return h;
}

HeaderSet ConnectHeaders(std::string_view apiKey, std::string_view name, std::string_view cid) {
    // Falls back to an empty set without a key, so the remaining headers are added the same way in
    // both cases.
    HeaderSet h = APIKeyHeader(apiKey).value_or(HeaderSet{});
    if (!name.empty()) {
        h.set("X-Service-Name", std::string(name));
        h.set("X-Protocol-Version", "1.1");
    }
    if (!cid.empty())
        h.set("X-Service-Cid", std::string(cid));
    return h;
}

}  // namespace news
