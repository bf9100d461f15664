#include "gateway/src/ops/bridge.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nats/nats.h>

#include "core/config.h"
#include "gateway/src/ops/nkey.h"
#include "platform/log.h"
#include "platform/log_limiter.h"
#include "platform/metrics.h"
#include "platform/runtime.h"
#include "platform/time_format.h"
#include "platform/timer.h"
#include "platform/utf8.h"

namespace vl::gateway::ops {

using log = platform::log::Module<"vl_gateway::ops::bridge">;
namespace metrics = platform::metrics;

namespace {

// Read as the program is loaded, before main: the closest this process has to the time it was started.
const std::chrono::system_clock::time_point kProcessStarted = std::chrono::system_clock::now();

using Kind = OpControlNatsError::Kind;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDeliveryDown =
    "op-control JetStream bridge cannot establish its stream/consumer — OP-CONTROL DELIVERY IS DOWN: operator halts "
    "may be ACKed (200) yet never reach any runtime. The VL_OPCONTROL stream likely exists with an INCOMPATIBLE "
    "immutable config (storage/retention/subjects) or JetStream is disabled. Reconcile the stream (delete/recreate, "
    "or align its config) to restore the kill switch.";

/// How often a waiting session looks at the stop token.
constexpr int kPollMillis = 100;
constexpr jsErrCode kStreamNameInUse = static_cast<jsErrCode>(10058);
constexpr jsErrCode kStreamNotFound = static_cast<jsErrCode>(10059);
constexpr jsErrCode kConsumerNotFound = static_cast<jsErrCode>(10014);
constexpr jsErrCode kNoMessageFound = static_cast<jsErrCode>(10037);

SessionResult fail(Kind kind, std::string cause) { return OpControlNatsError{kind, std::move(cause)}; }

/// Owners of the client's objects, so every exit path of a session releases them.
struct OptionsFree {
    void operator()(natsOptions* p) const { natsOptions_Destroy(p); }
};
struct JsFree {
    void operator()(jsCtx* p) const { jsCtx_Destroy(p); }
};
struct StreamInfoFree {
    void operator()(jsStreamInfo* p) const { jsStreamInfo_Destroy(p); }
};
struct ConsumerInfoFree {
    void operator()(jsConsumerInfo* p) const { jsConsumerInfo_Destroy(p); }
};
struct SubFree {
    void operator()(natsSubscription* p) const { natsSubscription_Destroy(p); }
};
struct MsgFree {
    void operator()(natsMsg* p) const { natsMsg_Destroy(p); }
};
struct InboxFree {
    void operator()(natsInbox* p) const { natsInbox_Destroy(p); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgFree>;

/// The session's connection, reachable from the stop callback: closing it from there wakes any client
/// call the session thread is blocked in. Only the session thread destroys it.
struct ConnectionSlot {
    std::mutex mutex;
    natsConnection* nc = nullptr;
    bool stopped = false;

    void close() {
        std::lock_guard lock(mutex);
        stopped = true;
        if (nc) natsConnection_Close(nc);
    }
};

class ConnectionGuard {
public:
    ConnectionGuard(ConnectionSlot& slot, natsConnection* nc) : slot_(slot), nc_(nc) {
        std::lock_guard lock(slot_.mutex);
        slot_.nc = nc_;
        if (slot_.stopped) natsConnection_Close(nc_);
    }
    ~ConnectionGuard() {
        {
            std::lock_guard lock(slot_.mutex);
            slot_.nc = nullptr;
        }
        natsConnection_Destroy(nc_);
    }
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

private:
    ConnectionSlot& slot_;
    natsConnection* nc_;
};

/// The client's description of a failure. The URL may carry user-info or a query; every occurrence of
/// it is shown redacted.
class ErrorText {
public:
    explicit ErrorText(const std::string& url) : url_(url), shown_(core::redact_url(url)) {}

    std::string operator()(natsStatus status) const {
        natsStatus last_status = NATS_OK;
        const char* last = nats_GetLastError(&last_status);
        std::string text =
            (last != nullptr && *last != '\0') ? std::string(last) : std::string(natsStatus_GetText(status));
        // The client prefixes its texts with its own source location, "(conn.c:2088): ".
        if (text.starts_with("(")) {
            if (const auto end = text.find("): "); end != std::string::npos && end < 32) text.erase(0, end + 3);
        }
        return scrub(std::move(text));
    }
    std::string scrub(std::string text) const {
        if (url_.empty()) return text;
        for (auto pos = text.find(url_); pos != std::string::npos; pos = text.find(url_, pos + shown_.size())) {
            text.replace(pos, url_.size(), shown_);
        }
        return text;
    }

private:
    const std::string& url_;
    std::string shown_;
};

// Authentication callbacks of the client: they sign the server's nonce with the seed held in memory.
natsStatus sign_nonce(char** error_text, unsigned char** signature, int* signature_length, const char* nonce,
                      void* closure) {
    const auto* signer = static_cast<const NKeySigner*>(closure);
    const auto sig = signer->sign(nonce == nullptr ? std::string_view{} : std::string_view(nonce));
    if (sig.empty()) {
        *error_text = strdup("signing the server nonce failed");
        return NATS_ERR;
    }
    auto* out = static_cast<unsigned char*>(std::malloc(sig.size()));
    if (out == nullptr) return NATS_NO_MEMORY;
    std::memcpy(out, sig.data(), sig.size());
    *signature = out;
    *signature_length = static_cast<int>(sig.size());
    return NATS_OK;
}

natsStatus user_jwt(char** jwt, char** /*error_text*/, void* closure) {
    const auto* creds = static_cast<const NatsCredentials*>(closure);
    *jwt = strdup(creds->jwt.c_str());
    return *jwt == nullptr ? NATS_NO_MEMORY : NATS_OK;
}

/// The stream as a session finds it.
struct StreamState {
    std::int64_t created = 0;   ///< tells this stream from one deleted and created again under the same name
    std::uint64_t last_seq = 0;  ///< the sequence of the last message it stored; 0 for none
};

/// Makes sure the stream exists with this configuration: created when missing, updated when it differs.
/// An update the server refuses (a storage change, for one) is an error.
platform::Result<StreamState, OpControlNatsError> ensure_stream(jsCtx* js, const ErrorText& error_text) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const std::string name(kStreamName);
    const std::string subject(kStreamSubject);
    const char* subjects[] = {subject.c_str()};
    cfg.Name = name.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Retention = js_LimitsPolicy;
    cfg.Storage = js_FileStorage;
    cfg.Discard = js_DiscardOld;
    cfg.MaxAge = std::chrono::nanoseconds(kStreamMaxAge).count();
    // No limits of the system's own; the server reads 0 as "none" and picks its default replica count.
    cfg.MaxMsgs = 0;
    cfg.MaxBytes = 0;
    cfg.MaxMsgsPerSubject = 0;
    cfg.MaxConsumers = 0;
    cfg.Replicas = 0;

    jsStreamInfo* raw = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_AddStream(&raw, js, &cfg, nullptr, &jerr);
    std::unique_ptr<jsStreamInfo, StreamInfoFree> info(raw);
    if (s != NATS_OK && jerr == kStreamNameInUse) {
        raw = nullptr;
        jerr = static_cast<jsErrCode>(0);
        s = js_UpdateStream(&raw, js, &cfg, nullptr, &jerr);
        info.reset(raw);
    }
    if (s != NATS_OK) return OpControlNatsError{Kind::StreamSetupFailed, error_text(s)};
    raw = nullptr;
    s = js_GetStreamInfo(&raw, js, name.c_str(), nullptr, &jerr);
    info.reset(raw);
    if (s != NATS_OK) return OpControlNatsError{Kind::StreamSetupFailed, error_text(s)};
    return StreamState{info->Created, info->State.LastSeq};
}

/// True when the stream a session read is gone: no longer on the server, or another one made under its name.
bool stream_deleted(jsCtx* js, std::int64_t created) {
    jsStreamInfo* raw = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetStreamInfo(&raw, js, std::string(kStreamName).c_str(), nullptr, &jerr);
    std::unique_ptr<jsStreamInfo, StreamInfoFree> info(raw);
    if (s == NATS_OK) return info->Created != created;
    return s == NATS_NOT_FOUND || jerr == kStreamNotFound;
}

/// True when the server no longer has the session's consumer, while the stream is still there.
bool consumer_deleted(jsCtx* js, const char* consumer) {
    jsConsumerInfo* raw = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetConsumerInfo(&raw, js, std::string(kStreamName).c_str(), consumer, nullptr, &jerr);
    std::unique_ptr<jsConsumerInfo, ConsumerInfoFree> info(raw);
    return s != NATS_OK && (s == NATS_NOT_FOUND || jerr == kConsumerNotFound);
}

/// What the stream holds at the sequence of the last message handled.
enum class AtHandled {
    Same,     ///< the message handled: stored at the time it was
    Other,    ///< another message, stored at another time
    Removed,  ///< none (purged, aged out, deleted), below the stream's end
    Beyond,   ///< none: the stream now ends before it
    Unknown,  ///< the look-up failed
};

AtHandled look_up_handled(jsCtx* js, const BridgeProgress& progress, std::uint64_t stream_last_seq) {
    if (stream_last_seq < progress.last_seq) return AtHandled::Beyond;
    natsMsg* raw = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetMsg(&raw, js, std::string(kStreamName).c_str(), progress.last_seq, nullptr, &jerr);
    MsgPtr msg(raw);
    if (s != NATS_OK) return s == NATS_NOT_FOUND || jerr == kNoMessageFound ? AtHandled::Removed : AtHandled::Unknown;
    return natsMsg_GetTime(msg.get()) == progress.last_stored ? AtHandled::Same : AtHandled::Other;
}

/// A plain acknowledgement: an empty message to the reply subject, done once the client has it.
void acknowledge(natsConnection* nc, natsMsg* msg, const ErrorText& error_text) {
    const char* reply = natsMsg_GetReply(msg);
    if (reply == nullptr || *reply == '\0') {
        log::warn("op-control bridge: failed to ack message", {{"err", "message has no reply subject"}});
        return;
    }
    if (natsStatus s = natsConnection_Publish(nc, reply, nullptr, 0); s != NATS_OK) {
        log::warn("op-control bridge: failed to ack message", {{"err", error_text(s)}});
    }
}

/// Where a delivered message sits in the stream, from the metadata in its reply subject.
struct StreamPlace {
    std::uint64_t seq = 0;
    std::int64_t stored = 0;  ///< nanoseconds since 1970
};

std::optional<StreamPlace> stream_place_of(natsMsg* msg) {
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) != NATS_OK || meta == nullptr) return std::nullopt;
    const StreamPlace place{meta->Sequence.Stream, meta->Timestamp};
    jsMsgMetaData_Destroy(meta);
    return place;
}

/// Decodes, checks and forwards one delivered message, then acknowledges it whatever the outcome. A
/// message at or before the last one handled (a redelivery) is acknowledged and nothing more.
void handle_message(natsConnection* nc, natsMsg* msg, const std::shared_ptr<OpControlPublisher>& publisher,
                    const ErrorText& error_text, BridgeProgress& progress, platform::log::LineLimiter& lines) {
    static auto& forwarded = metrics::counter("vl_op_control_bridge_forwarded_total");
    static auto& rejected = metrics::counter("vl_op_control_bridge_rejected_total");

    const std::optional<StreamPlace> place = stream_place_of(msg);
    if (place && place->seq <= progress.last_seq) {
        log::debug("op-control bridge: skipping a message already handled", {{"stream_seq", place->seq}});
        acknowledge(nc, msg, error_text);
        return;
    }
    if (place) {
        progress.last_seq = place->seq;
        progress.last_stored = place->stored;
    }

    // Any bus publisher can send what is not a signal, as fast as it likes: the lines about such messages are
    // rate-limited (one a second each, with the count held back), and quote a bounded part of what was sent.
    constexpr std::string_view kUndecodable = "op-control bridge: dropping undecodable message";
    constexpr std::string_view kForged =
        "op-control bridge: dropping envelope whose payload target does not match its delivery subject (possible "
        "forgery)";
    const char* data = natsMsg_GetData(msg);
    const std::string_view body(data == nullptr ? "" : data, static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    auto decoded = decode_wire_envelope(body);
    if (!decoded) {
        lines.warn(log::target, kUndecodable, kUndecodable, {{"err", quote_for_log(decoded.error())}});
    } else {
        const char* subject_raw = natsMsg_GetSubject(msg);
        const std::string_view subject(subject_raw == nullptr ? "" : subject_raw);
        OpControlWireEnvelope& envelope = *decoded;
        if (subject_authorizes_envelope(subject, envelope)) {
            forwarded.increment();
            forward_to_broadcast(publisher, std::move(envelope), lines);
        } else {
            rejected.increment();
            lines.warn(log::target, kForged, kForged,
                       {{"subject", quote_for_log(subject)},
                        {"expected_subject", quote_for_log(subject_for(envelope))},
                        {"global", envelope.global}});
        }
    }

    acknowledge(nc, msg, error_text);
}

/// A message the stream delivers carries the subject its acknowledgement goes to; the server's own notices on
/// the pull (idle heartbeat, expired pull, shutdown...) carry none. Only the reply subject tells them apart: any
/// publisher may set the headers a notice has.
bool from_stream(natsMsg* msg) {
    const char* reply = natsMsg_GetReply(msg);
    return reply != nullptr && *reply != '\0';
}

/// The status line of one of the server's notices, or nothing when the message has none.
std::optional<std::pair<std::string, std::string>> status_of(natsMsg* msg) {
    const char* status = nullptr;
    if (natsMsgHeader_Get(msg, "Status", &status) != NATS_OK || status == nullptr) return std::nullopt;
    const char* description = nullptr;
    natsMsgHeader_Get(msg, "Description", &description);
    return std::make_pair(std::string(status), std::string(description == nullptr ? "" : description));
}

}  // namespace

std::chrono::system_clock::time_point process_started_at() { return kProcessStarted; }

namespace {

SessionResult run_session(const OpControlNatsConfig& config, const std::shared_ptr<OpControlPublisher>& publisher,
                          const OpControlBridgeHealth& health, const platform::CancellationToken& stop,
                          BridgeProgress& progress, std::chrono::system_clock::time_point forward_from,
                          platform::log::LineLimiter& lines, SessionEnd& end) {
    const ErrorText error_text(config.url);

    // 1. Options: the credentials file wins over a bare NKey seed; TLS when required.
    natsOptions* raw_opts = nullptr;
    if (natsStatus s = natsOptions_Create(&raw_opts); s != NATS_OK) return fail(Kind::ConnectFailed, error_text(s));
    std::unique_ptr<natsOptions, OptionsFree> opts(raw_opts);
    std::optional<NatsCredentials> creds;
    std::optional<NKeySigner> nkey;
    natsStatus s = NATS_OK;
    if (config.creds_path) {
        auto loaded = load_credentials_file(*config.creds_path);
        if (!loaded) {
            return fail(Kind::ConnectFailed,
                        "loading NATS credentials file " + *config.creds_path + ": " + loaded.error());
        }
        creds.emplace(std::move(loaded).value());
        s = natsOptions_SetUserCredentialsCallbacks(opts.get(), user_jwt, &*creds, sign_nonce, &creds->signer);
    } else if (config.nkey_seed) {
        auto signer = NKeySigner::from_seed(*config.nkey_seed);
        if (!signer) return fail(Kind::ConnectFailed, "loading NKey seed: " + signer.error());
        nkey.emplace(std::move(signer).value());
        s = natsOptions_SetNKey(opts.get(), nkey->public_key().c_str(), sign_nonce, &*nkey);
    }
    if (s == NATS_OK && config.require_tls) s = natsOptions_SetSecure(opts.get(), true);
    if (s == NATS_OK) s = natsOptions_SetURL(opts.get(), config.url.c_str());
    // A dropped connection ends the session; the bridge's own back-off loop reconnects and replays.
    if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts.get(), false);
    if (s != NATS_OK) return fail(Kind::ConnectFailed, error_text(s));

