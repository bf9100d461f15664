// Per-request costs of the HTTP and gRPC authentication paths.

#include <argon2.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/api_key.h"
#include "auth/jwt.h"
#include "auth/problem.h"
#include "auth/rate_limiter.h"
#include "gateway/src/iam/grpc_auth.h"
#include "gateway/src/registry/store.h"
#include "gateway/src/secrets/resolver.h"

namespace {

// The same secret signs the token and builds the verifier, so every verify in the loop checks a
// signature that matches.
const std::string kSecret = "0123456789abcdef0123456789abcdef";
// One key serves three roles: it is hashed into the entry, parsed for its lookup, and presented at
// each validation, so each validation finds and matches the entry.
const std::string kKey = "vl_0123456789abcdef0123456789abcdef";

// Encodes an Argon2id hash of key in the encoded string form, with sixteen salt bytes all equal to
// 3, one lane and a 32-byte tag; m is memory in KiB and t the pass count, taken from the
// benchmark's arguments.
std::string phc(const std::string& key, std::uint32_t m, std::uint32_t t) {
    const std::vector<std::uint8_t> salt(16, 3);
    char out[256];
    argon2id_hash_encoded(t, m, 1, key.data(), key.size(), salt.data(), salt.size(), 32, out, sizeof out);
    return out;
}

void BM_JwtVerify(benchmark::State& state) {
    vl::auth::JwtVerifier verifier(kSecret);
    const auto token =
        vl::auth::encode_hs256(R"({"alg":"HS256","typ":"JWT"})",
                               R"({"sub":"svc","iat":1,"exp":99999999999,"scope":["read","write"]})", kSecret)
            .value();
    // The exp claim lies far in the future, so each verify takes the full path to a valid result
    // rather than stopping at expiry.
    for (auto _ : state) benchmark::DoNotOptimize(verifier.verify(token));
}
BENCHMARK(BM_JwtVerify);

void BM_RateLimiterCheck(benchmark::State& state) {
    vl::auth::RateLimiter limiter(1'000'000'000, 60);
    std::vector<std::string> keys;
    for (int i = 0; i < 1024; ++i) keys.push_back("caller-" + std::to_string(i));
    // Each thread of the four-thread run builds its own limiter, keys and counter, so no limiter
    // is shared between threads.
    std::size_t i = 0;
    // The mask cycles through the 1024 keys, for example i = 1025 picks keys[1], so buckets are
    // reused after the first pass.
    for (auto _ : state) benchmark::DoNotOptimize(limiter.check(keys[i++ & 1023]));
}
BENCHMARK(BM_RateLimiterCheck)->Threads(1)->Threads(4);

// A stream of a million distinct callers: far more keys than the limiter keeps, so most checks make a bucket and
// evict the least recently used one.
void BM_RateLimiterManyKeys(benchmark::State& state) {
    // Built once for every run of this benchmark: 1 << 20 gives 1,048,576 keys, and building them
    // stays outside the timed loop.
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (int i = 0; i < (1 << 20); ++i) k.push_back("caller-" + std::to_string(i));
        return k;
    }();
    vl::auth::RateLimiter limiter(1'000'000'000, 60);
    std::size_t i = 0;
    // The mask wraps i at 1,048,576, so the stream repeats only after every key has been seen
    // once.
    for (auto _ : state) benchmark::DoNotOptimize(limiter.check(keys[i++ & ((1 << 20) - 1)]));
}
BENCHMARK(BM_RateLimiterManyKeys);

void BM_ProblemResponse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vl::auth::AuthError::rate_limited(30).into_response());
}
BENCHMARK(BM_ProblemResponse);

/// One key validation at the given Argon2 memory (KiB) and time cost, key filed under its lookup.
void BM_ApiKeyValidate(benchmark::State& state) {
    vl::auth::ApiKeyEntry entry;
    entry.id = "k";
    // range(0) is the memory in KiB and range(1) the pass count, so {8, 1} and {19456, 2} time a
    // cheap and a costly hash.
    entry.key_hash = phc(kKey, static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    entry.key_lookup = vl::auth::ApiKey::parse(kKey)->lookup();
    auto store = vl::auth::ApiKeyStore::from_entries({entry});
    for (auto _ : state) benchmark::DoNotOptimize(store.validate_detailed(kKey));
}
BENCHMARK(BM_ApiKeyValidate)->Args({8, 1})->Args({19456, 2})->Unit(benchmark::kMillisecond);

void BM_GrpcStrictInterceptor(benchmark::State& state) {
    auto registry = std::make_shared<vl::gateway::registry::ZezuzRegistry>();
    for (std::uint16_t n = 1; n <= 1000; ++n) {
        vl::gateway::registry::ZezuzRecord r;
        vl::platform::Uuid key{};
        // Splitting n across the last two bytes gives each of the 1000 records a distinct key, for
        // example n = 500 sets bytes 0x01 and 0xF4.
        key.bytes[14] = static_cast<std::uint8_t>(n >> 8);
        key.bytes[15] = static_cast<std::uint8_t>(n);
        r.zezuz_id = vl::gateway::registry::ZezuzKey(key);
        r.root_zezuz_id = r.zezuz_id;
        r.name = "agent";
        r.team_id = "team";
        r.credential_token = "token-" + std::to_string(n);
        (void)registry->register_zezuz(std::move(r));
    }
    const auto interceptor = vl::gateway::iam::auth_interceptor(registry);
    // token-500 is the credential of the record with n = 500, so the interceptor looks up a
    // registered agent.
    const vl::gateway::iam::Metadata metadata{{"authorization", "Bearer token-500"}};
    for (auto _ : state) {
        // A fresh Extensions for each call, so no state written by one call carries into the next.
        vl::gateway::iam::Extensions extensions;
        benchmark::DoNotOptimize(interceptor(metadata, extensions));
    }
}
BENCHMARK(BM_GrpcStrictInterceptor);

void BM_ResolvePlaceholders(benchmark::State& state) {
    vl::gateway::secrets::InMemorySecretsStore store;
    (void)store.register_secret({"API_KEY", "secret-value"});
    const auto args = nlohmann::json::parse(
        R"({"url":"https://x/${API_KEY}","headers":{"a":"${API_KEY}","b":"plain"},"items":[1,2,3,"text"]})");
    for (auto _ : state) benchmark::DoNotOptimize(vl::gateway::secrets::resolve_placeholders(args, store));
}
BENCHMARK(BM_ResolvePlaceholders);

}  // namespace
