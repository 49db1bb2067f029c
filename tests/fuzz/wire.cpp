// Fuzz target: the hub envelope decoder, and the round trip through the
// writer: an envelope that decodes, written back and decoded again, has the
// same fields.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire.h"

namespace {

// An absent payload is written as null, which reads back as the four bytes
// "null": the two mean the same.
std::string_view payload(const news::Envelope& e) {
    return e.Payload.empty() ? std::string_view("null") : std::string_view(e.Payload);
}

bool same(const news::Envelope& a, const news::Envelope& b) {
    auto sameRouting = [](const news::RoutingMeta& x, const news::RoutingMeta& y) {
        return x.ShardKey == y.ShardKey && x.Replayable == y.Replayable;
    };
    auto sameAck = [](const news::AckMeta& x, const news::AckMeta& y) {
        return x.ForID == y.ForID && x.Status == y.Status && x.Reason == y.Reason;
    };
    auto sameReplay = [](const news::ReplayMeta& x, const news::ReplayMeta& y) {
        return x.ReplayID == y.ReplayID && x.OriginalTS == y.OriginalTS;
    };
    auto sameOptional = [](const auto& x, const auto& y, auto eq) {
        return x.has_value() == y.has_value() && (!x || eq(*x, *y));
    };
    return a.ID == b.ID && a.Type == b.Type && a.Version == b.Version && a.TS == b.TS &&
           a.Seq == b.Seq && a.Source == b.Source && a.Topic == b.Topic && a.Durable == b.Durable &&
           a.TTL == b.TTL && a.PersistentMeta == b.PersistentMeta &&
           sameOptional(a.Routing, b.Routing, sameRouting) && payload(a) == payload(b) &&
           sameOptional(a.Ack, b.Ack, sameAck) && a.ExplorerMeta == b.ExplorerMeta &&
           a.Replayed == b.Replayed && sameOptional(a.ReplayMeta, b.ReplayMeta, sameReplay);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto first = news::decodeEnvelope(body);
    if (!first) {
        if (first.error().message().empty())
            std::abort();
        return 0;
    }
    const std::string written = news::encodeEnvelope(*first);
    auto second = news::decodeEnvelope(written);
    if (!second) {
        std::fprintf(stderr, "written envelope does not decode: %s\n%s\n",
                     second.error().message().c_str(), written.c_str());
        std::abort();
    }
    if (!same(*first, *second)) {
        std::fprintf(stderr, "round trip changed the envelope:\n%s\n", written.c_str());
        std::abort();
    }
    return 0;
}
