#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vl::platform {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "fatal: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

/// OpenSSL 3 resolves the legacy `EVP_sha256()` handle in its provider store, under a shared lock, on every
/// digest; fetched once, every hash skips the lookup (the decision path hashes several times per call). Kept for
/// the life of the process.
const EVP_MD* fetch_digest(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) fatal("message digest not available");
    return md;
}
const EVP_MD* fetched_sha256() {
    static const EVP_MD* const md = fetch_digest("SHA2-256");
    return md;
}
const EVP_MD* fetched_sha1() {
    static const EVP_MD* const md = fetch_digest("SHA1");
    return md;
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

/// A digest context for a thread to keep for one algorithm. The one-shot call allocates and frees a context on
/// every digest and counts a reference on the shared algorithm handle, which makes hashes on different threads
/// take turns on one cache line; a kept context does neither. (OpenSSL 3.0 still makes the provider's own state
/// afresh on each initialisation: one small allocation per digest remains.)
MdCtx new_digest_context() {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) fatal("cannot allocate a message digest context");
    return ctx;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
    thread_local const MdCtx context = new_digest_context();  // one per digest size, so per algorithm
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    EVP_MD_CTX* ctx = context.get();
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != N) {
        fatal("message digest computation failed");
    }
    return out;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) { return digest<32>(fetched_sha256(), data); }
Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) fatal("cannot allocate a message digest context");
    if (EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), fetched_sha256(), nullptr) != 1) {
        fatal("message digest computation failed");
    }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
        fatal("message digest computation failed");
    }
}

void Sha256Stream::update(std::string_view data) { update(as_bytes(data)); }

Sha256Digest Sha256Stream::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != out.size()) {
        fatal("message digest computation failed");
    }
    return out;
}

Sha1Digest sha1(std::span<const std::uint8_t> data) { return digest<20>(fetched_sha1(), data); }
Sha1Digest sha1(std::string_view data) { return sha1(as_bytes(data)); }

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    if (key.size() > static_cast<std::size_t>(INT_MAX)) fatal("HMAC key too large");
    // OpenSSL gives a null key pointer a special meaning; an empty key must still be an ordinary key.
    static const std::uint8_t kEmpty = 0;
    const std::uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
    static const std::uint8_t kNoData = 0;
    const std::uint8_t* data_ptr = data.empty() ? &kNoData : data.data();
    Sha256Digest out{};
    unsigned int len = 0;
    if (HMAC(fetched_sha256(), key_ptr, static_cast<int>(key.size()), data_ptr, data.size(), out.data(), &len) ==
            nullptr ||
        len != out.size()) {
        fatal("HMAC-SHA-256 computation failed");
    }
    return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
    return hmac_sha256(as_bytes(key), as_bytes(data));
}

namespace {

const EVP_CIPHER* fetched_aes128_ecb() {
    static const EVP_CIPHER* const cipher = [] {
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
        if (c == nullptr) fatal("AES-128 not available");
        return c;
    }();
    return cipher;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

Aes128Block aes128_block(const Aes128Key& key, const Aes128Block& in, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    Aes128Block out{};
    int len = 0;
    if (!ctx ||
        EVP_CipherInit_ex2(ctx.get(), fetched_aes128_ecb(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 ||
        len != static_cast<int>(out.size())) {
        fatal("AES-128 block computation failed");
    }
    return out;
}

}  // namespace

Aes128Block aes128_encrypt_block(const Aes128Key& key, const Aes128Block& plain) {
    return aes128_block(key, plain, true);
}

Aes128Block aes128_decrypt_block(const Aes128Key& key, const Aes128Block& cipher) {
    return aes128_block(key, cipher, false);
}

void random_bytes(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        const std::size_t chunk = std::min<std::size_t>(out.size(), 1u << 20);
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
            fatal("the operating system random source failed; refusing to continue without randomness");
        }
        out = out.subspan(chunk);
    }
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) {
        // Still touch every byte once so the time spent does not hint at the content.
        (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
        return false;
    }
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    return constant_time_equal(as_bytes(a), as_bytes(b));
}

bool ed25519_verify(std::span<const std::uint8_t> public_key32, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature64) {
    if (public_key32.size() != 32 || signature64.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key32.data(), public_key32.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    bool ok = false;
    if (key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1) {
        static const std::uint8_t kNoData = 0;
        const std::uint8_t* msg = message.empty() ? &kNoData : message.data();
        ok = EVP_DigestVerify(ctx.get(), signature64.data(), signature64.size(), msg, message.size()) == 1;
    }
    // A rejected signature leaves entries on this thread's error queue; drop them so they never
    // surface later as an unrelated TLS or crypto error.
    if (!ok) ERR_clear_error();
    return ok;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key32, std::string_view message,
                    std::span<const std::uint8_t> signature64) {
    return ed25519_verify(public_key32, as_bytes(message), signature64);
}

}  // namespace vl::platform
