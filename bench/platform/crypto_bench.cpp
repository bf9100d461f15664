// The digest the decision path takes several times per call (registry keys, the audit chain, anomaly hashes), at
// an agent key's size, against OpenSSL's one-shot call: through the legacy algorithm handle, which looks the
// algorithm up in the provider store on every call, and through a fetched handle, which still allocates a context
// and counts a reference on the shared handle per call. Run with threads: the lookup takes a shared lock, and
// the reference count is one cache line for every thread.

#include "platform/crypto.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <string>

namespace {

const std::string kInput = "org-a/team-a/did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";

void BM_Sha256LegacyHandle(benchmark::State& state) {
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(kInput.data(), kInput.size(), out.data(), &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Sha256LegacyHandle)->ThreadRange(1, 8);

void BM_Sha256OneShotFetched(benchmark::State& state) {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(kInput.data(), kInput.size(), out.data(), &len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Sha256OneShotFetched)->ThreadRange(1, 8);

void BM_Sha256(benchmark::State& state) {
    for (auto _ : state) {
        auto out = vl::platform::sha256(kInput);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Sha256)->ThreadRange(1, 8);

}  // namespace
