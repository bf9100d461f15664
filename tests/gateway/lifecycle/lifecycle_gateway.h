/*
 * Builds a lifecycle gateway for tests and drives it like a client would. The constructor opens
 * the SQLite backend in the given directory and binds a registry to it. On the gateway's own
 * runtime it migrates storage and then rehydrates the registry, before serving the service over
 * TCP and a Unix socket. Tests reach the service through a TCP stub and move time only through the
 * manual clock. Agent helpers request a challenge, sign its nonce with their key and register,
 * keeping the returned credential token.
 */
#pragma once
// The lifecycle service on real parts: a registry on a SQLite file, served by the real dispatch on loopback TCP and
// a Unix socket, with a manual clock the tests move; and Ed25519 keys of OpenSSL to sign challenges with.

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "gateway/src/lifecycle/lifecycle_service.h"
#include "gateway/src/registry/convert.h"
#include "gateway/src/registry/store.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "gateway/src/wire/server.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "tests/support/ed25519_signer.h"
#include "tests/support/run_on.h"

#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

namespace vl::gateway::lifecycle::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace pb = ::velmora::zezuz::v1;

using vl::testing::Ed25519Signer;

/// A lifecycle gateway over the SQLite file "agents.db" in `dir`: a second gateway on the same directory starts
/// from what the first one stored, as the process does after a restart.
class LifecycleGateway {
public:
    explicit LifecycleGateway(const fs::path& dir, TenancyMode tenancy = TenancyMode::SingleTenant)
        : dir_(dir), runtime_(4, 2) {
        // The runtime must be running before run() below, because migration and rehydration are
        // awaited on its executor.
        runtime_.start();
        // The clock starts at the current wall and steady time and moves only when a test advances
        // it.
        clock_ =
            std::make_shared<platform::ManualClock>(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
        // Opening uses the blocking pool, which its default member initializer has already created
        // by this point.
        auto opened = storage::SqliteBackend::open_blocking((dir / "agents.db").string(), blocking_);
        EXPECT_TRUE(opened.has_value());
        storage_ = *opened;
        // The registry is bound to the same backend before rehydration, so a second gateway on
        // this directory restores what the first one stored.
        registry_ = std::make_shared<registry::ZezuzRegistry>(registry::ZezuzRegistry().with_storage(storage_));
        // Migration has to finish before rehydration starts; the lambda returns false as soon as
        // either step fails.
        auto migrated = run([this]() -> asio::awaitable<bool> {
            auto migrate = storage_->migrate();
            auto done = co_await std::move(migrate);
            if (!done) co_return false;
            auto rehydrate = registry_->rehydrate_from_storage();
            auto restored = co_await std::move(rehydrate);
            co_return restored.has_value();
        });
        EXPECT_TRUE(migrated);

        LifecycleOptions options;
        options.tenancy = tenancy;
        options.clock = clock_;
        service_ = std::make_shared<ZezuzLifecycleServiceImpl>(registry_, options);

        dispatch_ = std::make_unique<wire::DispatchService>(runtime_.io());
        dispatch_->add(lifecycle_dispatcher(service_));
        grpc::ServerBuilder builder;
        // Port 0 lets the system choose a free port, which BuildAndStart writes into port_, so
        // tcp_target() is only meaningful after the server is built.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.AddListeningPort(unix_target(), grpc::InsecureServerCredentials());
        dispatch_->register_on(builder);
        server_ = builder.BuildAndStart();
        stub_ =
            pb::ZezuzLifecycleService::NewStub(grpc::CreateChannel(tcp_target(), grpc::InsecureChannelCredentials()));
    }

    // The server shuts down, with up to five seconds for calls in flight, before the dispatch, the
    // service and the runtime they use are torn down.
    ~LifecycleGateway() {
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
        server_.reset();
        dispatch_.reset();
        service_.reset();
        runtime_.stop();
        runtime_.join();
        // The socket file is removed so a later gateway on the same directory can bind the same
        // Unix path.
        fs::remove(dir_ / "gateway.sock");
    }

    std::string tcp_target() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string unix_target() const { return "unix:" + (dir_ / "gateway.sock").string(); }

    pb::ZezuzLifecycleService::Stub& stub() { return *stub_; }
    platform::ManualClock& clock() { return *clock_; }
    ZezuzLifecycleServiceImpl& service() { return *service_; }
    const std::shared_ptr<registry::ZezuzRegistry>& registry() const { return registry_; }
    const std::shared_ptr<storage::SqliteBackend>& storage() const { return storage_; }

    // `make` returns an awaitable; run() blocks until the runtime has completed it and hands back
    // the awaited value.
    template <class F>
    auto run(F make) -> typename decltype(make())::value_type {
        return vl::testing::run_on(runtime_.executor(), make());
    }

    /// The stored rows of every agent.
    std::vector<storage::StoredZezuz> stored_agents() {
        return run([this]() -> asio::awaitable<std::vector<storage::StoredZezuz>> {
            auto listing = storage_->list_agents(storage::ZezuzFilter{});
            auto rows = co_await std::move(listing);
            // A failed listing gives an empty vector, the same as no stored agents.
            co_return rows ? *rows : std::vector<storage::StoredZezuz>{};
        });
    }

private:
    fs::path dir_;
    platform::Runtime runtime_;
    std::shared_ptr<platform::BlockingPool> blocking_ = std::make_shared<platform::BlockingPool>(2);
    std::shared_ptr<platform::ManualClock> clock_;
    std::shared_ptr<storage::SqliteBackend> storage_;
    std::shared_ptr<registry::ZezuzRegistry> registry_;
    std::shared_ptr<ZezuzLifecycleServiceImpl> service_;
    std::unique_ptr<wire::DispatchService> dispatch_;
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
    std::unique_ptr<pb::ZezuzLifecycleService::Stub> stub_;
};

/// A wire agent id.
inline ::velmora::common::v1::ZezuzId wire_id(const std::string& org, const std::string& team, const std::string& did) {
    ::velmora::common::v1::ZezuzId id;
    id.set_org_id(org);
    id.set_team_id(team);
    id.set_zezuz_id(did);
    return id;
}

/// The outcome of one call: its status code and message.
struct Outcome {
    // 0 is the OK status code, so the default value is a success with an empty message.
    int code = 0;
    std::string message;
    bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << o.code << " \"" << o.message << "\"";
}

inline Outcome outcome_of(const grpc::Status& status) {
    return Outcome{static_cast<int>(status.error_code()), status.error_message()};
}

// Every call gets a fresh client context with a 30-second deadline, so a hung server fails the
// test instead of blocking it.
template <class Call>
Outcome call(Call&& invoke) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return outcome_of(invoke(context));
}

