/*
 * Reads the op-control bus settings from the environment, decodes bus message bodies into
 * envelopes, ties each envelope to the one subject allowed to carry it, and hands envelopes to the
 * in-process publisher. from_env reads the URL first, then the two credentials and the two
 * switches, stopping at the first malformed value, and yields no configuration when there is no
 * URL or when an insecure bus is refused. decode_wire_envelope turns a body into an
 * OpControlWireEnvelope, and subject_authorizes_envelope accepts a delivery subject only if it
 * equals subject_for of that envelope. forward_to_broadcast then publishes the signal and quotes
 * the ids in its log line through quote_for_log. OpControlBridgeHealth keeps the bridge state in
 * an atomic shared by every copy.
 */
#include "gateway/src/ops/wire.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "platform/debug_quote.h"
#include "platform/log.h"
#include "platform/log_limiter.h"
#include "platform/metrics.h"
#include "platform/switch_word.h"
#include "platform/utf8.h"

namespace vl::gateway::ops {

using log = platform::log::Module<"vl_gateway::ops::wire">;
using Json = nlohmann::json;

namespace {

/// The variable's value when it is set, non-empty and UTF-8.
std::optional<std::string> text_var(const char* name) {
    // Unset and empty both give none, so the bus stays off without an error.
    const char* raw = std::getenv(name);
    if (raw == nullptr || *raw == '\0') return std::nullopt;
    std::string value(raw);
    // Text that is not UTF-8 is also dropped silently here, unlike in credential_var, which
    // reports it.
    if (!platform::is_valid_utf8(value)) return std::nullopt;
    return value;
}

/// A credential of the bus: unset is none; set, it must name something. An empty value or one that is not UTF-8
/// is most often a secret that did not mount, and read as none it would leave the bus unauthenticated with only
/// the insecure warning, so it is the error naming the variable.
platform::Result<std::optional<std::string>, std::string> credential_var(const char* name) {
    using Out = platform::Result<std::optional<std::string>, std::string>;
    const char* raw = std::getenv(name);
    // Only a variable that is truly unset means "no credential"; an empty value takes the error
    // path below.
    if (raw == nullptr) return Out(std::nullopt);
    std::string value(raw);
    if (value.empty()) {
        return platform::Err(std::string(name) + " is set but empty (a credential that did not mount?): set it to " +
                             "the credential, or unset it");
    }
    if (!platform::is_valid_utf8(value)) return platform::Err(std::string(name) + " is set but not valid UTF-8");
    return Out(std::optional<std::string>(std::move(value)));
}

/// A switch of the bus set-up: unset is off; any value platform::read_switch_word does not know, the empty one
/// included, is the error naming the variable, since a word read as off would leave the bus open without a word
/// said.
platform::Result<bool, std::string> switch_var(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return platform::Result<bool, std::string>(false);
    // read_switch_word decides which words count as on or off; Neither falls out of the switch to
    // the error.
    switch (platform::read_switch_word(raw)) {
        case platform::SwitchWord::On: return platform::Result<bool, std::string>(true);
        case platform::SwitchWord::Off: return platform::Result<bool, std::string>(false);
        case platform::SwitchWord::Neither: break;
    }
    return platform::Err(platform::switch_word_refusal(name, raw));
}

// The index of each name here is the position of its value in the array form, the case taken_field
// switches on, and the slot in decode_wire_envelope's seen array, so reordering this list changes
// the wire format.
constexpr std::array<std::string_view, 6> kFields = {"org_id", "team_id", "zezuz_id", "op_id", "signal", "global"};
constexpr std::string_view kExpectStruct = "struct OpControlWireEnvelope";

std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected);
}