    // 2. Connect. The stop callback closes the connection to cut any blocked client call short.
    natsConnection* nc = nullptr;
    if (s = natsConnection_Connect(&nc, opts.get()); s != NATS_OK) return fail(Kind::ConnectFailed, error_text(s));
    // Shared with the stop callback, which may still be running on another thread as the session ends.
    auto slot = std::make_shared<ConnectionSlot>();
    ConnectionGuard connection(*slot, nc);
    const std::uint64_t stop_id = stop.on_cancel([slot] { slot->close(); });
    struct StopRegistration {
        const platform::CancellationToken& token;
        std::uint64_t id;
        ~StopRegistration() { token.remove_on_cancel(id); }
    } registration{stop, stop_id};

    // A set-up step that fails because the connection itself went away (the server stopping, say) is a
    // connection failure, not a stream or consumer problem: it must not raise the delivery-down alarm.
    auto set_up_failed = [&](Kind kind, std::string cause) -> SessionResult {
        return fail(natsConnection_IsClosed(nc) ? Kind::ConnectFailed : kind, std::move(cause));
    };

    // 3. JetStream context with the standard prefix and no domain.
    jsCtx* raw_js = nullptr;
    if (s = natsConnection_JetStream(&raw_js, nc, nullptr); s != NATS_OK) {
        return set_up_failed(Kind::StreamSetupFailed, error_text(s));
    }
    std::unique_ptr<jsCtx, JsFree> js(raw_js);

