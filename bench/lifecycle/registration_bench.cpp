// Registration on one core: RequestChallenge then Register through the service object, on a one-thread runtime,
// strict Ed25519 verification included; items per second is registrations per second. The agent's own signing of the
// nonce is client work and is not timed. The registry has no storage attached (the SQLite write runs on the blocking
// pool, off the runtime's core). BM_OpenSslVerify, BM_StrictCurveChecks and BM_PublicKeyValidation show the parts of
// the key and proof checks.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/src/lifecycle/ed25519_key.h"
#include "gateway/src/lifecycle/lifecycle_service.h"
#include "gateway/src/registry/store.h"
#include "platform/crypto.h"
#include "tests/support/ed25519_signer.h"

namespace {

namespace asio = boost::asio;
namespace lc = vl::gateway::lifecycle;
namespace pb = ::velmora::zezuz::v1;

using Key = vl::testing::Ed25519Signer;

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work) {
    std::optional<T> out;
    auto store = [](asio::awaitable<T> inner, std::optional<T>& into) -> asio::awaitable<void> {
        T value = co_await std::move(inner);
        into.emplace(std::move(value));
    };
    asio::co_spawn(io, store(std::move(work), out), asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
}

std::string did_of(std::uint64_t n) {
    static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::string did = "did:key:z6Mk";
    do {
        did += kAlphabet[n % kAlphabet.size()];
        n /= kAlphabet.size();
    } while (n > 0);
    return did;
}

// Each iteration registers a batch of agents: all their challenges, then (untimed) their signatures, then all
// their registrations, so that pausing the timer costs little per registration.
void BM_Registration(benchmark::State& state) {
    constexpr std::size_t kBatch = 64;
    asio::io_context io(1);
    auto registry = std::make_shared<vl::gateway::registry::ZezuzRegistry>();
    auto service = std::make_shared<lc::ZezuzLifecycleServiceImpl>(registry);
    const Key key;
    std::uint64_t n = 0;
    std::int64_t failures = 0;
    std::vector<::velmora::common::v1::ZezuzId> ids(kBatch);
    std::vector<std::string> nonces(kBatch);
    std::vector<std::string> proofs(kBatch);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            ids[i].set_org_id("acme");
            ids[i].set_team_id("core");
            ids[i].set_zezuz_id(did_of(n++));
            vl::gateway::wire::Request<pb::ChallengeRequest> challenge;
            *challenge.message.mutable_zezuz_id() = ids[i];
            challenge.message.set_public_key(key.public_hex());
            auto issued = run_on(io, service->request_challenge(std::move(challenge)));
            nonces[i] = issued.value().message.nonce();
        }
        state.PauseTiming();
        for (std::size_t i = 0; i < kBatch; ++i) proofs[i] = key.sign(nonces[i]);
        state.ResumeTiming();
        for (std::size_t i = 0; i < kBatch; ++i) {
            vl::gateway::wire::Request<pb::RegisterRequest> request;
            *request.message.mutable_zezuz_id() = ids[i];
            request.message.set_name("bench");
            request.message.set_public_key(key.public_hex());
            request.message.set_registration_nonce(nonces[i]);
            request.message.set_possession_proof(proofs[i]);
            auto registered = run_on(io, service->register_zezuz(std::move(request)));
            if (!registered.has_value()) ++failures;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_Registration)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_OpenSslVerify(benchmark::State& state) {
    const Key key;
    const std::string message(32, 'n');
    const std::string signature = key.sign(message);
    const auto* sig = reinterpret_cast<const std::uint8_t*>(signature.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(vl::platform::ed25519_verify(key.public_key(), message, std::span(sig, 64)));
    }
}
BENCHMARK(BM_OpenSslVerify)->Unit(benchmark::kMicrosecond);

void BM_PublicKeyValidation(benchmark::State& state) {
    const Key key;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lc::validate_public_key(key.public_hex()));
    }
}
BENCHMARK(BM_PublicKeyValidation)->Unit(benchmark::kMicrosecond);

void BM_StrictCurveChecks(benchmark::State& state) {
    const Key key;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lc::is_small_order_point(key.public_key()));
    }
}
BENCHMARK(BM_StrictCurveChecks)->Unit(benchmark::kMicrosecond);

}  // namespace
