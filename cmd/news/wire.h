// The two pieces of the hub protocol that this service shares with the rest
// of the platform: the JSON envelope in which the hub sends its messages, and
// the extra headers of the WebSocket upgrade request that carry the service's
// credential and name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace news {

struct RoutingMeta {
    std::string ShardKey;            // shard_key, left out when empty
    std::optional<bool> Replayable;  // replayable, left out only when absent
};

struct AckMeta {
    std::string ForID;   // for_id
    std::string Status;  // status
    std::string Reason;  // reason, left out when empty
};

struct ReplayMeta {
    std::string ReplayID;         // replay_id
    std::int64_t OriginalTS = 0;  // original_ts
};

// One hub message. Fields in the order in which they are written.
struct Envelope {
    std::string ID;
    std::string Type;
    std::string Version;
    std::int64_t TS = 0;
    std::int64_t Seq = 0;  // left out when 0
    std::string Source;
    std::string Topic;
    bool Durable = false;  // left out when false
    std::int64_t TTL = 0;  // left out when 0
    // Each entry's value is kept as the raw JSON text it arrived as.
    std::map<std::string, std::string> PersistentMeta;  // left out when empty
    std::optional<RoutingMeta> Routing;
    // The raw JSON text of the payload, byte for byte; empty when absent
    // (written as null).
    std::string Payload;
    std::optional<AckMeta> Ack;
    std::map<std::string, std::string> ExplorerMeta;  // left out when empty
    bool Replayed = false;                            // left out when false
    std::optional<news::ReplayMeta> ReplayMeta;
};

// The kind of every envelope decoding error.
extern const ErrorKind kEnvelopeDecodeError;

// Decodes the bytes of one WebSocket data message. Keys match exactly or,
// failing that, without regard to letter case; unknown keys are skipped; a
// null leaves its field empty; a value of the wrong JSON type (an integer
// written with a fraction or an exponent, or outside the signed 64-bit range,
// included) is an error. A top-level null gives an empty envelope.
Result<Envelope> decodeEnvelope(std::string_view body);

// The compact JSON text of an envelope: keys in declaration order, empty
// optional fields left out, map keys in ascending byte order.
std::string encodeEnvelope(const Envelope& e);

// The extra headers of the upgrade request: name (canonical form, e.g.
// "X-Service-Name") to its values. Setting a name replaces its values.
class HeaderSet {
  public:
    void set(std::string_view name, std::string value);
    // The values of a name in any letter case; empty when it is not set.
    const std::vector<std::string>& values(std::string_view name) const;
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const std::map<std::string, std::vector<std::string>>& entries() const { return entries_; }

  private:
    std::map<std::string, std::vector<std::string>> entries_;
};

// "x-service-name" -> "X-Service-Name"; a name holding anything but letters,
// digits and the token punctuation of HTTP is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

// "Authorization: Bearer <key>" for a non-empty key; nothing for an empty one.
std::optional<HeaderSet> APIKeyHeader(std::string_view key);

// The upgrade request's header set: the credential (if any), the name and
// protocol version (both, when the name is not empty) and the connection id
// (when not empty). Always a set, possibly empty.
HeaderSet ConnectHeaders(std::string_view apiKey, std::string_view name, std::string_view cid);

}  // namespace news