    // 4. The stream.
    auto ensured = ensure_stream(js.get(), error_text);
    if (!ensured) return set_up_failed(ensured.error().kind, ensured.error().cause);
    const StreamState stream_state = *ensured;
    const std::int64_t created = stream_state.created;

    // 5. A fresh ephemeral pull consumer: right after the last message handled on this stream, else from the
    //    time the process started.
    const std::string stream(kStreamName);
    const std::string filter(kStreamSubject);
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.FilterSubject = filter.c_str();
    if (progress.stream_created != created) progress = BridgeProgress{created, 0, 0};
    // Where to start: by sequence while the sequence still means what it did, else at the first message stored after
    // the one handled, else at the first stored since the process started. Nothing of `progress` changes until the
    // consumer exists: a session that fails before (a server going away) leaves the question to the next one.
    bool by_sequence = progress.last_seq > 0;
    bool went_back = false;
    if (by_sequence) {
        switch (look_up_handled(js.get(), progress, stream_state.last_seq)) {
            case AtHandled::Same:
            case AtHandled::Removed: break;  // the sequence goes on from the message handled
            case AtHandled::Other:
            case AtHandled::Beyond:
                // The same stream went back (a server that lost the tail it had not written yet, a stream restored
                // from a backup): its new messages take sequences handled already, so they are found by the time
                // they were stored, after the message handled.
                by_sequence = false;
                went_back = true;
                break;
            case AtHandled::Unknown:
                // Not known whether the sequence still means what it did: the time the message handled was stored
                // finds what came after it either way.
                by_sequence = false;
                break;
        }
    }
    const auto start_time =
        std::max<std::int64_t>(progress.last_stored + 1, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                             forward_from.time_since_epoch())
                                                             .count());
    if (by_sequence) {
        cc.DeliverPolicy = js_DeliverByStartSequence;
        cc.OptStartSeq = progress.last_seq + 1;
    } else {
        cc.DeliverPolicy = js_DeliverByStartTime;
        cc.OptStartTime = start_time;
    }
    cc.AckPolicy = js_AckExplicit;
    cc.ReplayPolicy = js_ReplayInstant;
    jsConsumerInfo* raw_ci = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (s = js_AddConsumer(&raw_ci, js.get(), stream.c_str(), &cc, nullptr, &jerr); s != NATS_OK) {
        return set_up_failed(Kind::ConsumerFailed, error_text(s));
    }
    std::unique_ptr<jsConsumerInfo, ConsumerInfoFree> ci(raw_ci);
    if (ci->Name == nullptr) return fail(Kind::ConsumerFailed, "the server named no consumer");
    if (went_back) {
        log::warn(
            "op-control stream went back below the last message handled — reading on from the messages stored after it",
            {{"stream", kStreamName}, {"handled_seq", progress.last_seq}, {"stream_last_seq", stream_state.last_seq}});
    }
    // Read by time, the sequences the consumer delivers are known again only from its first message on.
    if (!by_sequence) progress.last_seq = 0;