/// An agent that registers itself: its DID, tenant and key.
struct Agent {
    Agent(std::string org, std::string team, std::string did,
          std::shared_ptr<Ed25519Signer> key = std::make_shared<Ed25519Signer>())
        : org(std::move(org)), team(std::move(team)), did(std::move(did)), key(std::move(key)) {}

    std::string org;
    std::string team;
    std::string did;
    std::shared_ptr<Ed25519Signer> key;
    // Stays empty until register_with succeeds.
    std::string token;

    ::velmora::common::v1::ZezuzId id() const { return wire_id(org, team, did); }

    /// A challenge for this agent's DID and key.
    pb::ChallengeResponse challenge(pb::ZezuzLifecycleService::Stub& stub) const {
        pb::ChallengeRequest request;
        *request.mutable_zezuz_id() = id();
        request.set_public_key(key->public_hex());
        pb::ChallengeResponse response;
        const Outcome o = call([&](grpc::ClientContext& c) { return stub.RequestChallenge(&c, request, &response); });
        EXPECT_EQ(o.code, 0) << o;
        return response;
    }

    /// A complete registration request answering a fresh challenge.
    pb::RegisterRequest register_request(pb::ZezuzLifecycleService::Stub& stub) const {
        // Each request answers a new challenge, so its nonce and proof belong to this request
        // alone.
        const pb::ChallengeResponse challenge = this->challenge(stub);
        pb::RegisterRequest request;
        *request.mutable_zezuz_id() = id();
        request.set_name("agent " + did);
        request.set_framework("test");
        request.set_version("1.0");
        request.set_risk_tier(2);
        request.add_tool_names("search");
        request.set_public_key(key->public_hex());
        request.set_registration_nonce(challenge.nonce());
        // The possession proof is the agent's signature over the nonce, made with the private half
        // of the public key sent above.
        request.set_possession_proof(key->sign(challenge.nonce()));
        return request;
    }

    /// Registers (keeping the token); the call's outcome.
    Outcome register_with(pb::ZezuzLifecycleService::Stub& stub, pb::RegisterResponse* out = nullptr) {
        const pb::RegisterRequest request = register_request(stub);
        pb::RegisterResponse response;
        const Outcome o = call([&](grpc::ClientContext& c) { return stub.Register(&c, request, &response); });
        // The token is kept only on success, while `out` receives the response whatever the
        // outcome.
        if (o.code == 0) token = response.credential_token();
        if (out) *out = response;
        return o;
    }
};

}  // namespace vl::gateway::lifecycle::testing