/// Fills field `index` of `out` from `value`; an error text on a wrong type or range.
std::optional<std::string> take_field(std::size_t index, const Json& value, OpControlWireEnvelope& out) {
    const std::string_view name = kFields[index];
    auto wrong = [&](std::string_view expected) {
        return "invalid type for field `" + std::string(name) + "`: " + invalid_type(value, expected);
    };
    switch (index) {
        case 0:
        case 1:
        case 2:
        case 3: {
            if (!value.is_string()) return wrong("a string");
            // The slots are listed in kFields order, so index 0 to 3 picks org_id, team_id,
            // zezuz_id or op_id.
            std::string* slots[] = {&out.org_id, &out.team_id, &out.zezuz_id, &out.op_id};
            *slots[index] = value.get<std::string>();
            return std::nullopt;
        }
        case 4: {
            constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
            constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
            // nlohmann stores a non-negative JSON integer as unsigned, and is_number_integer is
            // also true for it, so this test must come first; for example 5 is accepted here and
            // 3000000000 is refused as above the i32 maximum.
            if (value.is_number_unsigned()) {
                const auto v = value.get<std::uint64_t>();
                if (v > static_cast<std::uint64_t>(kMax)) {
                    return "invalid value for field `signal`: " + std::to_string(v) + ", expected i32";
                }
                out.signal = static_cast<std::int32_t>(v);
                return std::nullopt;
            }
            // Only negative integers reach this branch: -5 is accepted, -2147483649 is refused.
            if (value.is_number_integer()) {
                const auto v = value.get<std::int64_t>();
                if (v < kMin || v > kMax) {
                    return "invalid value for field `signal`: " + std::to_string(v) + ", expected i32";
                }
                out.signal = static_cast<std::int32_t>(v);
                return std::nullopt;
            }
            // Floats such as 1.0, strings, null and the rest fail with the type name.
            return wrong("i32");
        }
        // Callers pass indices below six, so only index 5, global, reaches the default.
        default:
            if (!value.is_boolean()) return wrong("a boolean");
            out.global = value.get<bool>();
            return std::nullopt;
    }
}

}  // namespace

std::string quote_for_log(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t whole = text.size();
    std::string out;
    // The extra 16 bytes leave room for the cut suffix; this is only a capacity hint.
    out.reserve(std::min(whole, kQuotedBytes) + 16);
    std::size_t i = 0;
    while (i < whole) {
        // A length of zero is treated as a byte that starts no well-formed character, and it is
        // escaped below.
        const std::size_t length = platform::utf8_sequence_length(text, i);
        // The budget counts source bytes, so an escaped byte costs 1 and a character costs its
        // full length. A 3-byte character at offset 238 would end past 240, so the loop stops at
        // 238 instead of splitting it; 240 escaped bytes still give 960 output characters.
        if (i + std::max<std::size_t>(length, 1) > kQuotedBytes) break;
        if (length > 0) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[i++]);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    // The suffix appears only when input was left unread, and it gives the full original size.
    if (i < whole) out += "\u2026 (" + std::to_string(whole) + " bytes)";
    return out;
}

platform::Result<std::optional<OpControlNatsConfig>, std::string> OpControlNatsConfig::from_env() {
    using Out = platform::Result<std::optional<OpControlNatsConfig>, std::string>;
    // Without a usable URL nothing else is read, so a malformed credential or switch is not
    // reported when the bus is off.
    auto url = text_var("VL_OPCONTROL_NATS_URL");
    if (!url) return Out(std::nullopt);
    OpControlNatsConfig config;
    config.url = std::move(*url);
    auto creds = credential_var("VL_OPCONTROL_NATS_CREDS");
    // Any credential or switch error ends from_env with that error, naming the variable.
    if (!creds) return platform::Err(std::move(creds).error());
    config.creds_path = std::move(*creds);
    auto nkey = credential_var("VL_OPCONTROL_NATS_NKEY");
    if (!nkey) return platform::Err(std::move(nkey).error());
    config.nkey_seed = std::move(*nkey);
    // Both switches take the words every switch of the gateway takes, and a word they do not know stops the
    // start: read as off, it would leave the fleet kill switch open to anyone on the bus.
    auto require_tls = switch_var("VL_OPCONTROL_NATS_TLS");
    if (!require_tls) return platform::Err(std::move(require_tls).error());
    config.require_tls = *require_tls;
    auto require_auth_read = switch_var("VL_OPCONTROL_NATS_REQUIRE_AUTH");
    if (!require_auth_read) return platform::Err(std::move(require_auth_read).error());
    const bool require_auth = *require_auth_read;

    // Both TLS and at least one credential are needed: credentials with TLS off, or TLS with no
    // credential, both count as insecure.
    const bool secure = config.require_tls && (config.creds_path || config.nkey_seed);
    if (!secure) {
        // Only the redacted URL goes into either log line below.
        const std::string shown = core::redact_url(config.url);
        if (require_auth) {
            log::error(
                "refusing to activate op-control NATS bus: VL_OPCONTROL_NATS_REQUIRE_AUTH is set but the bus is not "
                "authenticated AND TLS-encrypted. Set VL_OPCONTROL_NATS_CREDS (or VL_OPCONTROL_NATS_NKEY) AND "
                "VL_OPCONTROL_NATS_TLS, or unset VL_OPCONTROL_NATS_REQUIRE_AUTH to run insecure (dev only). The "
                "cross-process op-control kill switch is DISABLED until this is resolved (VLMOR-3991).",
                {{"url", shown}});
            // The refusal gives no configuration rather than an error, and the error line explains
            // why.
            return Out(std::nullopt);
        }
        log::warn(
            "op-control NATS bus is UNAUTHENTICATED and/or PLAINTEXT — this is a fleet kill switch: anyone able to "
            "reach the bus can Terminate/Pause runtimes fleet-wide. Set VL_OPCONTROL_NATS_CREDS (or "
            "VL_OPCONTROL_NATS_NKEY) AND VL_OPCONTROL_NATS_TLS in production, or set "
            "VL_OPCONTROL_NATS_REQUIRE_AUTH=1 to refuse an insecure bus (VLMOR-3889/VLMOR-3991).",
            {{"url", shown}});
    }
    return Out(std::move(config));
}