    // 6. The message stream: pull requests answered on a private inbox. The request is sent by hand
    //    because the client's own fetch refuses a heartbeat of half the expiry.
    natsInbox* raw_inbox = nullptr;
    if (s = natsInbox_Create(&raw_inbox); s != NATS_OK) return fail(Kind::ConsumerFailed, error_text(s));
    std::unique_ptr<natsInbox, InboxFree> inbox(raw_inbox);
    natsSubscription* raw_sub = nullptr;
    if (s = natsConnection_SubscribeSync(&raw_sub, nc, inbox.get()); s != NATS_OK) {
        return set_up_failed(Kind::ConsumerFailed, error_text(s));
    }
    std::unique_ptr<natsSubscription, SubFree> sub(raw_sub);
    natsSubscription_SetPendingLimits(sub.get(), -1, -1);
    const std::string next_subject = "$JS.API.CONSUMER.MSG.NEXT." + stream + "." + ci->Name;
    const std::string pull_body =
        "{\"batch\":" + std::to_string(kPullBatch) +
        ",\"expires\":" + std::to_string(std::chrono::nanoseconds(kPullExpiry).count()) +
        ",\"idle_heartbeat\":" + std::to_string(std::chrono::nanoseconds(kPullHeartbeat).count()) + "}";
    int received = 0;
    Clock::time_point pulled_at;
    auto pull = [&]() -> natsStatus {
        received = 0;
        pulled_at = Clock::now();
        return natsConnection_PublishRequest(nc, next_subject.c_str(), inbox.get(), pull_body.data(),
                                             static_cast<int>(pull_body.size()));
    };
    if (s = pull(); s != NATS_OK) return set_up_failed(Kind::ConsumerFailed, error_text(s));

