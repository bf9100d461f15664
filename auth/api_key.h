#pragma once
// API keys: their text form, the key file and the in-memory store that validates presented keys.
//
// A key is "vl_" followed by 32 hexadecimal digits. The key file lists, per key, an Argon2 hash of
// the full key text and what the key may do; the gateway never holds the keys themselves. Argon2
// is slow on purpose, so validation belongs on a small blocking pool (validate_on_pool), never on a
// runtime worker thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/result.h"
#include "auth/scope.h"

namespace vl::platform {
class BlockingPool;
}

namespace vl::auth {

/// Failures of key parsing and key-file loading. Texts never contain a key.
struct ApiKeyError {
    enum class Kind { MissingPrefix, InvalidLength, InvalidCharacter, FileRead, FileParse };
    Kind kind = Kind::MissingPrefix;
    std::size_t expected = 32;  ///< InvalidLength: always 32
    std::size_t actual = 0;     ///< InvalidLength: the text's length minus 3
    std::string message;        ///< FileRead: the OS error text; FileParse: the reader's error text

    static ApiKeyError missing_prefix() { return {Kind::MissingPrefix, 32, 0, {}}; }
    static ApiKeyError invalid_length(std::size_t actual) { return {Kind::InvalidLength, 32, actual, {}}; }
    static ApiKeyError invalid_character() { return {Kind::InvalidCharacter, 32, 0, {}}; }
    static ApiKeyError file_read(std::string message) { return {Kind::FileRead, 32, 0, std::move(message)}; }
    static ApiKeyError file_parse(std::string message) { return {Kind::FileParse, 32, 0, std::move(message)}; }

    std::string to_string() const;
    bool operator==(const ApiKeyError&) const = default;
};

/// A syntactically valid key text. Holds a credential: never log it.
class ApiKey {
public:
    /// Checks, in order: the "vl_" prefix, the length (35 bytes), the hex digits.
    static platform::Result<ApiKey, ApiKeyError> parse(std::string_view text);

    /// First 8 bytes of SHA-256 of the whole text, as 16 lower-case hex digits.
    std::string lookup() const;
    const std::string& text() const { return text_; }

private:
    explicit ApiKey(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

/// One record of the key file.
struct ApiKeyEntry {
    std::string id;        ///< the caller's identity; the revocation key
    std::string key_hash;  ///< Argon2 PHC string of the full key text
    std::vector<Scope> scopes;
    std::uint64_t created_at = 0;  ///< not interpreted
    std::optional<std::string> label;
    std::optional<std::string> team_id;
    std::optional<std::string> org_id;
    std::optional<std::string> key_lookup;  ///< the key's lookup id, taken as written

    bool operator==(const ApiKeyEntry&) const = default;
};

/// Reads the text of a key file: a JSON array of entries, each an object (unknown members
/// ignored, duplicates refused) or an array of 5 to 8 values in member order. The error is the
/// FileParse message.
platform::Result<std::vector<ApiKeyEntry>, std::string> parse_key_file(std::string_view text);

/// Why a presented key was refused. Deliberately coarse: a caller learns nothing about why a key
/// is invalid.
enum class KeyValidationError { Invalid, Revoked };

/// The loaded keys. Built once, then shared read-only; only the revocation set changes.
class ApiKeyStore {
public:
    /// An empty store: every key is Invalid.
    ApiKeyStore();
    ~ApiKeyStore();
    ApiKeyStore(ApiKeyStore&&) noexcept;
    ApiKeyStore& operator=(ApiKeyStore&&) noexcept;

    /// Indexes entries by "key_lookup"; entries without one go to the unindexed list.
    static ApiKeyStore from_entries(std::vector<ApiKeyEntry> entries);

    /// Reads the key file. A path that cannot be inspected (missing included) gives an empty
    /// store; a file that cannot be read gives FileRead, invalid content FileParse. Warns about
    /// each entry without "key_lookup": every presented key costs one Argon2 run per such entry.
    static platform::Result<ApiKeyStore, ApiKeyError> load(const std::filesystem::path& path);

    /// The matching entry, or Invalid / Revoked. Candidates: the entries filed under the key's
    /// lookup id, then every unindexed entry, each in file order; the first whose hash verifies
    /// wins. Runs Argon2: call it only on a blocking pool.
    platform::Result<const ApiKeyEntry*, KeyValidationError> validate_detailed(std::string_view presented) const;

    /// Marks an entry id as revoked (thread-safe).
    void revoke(std::string id);
    bool is_revoked(std::string_view id) const;

    const std::vector<ApiKeyEntry>& entries() const { return entries_; }
    /// Positions of the entries without "key_lookup", in file order.
    const std::vector<std::size_t>& unindexed() const { return unindexed_; }

private:
    struct Revoked;

    std::vector<ApiKeyEntry> entries_;
    std::vector<std::size_t> unindexed_;
    std::unordered_map<std::string, std::vector<std::size_t>> index_;
    std::unique_ptr<Revoked> revoked_;
};

/// validate_detailed on `pool`; the awaiting coroutine resumes on its own executor. The store
/// handle keeps the store alive for the run; the result is a copy of the matching entry.
boost::asio::awaitable<platform::Result<ApiKeyEntry, KeyValidationError>> validate_on_pool(
    std::shared_ptr<const ApiKeyStore> store, std::string presented, platform::BlockingPool& pool);

}  // namespace vl::auth