platform::Result<OpControlWireEnvelope, std::string> decode_wire_envelope(std::string_view body) {
    // Keys of the top-level object (depth 1) are checked for repeats while parsing: the document
    // model would silently keep the last one.
    std::array<bool, kFields.size()> seen{};
    std::optional<std::string> duplicate;
    const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        // Only keys of the outermost object are counted, and only the six known names; nested
        // objects and unknown keys may repeat freely. Only the first repeat is recorded.
        if (event == Json::parse_event_t::key && depth == 1 && !duplicate) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (std::size_t i = 0; i < kFields.size(); ++i) {
                if (key != kFields[i]) continue;
                if (seen[i]) duplicate = "duplicate field `" + key + "`";
                seen[i] = true;
            }
        }
        // Returning true keeps every parsed value in the document.
        return true;
    };
    Json doc;
    try {
        // parse throws on malformed JSON and on anything other than white space after the value.
        doc = Json::parse(body.begin(), body.end(), watch);
    } catch (const Json::exception& e) {
        return platform::Err(std::string(e.what()));
    }
    // The repeat is reported only after a successful parse, so a syntax error takes precedence.
    if (duplicate) return platform::Err(std::move(*duplicate));

    OpControlWireEnvelope out;
    // In the array form the values are taken by position and must number exactly six.
    if (doc.is_array()) {
        if (doc.size() != kFields.size()) {
            return platform::Err("invalid length " + std::to_string(doc.size()) + ", expected " +
                                 std::string(kExpectStruct) + " with 6 elements");
        }
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            // The first field that fails stops decoding with its error.
            if (auto err = take_field(i, doc[i], out)) return platform::Err(std::move(*err));
        }
        return out;
    }
    // A scalar top-level value fails with its type name, for example "invalid type: number,
    // expected struct OpControlWireEnvelope".
    if (!doc.is_object()) return platform::Err(invalid_type(doc, kExpectStruct));
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        auto it = doc.find(kFields[i]);
        // Fields are checked in kFields order, each for presence and then type, so a wrong-typed
        // org_id is reported before a missing global.
        if (it == doc.end()) return platform::Err("missing field `" + std::string(kFields[i]) + "`");
        if (auto err = take_field(i, *it, out)) return platform::Err(std::move(*err));
    }
    return out;
}