    // 7. Subscribed.
    health.set(BridgeState::Up);
    end.was_up = true;
    if (by_sequence) {
        log::info("op-control JetStream bridge subscribed",
                  {{"stream", kStreamName}, {"subject", kStreamSubject}, {"resume_after_seq", progress.last_seq}});
    } else {
        const std::chrono::system_clock::time_point since{
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(start_time))};
        log::info("op-control JetStream bridge subscribed", {{"stream", kStreamName},
                                                             {"subject", kStreamSubject},
                                                             {"since", platform::format_rfc3339(since, 9)}});
    }

    // 8. Consume, one message at a time.
    // Whether the consumer is gone because it was deleted, alone or with the stream: the next session makes it again.
    const auto note_deletion = [&] {
        end.stream_deleted = stream_deleted(js.get(), created);
        end.consumer_deleted = !end.stream_deleted && consumer_deleted(js.get(), ci->Name);
    };
    Clock::time_point last_seen = Clock::now();
    const auto heartbeat_deadline = 2 * kPullHeartbeat;
    const auto repull_after = kPullExpiry + std::chrono::seconds(1);
    for (;;) {
        if (stop.is_cancelled()) return {};
        natsMsg* raw_msg = nullptr;
        s = natsSubscription_NextMsg(&raw_msg, sub.get(), kPollMillis);
        MsgPtr msg(raw_msg);
        const auto now = Clock::now();
        if (s == NATS_TIMEOUT) {
            if (now - last_seen > heartbeat_deadline) {
                // A pull that reached the server after its consumer was deleted is never answered.
                note_deletion();
                return fail(Kind::ConsumerFailed, "missed idle heartbeats from the server");
            }
            // An expired pull normally says so; should that notice be lost, pull again all the same.
            if (now - pulled_at > repull_after) {
                if (s = pull(); s != NATS_OK) return fail(Kind::ConsumerFailed, error_text(s));
            }
            continue;
        }
        if (s == NATS_CONNECTION_CLOSED || s == NATS_INVALID_SUBSCRIPTION) {
            // The connection is gone (the server went away, or shutdown closed it): the stream ends.
            return {};
        }
        if (s != NATS_OK) return fail(Kind::ConsumerFailed, error_text(s));
        last_seen = now;

        std::optional<std::pair<std::string, std::string>> status;
        if (!from_stream(msg.get())) status = status_of(msg.get());
        if (status) {
            const auto& [code, description] = *status;
            if (code == "100") continue;  // idle heartbeat
            if (code == "404" || code == "408") {
                // The pull is over (nothing left, or it expired): ask again.
                if (s = pull(); s != NATS_OK) return fail(Kind::ConsumerFailed, error_text(s));
                continue;
            }
            // The server announces its own shutdown to waiting pulls: the stream ends as with a closed
            // connection, and the next session reconnects.
            if (code == "409" && description == "Server Shutdown") return {};
            // The server ended the consumer. When it was deleted, alone or with the stream, the next session makes
            // it again.
            note_deletion();
            return fail(Kind::ConsumerFailed, quote_for_log(description.empty() ? code : code + " " + description));
        }
        handle_message(nc, msg.get(), publisher, error_text, progress, lines);
        if (++received >= kPullBatch) {
            if (s = pull(); s != NATS_OK) return fail(Kind::ConsumerFailed, error_text(s));
        }
    }
}

}  // namespace

