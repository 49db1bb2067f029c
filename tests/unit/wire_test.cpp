/*
 * Pins down the wire format: which JSON decodes to an envelope, how an envelope is written, and
 * which headers a connection sends. The decoding tests go from accept or refuse, through raw
 * payload bytes, to nested records, where absent, null and empty must stay distinct. The encoding
 * test fixes field order and omission as exact text, then feeds that text back to the decoder, so
 * both directions have to agree. The header tests compare whole maps, so an unexpected extra
 * header fails as well.
 */
#include "wire.h"

#include <gtest/gtest.h>

namespace news {
namespace {

// Runs one table through the decoder. A refused body must also carry kEnvelopeDecodeError, so
// callers can tell bad input by its kind and not by its message.
TEST(DecodeEnvelope, AcceptsAndRefuses) {
    struct Case {
        std::string body;
        bool ok;
        std::string type;  // when ok
    };
    // Integers must fit 64 signed bits: 9223372036854775807 is read, while 9223372036854775808,
    // one more, is refused. 1.0 and 1e3 are refused too, although their values are whole. A null,
    // as the whole body or as a field, counts as nothing given.
    const std::vector<Case> cases = {
        {R"({"type":"control.ack"})", true, "control.ack"},
        {R"({"TYPE":"control.ack"})", true, "control.ack"},
        {R"({"tYpE":"control.ack","unknown":[1,{"x":2}]})", true, "control.ack"},
        {R"({"type":"control.ack","Type":"other"})", true, "other"},  // last one wins
        {R"({"type":"a","id":null,"seq":null,"routing":null})", true, "a"},
        {"null", true, ""},
        {" null ", true, ""},
        {R"({"type":"\u0063ontrol.ack"})", true, "control.ack"},
        {R"({"seq":-0})", true, ""},
        {R"({"seq":9223372036854775807,"ts":-9223372036854775808})", true, ""},
        // bytes that are not UTF-8 do not make the JSON invalid
        {"{\"type\":\"control.ack\",\"id\":\"\xff\xfe\"}", true, "control.ack"},
        {"{\"type\":\"\xff\"}", true, "\xff"},
        // ... nor in a key, at the top or in a nested record
        {"{\"type\":\"control.ack\",\"a\x9f\xff\":{\"for_id\":\"x\"}}", true, "control.ack"},
        {"{\"type\":\"control.ack\",\"ack\":{\"\xff\":1,\"for_id\":\"x\"}}", true, "control.ack"},
        // escapes of lone surrogates are valid JSON: read as U+FFFD where read
        {R"({"type":"control.ack","id":"\ud800"})", true, "control.ack"},
        {R"({"type":"control.ack","\udce9":1,"payload":["\udc00\ud800"]})", true, "control.ack"},
        {R"({"type":"control.ack","ack":{"reason":"\ud800\ud800x"}})", true, "control.ack"},
        {R"({"type":"control.ack\ud800"})", true, "control.ack\xEF\xBF\xBD"},
        {R"({"type":"\ud83d\ude00"})", true, "\xF0\x9F\x98\x80"},  // a pair stays one
        {R"({"type":"\\ud800"})", true, "\\ud800"},  // an escaped backslash, then text
        // refused
        {R"({"type":"\ud80"})", false, ""},
        {"", false, ""},
        {"not json", false, ""},
        {R"({"type":"control.ack")", false, ""},
        {R"({"type":"control.ack"} x)", false, ""},
        {R"([{"type":"control.ack"}])", false, ""},
        {R"("control.ack")", false, ""},
        {"42", false, ""},
        {R"({"seq":"1"})", false, ""},
        {R"({"type":5})", false, ""},
        {R"({"ts":1.0})", false, ""},
        {R"({"ts":1e3})", false, ""},
        {R"({"ttl":9223372036854775808})", false, ""},
        {R"({"ttl":-9223372036854775809})", false, ""},
        {R"({"durable":"true"})", false, ""},
        {R"({"routing":[]})", false, ""},
        {R"({"routing":{"replayable":1}})", false, ""},
        {R"({"ack":{"status":true}})", false, ""},
        {R"({"replay_meta":{"original_ts":"x"}})", false, ""},
        {R"({"explorer_meta":{"a":1}})", false, ""},
        {R"({"persistent_meta":5})", false, ""},
    };
    for (const auto& c : cases) {
        auto r = decodeEnvelope(c.body);
        EXPECT_EQ(r.ok(), c.ok) << c.body << " -> " << r.error().message();
        // EXPECT_EQ above reports a mismatch but lets the loop go on, so the envelope is only
        // looked into when decoding succeeded.
        if (r.ok() && c.ok) {
            EXPECT_EQ(r->Type, c.type) << c.body;
        }
        if (!r.ok()) {
            EXPECT_TRUE(r.error().is(kEnvelopeDecodeError));
        }
    }
}

TEST(DecodeEnvelope, OnlyTypeLeavesEverythingElseEmpty) {
    auto r = decodeEnvelope(R"({"type":"control.ack"})");
    // ASSERT and not EXPECT, since the lines below dereference the result.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ID, "");
    EXPECT_EQ(r->TS, 0);
    EXPECT_EQ(r->Seq, 0);
    EXPECT_FALSE(r->Routing.has_value());
    EXPECT_FALSE(r->Ack.has_value());
    EXPECT_FALSE(r->ReplayMeta.has_value());
    EXPECT_EQ(r->Payload, "");
}

TEST(DecodeEnvelope, PayloadKeptByteForByte) {
    // The payload stays raw JSON text, inner spacing and escapes included. 1e400 is beyond the
    // range of a double, so it survives only if no number is parsed from it. A null payload gives
    // the text null, a missing one the empty string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"payload": { "a" : [1, 2.50,  "x\"}"] } })", R"({ "a" : [1, 2.50,  "x\"}"] })"},
        {R"({"payload":null})", "null"},
        {R"({"payload":1e400})", "1e400"},
        {R"({"payload":"\u00e9"})", R"("\u00e9")"},
        {R"({"PAYLOAD":[ ]})", "[ ]"},
        {R"({"id":"x"})", ""},
        {R"({"payload": {"\udce9": "a\ud800b", "k": "\\ud800"} })",
         R"({"\udce9": "a\ud800b", "k": "\\ud800"})"},
    };
    for (const auto& [body, want] : cases) {
        auto r = decodeEnvelope(body);
        ASSERT_TRUE(r.ok()) << body << r.error().message();
        EXPECT_EQ(r->Payload, want) << body;
    }
}

TEST(DecodeEnvelope, SubRecords) {
    auto r = decodeEnvelope(
        R"({"routing":{"replayable":false},"ack":{"for_id":"1","status":"ok"},)"
        R"("replay_meta":{"replay_id":"r","original_ts":7},)"
        R"("persistent_meta":{"b":{"x": 1},"a":null},"explorer_meta":{"k":"v","n":null}})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->Routing.has_value());
    ASSERT_TRUE(r->Routing->Replayable.has_value());
    EXPECT_FALSE(*r->Routing->Replayable);
    EXPECT_EQ(r->Ack->ForID, "1");
    EXPECT_EQ(r->ReplayMeta->OriginalTS, 7);
    // Values of persistent_meta stay raw JSON, so null is kept as text; those of explorer_meta are
    // decoded strings, where null becomes empty.
    EXPECT_EQ(r->PersistentMeta.at("b"), R"({"x": 1})");
    EXPECT_EQ(r->PersistentMeta.at("a"), "null");
    EXPECT_EQ(r->ExplorerMeta.at("k"), "v");
    EXPECT_EQ(r->ExplorerMeta.at("n"), "");

    // The same lone surrogate has two fates: decoded, as a key or an explorer_meta string, it
    // becomes U+FFFD (EF BF BD); inside a raw persistent_meta value the escape stays as written.
    auto lone = decodeEnvelope(R"({"persistent_meta":{"\ud800":"\udce9"},)"
                               R"("explorer_meta":{"k":"\udce9"}})");
    ASSERT_TRUE(lone.ok()) << lone.error().message();
    EXPECT_EQ(lone->PersistentMeta.at("\xEF\xBF\xBD"), R"("\udce9")");
    EXPECT_EQ(lone->ExplorerMeta.at("k"), "\xEF\xBF\xBD");

    // An empty routing object is present but says nothing about replayable, which differs from
    // both no routing and an explicit false.
    auto empty = decodeEnvelope(R"({"routing":{}})");
    ASSERT_TRUE(empty.ok());
    ASSERT_TRUE(empty->Routing.has_value());
    EXPECT_FALSE(empty->Routing->Replayable.has_value());
}

TEST(EncodeEnvelope, OrderAndOmission) {
    Envelope e;
    e.Type = "control.ack";
    // Seven fields are written even when empty, and an empty payload becomes null so that the
    // output remains valid JSON.
    EXPECT_EQ(encodeEnvelope(e),
              R"({"id":"","type":"control.ack","version":"","ts":0,"source":"","topic":"",)"
              R"("payload":null})");

    e.Seq = 3;
    e.Durable = true;
    e.TTL = -1;
    // These values are JSON text and go out unquoted, while the explorer_meta values below are
    // plain strings that get quoted and escaped. Both maps come out sorted by key, so z before a
    // here ends as a before z.
    e.PersistentMeta = {{"z", "1"}, {"a", R"({"k":"v"})"}};
    e.Routing = RoutingMeta{};
    e.Payload = R"({ "p" : 1 })";
    e.Ack = AckMeta{"i", "ok", ""};
    e.ExplorerMeta = {{"b", "2"}, {"a", "q\"\n"}};
    e.Replayed = true;
    e.ReplayMeta = news::ReplayMeta{"r", 9};
    EXPECT_EQ(encodeEnvelope(e),
              R"({"id":"","type":"control.ack","version":"","ts":0,"seq":3,"source":"",)"
              R"("topic":"","durable":true,"ttl":-1,"persistent_meta":{"a":{"k":"v"},"z":1},)"
              R"("routing":{},"payload":{ "p" : 1 },"ack":{"for_id":"i","status":"ok"},)"
              R"("explorer_meta":{"a":"q\"\n","b":"2"},"replayed":true,)"
              R"("replay_meta":{"replay_id":"r","original_ts":9}})");