std::string sanitize_subject_token(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Because "_" itself is escaped (as _5F), the mapping is one-to-one, and "." or other
        // subject punctuation never survives: "a.b" becomes "a_2Eb".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            out.push_back(ch);
        } else {
            out.push_back('_');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string subject_for(const OpControlWireEnvelope& envelope) {
    // A global envelope always maps to the one global subject, whatever its ids hold.
    if (envelope.global) return std::string(kGlobalSubject);
    // The org is preferred over the team: org "" and team "t1" with zezuz_id "" give the prefix
    // followed by ".t1.unknown".
    std::string first = !envelope.org_id.empty()    ? sanitize_subject_token(envelope.org_id)
                        : !envelope.team_id.empty() ? sanitize_subject_token(envelope.team_id)
                                                    : std::string("default");
    std::string second = envelope.zezuz_id.empty() ? std::string("unknown") : sanitize_subject_token(envelope.zezuz_id);
    std::string subject(kSubjectPrefix);
    subject += '.';
    subject += first;
    subject += '.';
    subject += second;
    return subject;
}

bool subject_authorizes_envelope(std::string_view subject, const OpControlWireEnvelope& envelope) {
    // The envelope's own ids fix the only subject that may carry it, so a body naming another
    // target than its subject is refused.
    return subject == subject_for(envelope);
}

void forward_to_broadcast(const std::shared_ptr<OpControlPublisher>& publisher, OpControlWireEnvelope envelope,
                          platform::log::LineLimiter& lines) {
    // Only signals 1, 2 and 3 are forwarded; 0, negatives and 4 or more are dropped.
    if (envelope.signal < 1 || envelope.signal > 3) {
        // Any bus publisher can send these, as fast as it likes: one line a second, with the count held back.
        constexpr std::string_view kUnknown = "op-control bridge: dropping unspecified/unknown signal";
        lines.warn(log::target, kUnknown, kUnknown, {{"signal", envelope.signal}});
        return;
    }
    // Either publish call returns the sequence number that is logged below.
    const std::uint64_t seq = envelope.global
                                  ? publisher->publish_global_halt(envelope.signal)
                                  : publisher->publish(OpTarget{envelope.org_id, envelope.team_id, envelope.zezuz_id},
                                                       envelope.op_id, envelope.signal);
    // Operator signals are rare and each matters: one line per signal (a flood of them is rate-limited).
    lines.info(log::target, "op-control signal forwarded", "op-control signal forwarded",
                                  {{"seq", seq},
                                   {"signal", envelope.signal},
                                   {"global", envelope.global},
                                   {"org_id", envelope.global ? std::string() : quote_for_log(envelope.org_id)},
                                   {"team_id", envelope.global ? std::string() : quote_for_log(envelope.team_id)},
                                   {"zezuz_id", envelope.global ? std::string() : quote_for_log(envelope.zezuz_id)},
                                   {"op_id", envelope.global ? std::string("*") : quote_for_log(envelope.op_id)}});
}

OpControlBridgeHealth::OpControlBridgeHealth()
    : state_(std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(BridgeState::Starting))) {}

void OpControlBridgeHealth::set(BridgeState state) const {
    // The gauge is looked up once, on the first call, and kept in a function-local static.
    static auto& up = platform::metrics::gauge("vl_op_control_bridge_up");
    // Relaxed order is enough because only this single value is shared and no other data is
    // published with it.
    state_->store(static_cast<std::uint8_t>(state), std::memory_order_relaxed);
    up.set(state == BridgeState::Up ? 1.0 : 0.0);
}

BridgeState OpControlBridgeHealth::state() const {
    return static_cast<BridgeState>(state_->load(std::memory_order_relaxed));
}

std::string OpControlNatsError::to_string() const {
    std::string_view prefix;
    switch (kind) {
        case Kind::ConnectFailed: prefix = "op-control NATS connect failed: "; break;
        case Kind::PublishFailed: prefix = "op-control NATS publish failed: "; break;
        case Kind::SubscribeFailed: prefix = "op-control NATS subscribe failed: "; break;
        case Kind::SerializeFailed: prefix = "op-control envelope serialization failed: "; break;
        case Kind::StreamSetupFailed: prefix = "op-control JetStream stream setup failed: "; break;
        case Kind::ConsumerFailed: prefix = "op-control JetStream consumer failed: "; break;
    }
    // An unlisted kind value leaves the prefix empty, so only the cause is shown.
    return std::string(prefix) + cause;
}

}  // namespace vl::gateway::ops