SessionEnd bridge_session(const OpControlNatsConfig& config, const std::shared_ptr<OpControlPublisher>& publisher,
                          const OpControlBridgeHealth& health, const platform::CancellationToken& stop,
                          BridgeProgress& progress, std::chrono::system_clock::time_point forward_from,
                          platform::log::LineLimiter& lines) {
    SessionEnd end;
    end.result = run_session(config, publisher, health, stop, progress, forward_from, lines, end);
    return end;
}

asio::awaitable<void> run_bridge(OpControlNatsConfig config, std::shared_ptr<OpControlPublisher> publisher,
                                 OpControlBridgeHealth health, BridgeOptions options) {
    static auto& reconnects = metrics::counter("vl_op_control_bridge_reconnects_total");
    // The bridge's own thread: every blocking client call of a session runs there.
    auto thread = std::make_shared<asio::thread_pool>(1);
    std::uint64_t backoff = 1;
    // Read and advanced only by the sessions, one after another on the bridge's thread.
    BridgeProgress progress;
    // The lines the bus's messages cause, one a second per kind: the task's own, so that its lines are held back
    // by what it logged itself.
    platform::log::LineLimiter lines({.max_keys = 16, .interval = std::chrono::seconds(1)});
    for (;;) {
        if (options.stop.is_cancelled()) break;
        auto session = [&config, &publisher, &health, &options, &progress, &lines] {
            return bridge_session(config, publisher, health, options.stop, progress, options.forward_from, lines);
        };
        auto running = platform::offload(*thread, std::move(session));
        SessionEnd end = co_await std::move(running);
        if (options.stop.is_cancelled()) break;
        if (end.result) {
            // A clean end: straight into a new session, back-off reset, nothing logged.
            backoff = 1;
            continue;
        }
        reconnects.increment();
        // A session that got up and read worked: the failures before it say nothing about this one, which waits
        // the first step (a blip after hours of service costs the first retry, not the ceiling).
        if (end.was_up) backoff = 1;
        const OpControlNatsError& error = end.result.error();
        if (end.stream_deleted) {
            health.set(BridgeState::Reconnecting);
            log::warn("op-control stream was deleted — the next session creates it again",
                      {{"error", error.to_string()}, {"stream", kStreamName}, {"backoff_secs", backoff}});
        } else if (end.consumer_deleted) {
            health.set(BridgeState::Reconnecting);
            log::warn("op-control consumer was deleted — the next session creates it again",
                      {{"error", error.to_string()}, {"stream", kStreamName}, {"backoff_secs", backoff}});
        } else if (error.is_delivery_failure()) {
            health.set(BridgeState::DeliveryDown);
            log::error(kDeliveryDown, {{"error", error.to_string()},
                                       {"stream", kStreamName},
                                       {"subject", kStreamSubject},
                                       {"backoff_secs", backoff}});
        } else {
            health.set(BridgeState::Reconnecting);
            log::warn("op-control NATS bridge dropped; reconnecting after backoff",
                      {{"error", error.to_string()}, {"backoff_secs", backoff}});
        }
        const auto wait = options.backoff_unit * static_cast<std::int64_t>(backoff);
        auto sleeping = platform::sleep_for(wait, options.stop);
        const bool slept = co_await std::move(sleeping);
        if (!slept) break;
        backoff = std::min(backoff * 2, kBackoffCeiling);
    }
    thread->join();
}

std::pair<BridgeTask, OpControlBridgeHealth> spawn_bridge_with_health(asio::any_io_executor executor,
                                                                      OpControlNatsConfig config,
                                                                      std::shared_ptr<OpControlPublisher> publisher,
                                                                      BridgeOptions options) {
    OpControlBridgeHealth health;
    auto [done_tx, done_rx] = platform::make_oneshot<bool>();
    auto task = [config = std::move(config), publisher = std::move(publisher), health,
                 options = std::move(options)]() mutable -> asio::awaitable<void> {
        auto body = run_bridge(std::move(config), std::move(publisher), std::move(health), std::move(options));
        co_await std::move(body);
    };
    auto on_done = [done_tx = std::move(done_tx)](std::exception_ptr error) mutable {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                log::error("op-control bridge task failed", {{"error", e.what()}});
            } catch (...) {
                log::error("op-control bridge task failed", {});
            }
        }
        done_tx.send(error == nullptr);
    };
    asio::co_spawn(executor, std::move(task), std::move(on_done));
    return {BridgeTask{std::move(done_rx)}, health};
}

}  // namespace vl::gateway::ops
