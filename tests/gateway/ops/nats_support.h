#pragma once
// Real nats-server instances and a small NATS client for the op-control tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "gateway/src/ops/nkey.h"
#include "tests/support/temp_dir.h"

namespace vl::gateway::ops::testing {

using namespace std::chrono_literals;

/// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

/// A loopback port nobody listens on right now.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/// A nats-server of its own (JetStream on, state in a private directory) for one test; `config` is the
/// text of an extra configuration file (authorisation, TLS). Stopped and removed with the object.
class NatsServer {
public:
    explicit NatsServer(std::string config = "") : config_(std::move(config)), port_(free_port()) { start(); }
    ~NatsServer() { stop(); }
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    void start() {
        if (pid_ > 0) return;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (try_start()) return;
            port_ = free_port();
        }
        throw std::runtime_error("could not start nats-server: " + read_file(dir_ / "server.log"));
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    void restart() {
        stop();
        start();
    }

    /// Starts it on another port (it must be stopped): the same store, out of reach of clients of the old URL.
    void start_on(int port) {
        port_ = port;
        start();
    }

    /// Freezes and thaws the server process: connections stay open but nothing is answered.
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }

    int port() const { return port_; }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
    const vl::testing::TempDir& dir() const { return dir_; }

private:
    bool try_start() {
        const std::string port = std::to_string(port_);
        const std::string store = (dir_ / "js").string();
        const std::string log = (dir_ / "server.log").string();
        std::filesystem::remove(log);
        std::vector<std::string> args = {"nats-server", "-js", "-a", "127.0.0.1", "-p", port, "-sd", store, "-l", log};
        if (!config_.empty()) {
            args.push_back("-c");
            args.push_back(dir_.write("server.conf", config_).string());
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The server must not outlive a test process that dies without cleaning up.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("nats-server", argv.data());
            ::_exit(127);
        }
        pid_ = pid;
        const bool ready = eventually(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) return true;  // exited: not ready
                return read_file(log).find("Server is ready") != std::string::npos;
            },
            15s);
        int status = 0;
        if (!ready || ::waitpid(pid_, &status, WNOHANG) == pid_ ||
            read_file(log).find("Server is ready") == std::string::npos) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return false;
        }
        return true;
    }

    vl::testing::TempDir dir_;
    std::string config_;
    int port_;
    pid_t pid_ = -1;
};

/// The URL of the shared fixture server (FIXTURES nats), read from the file its start step writes.
inline std::string fixture_url() {
    std::ifstream in(VL_NATS_FIXTURE_ENV);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("NATS_URL=", 0) == 0) return line.substr(9);
    }
    throw std::runtime_error("the nats fixture is not running (" + std::string(VL_NATS_FIXTURE_ENV) + ")");
}

/// A plain client standing in for an operator's publisher and for stream inspection.
class NatsClient {
public:
    /// With `reconnect`, the client reconnects to the same URL whenever it loses the server, and keeps what is
    /// published meanwhile in its buffer until it is back (as an operator's long-lived client would).
    explicit NatsClient(const std::string& url, bool reconnect = false) {
        natsOptions* opts = nullptr;
        natsOptions_Create(&opts);
        natsOptions_SetURL(opts, url.c_str());
        natsOptions_SetAllowReconnect(opts, reconnect);
        if (reconnect) {
            natsOptions_SetMaxReconnect(opts, -1);
            natsOptions_SetReconnectWait(opts, 20);
        }
        const natsStatus s = natsConnection_Connect(&nc_, opts);
        natsOptions_Destroy(opts);
        if (s != NATS_OK) throw std::runtime_error(std::string("test client cannot connect: ") + natsStatus_GetText(s));
        natsConnection_JetStream(&js_, nc_, nullptr);
    }
    ~NatsClient() {
        jsCtx_Destroy(js_);
        natsConnection_Destroy(nc_);
    }
    NatsClient(const NatsClient&) = delete;
    NatsClient& operator=(const NatsClient&) = delete;

    /// Publishes through JetStream and waits for the stream to store the message.
    void publish(const std::string& subject, const std::string& body) {
        jsPubAck* ack = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        const natsStatus s =
            js_Publish(&ack, js_, subject.c_str(), body.data(), static_cast<int>(body.size()), nullptr, &jerr);
        jsPubAck_Destroy(ack);
        if (s != NATS_OK) throw std::runtime_error(std::string("publish failed: ") + natsStatus_GetText(s));
    }

    /// A JetStream publish of a message with headers of the publisher's choosing (any bus user can set any header).
    void publish_with_headers(const std::string& subject, const std::string& body,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
        natsMsg* msg = nullptr;
        natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
        for (const auto& [key, value] : headers) {
            if (s == NATS_OK) s = natsMsgHeader_Set(msg, key.c_str(), value.c_str());
        }
        jsPubAck* ack = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        if (s == NATS_OK) s = js_PublishMsg(&ack, js_, msg, nullptr, &jerr);
        jsPubAck_Destroy(ack);
        natsMsg_Destroy(msg);
        if (s != NATS_OK) throw std::runtime_error(std::string("publish failed: ") + natsStatus_GetText(s));
    }

