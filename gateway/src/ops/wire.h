#pragma once
// The op-control bus as the gateway reads it: the configuration from the environment with its
// authentication and TLS policy, the subject scheme that binds a message's delivery subject to the agent
// named in its payload, the JSON wire envelope, the hand-over to the publisher, the bridge's health and
// its error type.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/src/ops/publisher.h"
#include "platform/log_limiter.h"
#include "platform/result.h"

namespace vl::gateway::ops {

inline constexpr std::string_view kSubjectPrefix = "velmora.opcontrol";
inline constexpr std::string_view kGlobalSubject = "velmora.opcontrol.global";

/// The bus configuration, read once at start-up.
struct OpControlNatsConfig {
    std::string url;                        // VL_OPCONTROL_NATS_URL as read, not trimmed
    std::optional<std::string> creds_path;  // VL_OPCONTROL_NATS_CREDS: a NATS credentials file
    std::optional<std::string> nkey_seed;   // VL_OPCONTROL_NATS_NKEY: an NKey seed (a secret)
    bool require_tls = false;               // VL_OPCONTROL_NATS_TLS

    /// Nothing when VL_OPCONTROL_NATS_URL is unset, empty or not UTF-8 (silently), and nothing when
    /// VL_OPCONTROL_NATS_REQUIRE_AUTH is on but the bus is not both authenticated and TLS-encrypted (logged
    /// at error level). An insecure bus without REQUIRE_AUTH is accepted with a warning. The URL appears in
    /// log lines only with its user-info and query redacted.
    ///
    /// VL_OPCONTROL_NATS_TLS and VL_OPCONTROL_NATS_REQUIRE_AUTH take the words of every switch of the gateway
    /// (platform::read_switch_word: 1, true, yes, on, enabled, required, or 0, false, no, off, disabled; unset is
    /// off). Any other value, the empty one included, is the error naming the variable, and so is a
    /// VL_OPCONTROL_NATS_CREDS or VL_OPCONTROL_NATS_NKEY that is set but empty or not UTF-8 (a secret that did not
    /// mount): with the URL set, the start-up ends with it.
    static platform::Result<std::optional<OpControlNatsConfig>, std::string> from_env();
};

/// The most of a bus message (or of a text made from one) a log line quotes, in bytes before escaping.
inline constexpr std::size_t kQuotedBytes = 240;

/// A bus message's bytes, or text made from them, fit for a log line: at most kQuotedBytes of it, cut at a
/// character boundary and followed by "… (N bytes)" when cut; well-formed UTF-8 kept as it is, every other byte
/// written as \x and two hex digits (the log itself escapes control characters). Any bus publisher chooses these
/// bytes, so no line carries more of them than this.
std::string quote_for_log(std::string_view text);

/// One bus message body.
struct OpControlWireEnvelope {
    std::string org_id;
    std::string team_id;
    std::string zezuz_id;
    std::string op_id;
    std::int32_t signal = 0;
    bool global = false;

    bool operator==(const OpControlWireEnvelope&) const = default;
};

/// Decodes a body: a JSON object with the six keys (all required, matched exactly, others ignored, none
/// given twice), or a JSON array of the six values in declared order; nothing but white space after it.
/// The error names the field ("missing field `global`", "duplicate field `op_id`") or says what was
/// expected ("... expected struct OpControlWireEnvelope").
platform::Result<OpControlWireEnvelope, std::string> decode_wire_envelope(std::string_view body);

/// Bytes other than ASCII letters, digits and "-" become "_" and two upper-case hex digits, so any text
/// becomes one subject token (empty only for empty input).
std::string sanitize_subject_token(std::string_view text);

/// "velmora.opcontrol.global" for a global envelope, else "velmora.opcontrol.<org or team or
/// default>.<agent or unknown>" with both tokens sanitised.
std::string subject_for(const OpControlWireEnvelope& envelope);

/// True exactly when `subject` equals subject_for(envelope) byte for byte.
bool subject_authorizes_envelope(std::string_view subject, const OpControlWireEnvelope& envelope);

/// Publishes an accepted envelope in-process: signals other than 1, 2 and 3 are dropped with a warning;
/// a global envelope becomes publish_global_halt (ids and op_id are not used); a targeted one, publish. Its lines
/// (the warning, and "op-control signal forwarded") go through `lines`, one a second each: a bus publisher sends
/// as many as it likes.
void forward_to_broadcast(const std::shared_ptr<OpControlPublisher>& publisher, OpControlWireEnvelope envelope,
                          platform::log::LineLimiter& lines = platform::log::limited());

enum class BridgeState : std::uint8_t { Starting = 0, Up = 1, Reconnecting = 2, DeliveryDown = 3 };

/// The bridge's current state, shared between the bridge task (its only writer) and whoever holds a copy.
class OpControlBridgeHealth {
public:
    OpControlBridgeHealth();
    /// Stores the state and sets the gauge vl_op_control_bridge_up to 1 for Up and 0 otherwise.
    void set(BridgeState state) const;
    BridgeState state() const;

private:
    std::shared_ptr<std::atomic<std::uint8_t>> state_;
};

/// The error of one bus session; displays as a fixed prefix followed by the cause.
struct OpControlNatsError {
    enum class Kind : std::uint8_t {
        ConnectFailed = 0,
        PublishFailed = 1,
        SubscribeFailed = 2,
        SerializeFailed = 3,
        StreamSetupFailed = 4,
        ConsumerFailed = 5,
    };
    Kind kind;
    std::string cause;

    std::string to_string() const;
    /// Stream or consumer set-up (or consumption) failed, as opposed to reaching the bus at all.
    bool is_delivery_failure() const { return kind == Kind::StreamSetupFailed || kind == Kind::ConsumerFailed; }
};

}  // namespace vl::gateway::ops