    // A false that was set is written, unlike one never set, which gave the empty routing object
    // above.
    e.Routing->Replayable = false;
    e.Routing->ShardKey = "s";
    EXPECT_NE(encodeEnvelope(e).find(R"("routing":{"shard_key":"s","replayable":false})"),
              std::string::npos);

    // What is written reads back the same.
    auto back = decodeEnvelope(encodeEnvelope(e));
    // Comparing the two encodings covers every field that is written without needing an equality
    // operator on Envelope.
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(encodeEnvelope(*back), encodeEnvelope(e));
}

TEST(ConnectHeaders, Cases) {
    struct Case {
        std::string key, name, cid;
        std::map<std::string, std::vector<std::string>> want;
    };
    // An empty argument leaves out its header, and the protocol version goes out only together
    // with a service name. Nothing is trimmed: the key " k " gives two spaces after Bearer, one
    // from the prefix and one from the key.
    const std::vector<Case> cases = {
        {"k3y",
         "news",
         "",
         {{"Authorization", {"Bearer k3y"}},
          {"X-Service-Name", {"news"}},
          {"X-Protocol-Version", {"1.1"}}}},
        {"", "news", "", {{"X-Service-Name", {"news"}}, {"X-Protocol-Version", {"1.1"}}}},
        {"k3y", "", "", {{"Authorization", {"Bearer k3y"}}}},
        {"", "", "", {}},
        {"", "", "c1", {{"X-Service-Cid", {"c1"}}}},
        {" k ",
         " n ",
         "",
         {{"Authorization", {"Bearer  k "}},
          {"X-Service-Name", {" n "}},
          {"X-Protocol-Version", {"1.1"}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectHeaders(c.key, c.name, c.cid).entries(), c.want) << c.key << "/" << c.name;
    }
    EXPECT_FALSE(APIKeyHeader("").has_value());
    EXPECT_EQ(APIKeyHeader("x")->values("authorization"), std::vector<std::string>{"Bearer x"});
}

TEST(HeaderSet, CanonicalNamesAndReplacement) {
    EXPECT_EQ(canonicalHeaderName("x-service-name"), "X-Service-Name");
    EXPECT_EQ(canonicalHeaderName("AUTHORIZATION"), "Authorization");
    // A space cannot occur in a header name, so this one comes back unchanged instead of being
    // recased.
    EXPECT_EQ(canonicalHeaderName("bad name"), "bad name");
    HeaderSet h;
    // Both spellings have one canonical form, so the second set replaces the first value and does
    // not add another.
    h.set("x-a", "1");
    h.set("X-A", "2");
    EXPECT_EQ(h.size(), 1u);
    EXPECT_EQ(h.values("x-a"), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace news