    /// A plain publish (no acknowledgement from the stream): while the client is reconnecting it is kept in the
    /// client's buffer and sent once the server is back.
    void publish_plain(const std::string& subject, const std::string& body) {
        const natsStatus s = natsConnection_Publish(nc_, subject.c_str(), body.data(), static_cast<int>(body.size()));
        if (s != NATS_OK) throw std::runtime_error(std::string("plain publish failed: ") + natsStatus_GetText(s));
    }

    /// True while the client has lost the server and is trying to get it back.
    bool reconnecting() const { return natsConnection_Status(nc_) == NATS_CONN_STATUS_RECONNECTING; }
    /// True while the client is connected.
    bool connected() const { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }

    /// Removes every message of the stream; its sequence goes on from where it was.
    bool purge_stream(const std::string& name) {
        jsErrCode jerr = static_cast<jsErrCode>(0);
        return js_PurgeStream(js_, name.c_str(), nullptr, &jerr) == NATS_OK;
    }

    /// Sends what was published plainly and waits until the server has it.
    void flush() { natsConnection_FlushTimeout(nc_, 30000); }

    bool delete_stream(const std::string& name) {
        jsErrCode jerr = static_cast<jsErrCode>(0);
        return js_DeleteStream(js_, name.c_str(), nullptr, &jerr) == NATS_OK;
    }

    /// Creates a stream with a plain configuration; `memory` for memory storage.
    natsStatus add_stream(const std::string& name, const std::string& subject, bool memory, std::int64_t max_age_ns) {
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        const char* subjects[] = {subject.c_str()};
        cfg.Name = name.c_str();
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        cfg.Storage = memory ? js_MemoryStorage : js_FileStorage;
        cfg.MaxAge = max_age_ns;
        jsStreamInfo* info = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        const natsStatus s = js_AddStream(&info, js_, &cfg, nullptr, &jerr);
        jsStreamInfo_Destroy(info);
        return s;
    }

    struct StreamView {
        bool found = false;
        std::vector<std::string> subjects;
        jsStorageType storage = js_FileStorage;
        jsRetentionPolicy retention = js_LimitsPolicy;
        jsDiscardPolicy discard = js_DiscardOld;
        std::int64_t max_age = 0;
        std::int64_t max_msgs = 0;
        std::int64_t replicas = 0;
        std::uint64_t msgs = 0;
        std::uint64_t last_seq = 0;
    };
    StreamView stream(const std::string& name) {
        StreamView view;
        jsStreamInfo* info = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        if (js_GetStreamInfo(&info, js_, name.c_str(), nullptr, &jerr) != NATS_OK) return view;
        view.found = true;
        for (int i = 0; i < info->Config->SubjectsLen; ++i) view.subjects.emplace_back(info->Config->Subjects[i]);
        view.storage = info->Config->Storage;
        view.retention = info->Config->Retention;
        view.discard = info->Config->Discard;
        view.max_age = info->Config->MaxAge;
        view.max_msgs = info->Config->MaxMsgs;
        view.replicas = info->Config->Replicas;
        view.msgs = info->State.Msgs;
        view.last_seq = info->State.LastSeq;
        jsStreamInfo_Destroy(info);
        return view;
    }

    struct ConsumerView {
        std::string name;
        bool durable = false;
        std::string filter;
        jsDeliverPolicy deliver = js_DeliverAll;
        jsAckPolicy ack = js_AckExplicit;
        std::int64_t ack_pending = 0;
        std::uint64_t pending = 0;
        std::uint64_t delivered = 0;
    };
    std::vector<ConsumerView> consumers(const std::string& stream) {
        std::vector<ConsumerView> out;
        jsConsumerInfoList* list = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        if (js_Consumers(&list, js_, stream.c_str(), nullptr, &jerr) != NATS_OK) return out;
        for (int i = 0; i < list->Count; ++i) {
            const jsConsumerInfo* ci = list->List[i];
            ConsumerView v;
            v.name = ci->Name;
            v.durable = ci->Config->Durable != nullptr;
            v.filter = ci->Config->FilterSubject ? ci->Config->FilterSubject : "";
            v.deliver = ci->Config->DeliverPolicy;
            v.ack = ci->Config->AckPolicy;
            v.ack_pending = ci->NumAckPending;
            v.pending = ci->NumPending;
            v.delivered = ci->Delivered.Stream;
            out.push_back(v);
        }
        jsConsumerInfoList_Destroy(list);
        return out;
    }

    bool delete_consumer(const std::string& stream, const std::string& name) {
        jsErrCode jerr = static_cast<jsErrCode>(0);
        return js_DeleteConsumer(js_, stream.c_str(), name.c_str(), nullptr, &jerr) == NATS_OK;
    }

private:
    natsConnection* nc_ = nullptr;
    jsCtx* js_ = nullptr;
};

/// A fresh NKey user seed ("SU...") with its public key.
inline std::string make_user_seed() {
    std::vector<std::uint8_t> raw = {static_cast<std::uint8_t>((18 << 3) | (160 >> 5)),
                                     static_cast<std::uint8_t>((160 & 31) << 3)};
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    for (int i = 0; i < 32; ++i) raw.push_back(static_cast<std::uint8_t>(urandom.get()));
    const std::uint16_t crc = nkey_crc16(raw.data(), raw.size());
    raw.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    raw.push_back(static_cast<std::uint8_t>(crc >> 8));
    return nkey_base32_encode(raw);
}

}  // namespace vl::gateway::ops::testing
