/*
 * Turns key-file text into ApiKeyEntry records and checks presented API keys against them.
 * parse_key_file reads the JSON with parse_strict_json, and read_entry converts each element
 * through entry_members, whether it is written as an object or as a positional array.
 * ApiKeyStore::from_entries files each entry under its key_lookup text or in the unindexed list.
 * validate_detailed parses the presented text, computes its lookup id, and runs Argon2 over the
 * indexed candidates and then over every unindexed entry. The revocation set is the only state
 * that changes after the store is built, and a shared mutex guards it.
 */
#include "auth/api_key.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unordered_set>

#include "auth/phc.h"
#include "auth/strict_json.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace vl::auth {

using log = platform::log::Module<"vl_gateway::auth::api_key">;
namespace {

using nlohmann::json;

// The prefix counts toward the key's length, so a valid key is 3 + 32 = 35 bytes.
constexpr std::string_view kPrefix = "vl_";
constexpr std::size_t kHexDigits = 32;

/// Member names in the order an entry written as an array gives them.
constexpr std::array<const char*, 8> kMemberOrder = {"id",    "key_hash", "scopes", "created_at",
                                                     "label", "team_id",  "org_id", "key_lookup"};
// An array entry must carry at least this many values, so it always names id through label; an
// object entry requires only the first four members.
constexpr std::size_t kRequiredMembers = 5;

/// Error text for one entry: "entry 3: missing field `created_at`".
std::string entry_error(std::size_t position, std::string_view what) {
    // Positions are zero-based in the loop and shown one-based, so index 2 becomes "entry 3".
    return "entry " + std::to_string(position + 1) + ": " + std::string(what);
}

/// The members of one entry by name, from either written form; absent members are not listed.
platform::Result<std::unordered_map<std::string, const json*>, std::string> entry_members(const json& value,
                                                                                          std::size_t pos) {
    // The pointers refer into `value`, so the map is valid only while the parsed document lives,
    // which holds inside read_entry.
    std::unordered_map<std::string, const json*> members;
    if (value.is_object()) {
        // Only names in kMemberOrder are looked up, so any other member of an object is ignored
        // without error.
        for (const char* name : kMemberOrder) {
            if (auto it = value.find(name); it != value.end()) members.emplace(name, &*it);
        }
        return members;
    }
    if (value.is_array()) {
        // This bound is checked before kMemberOrder is indexed below, so a 9-value array is
        // refused instead of reading past the eight names.
        if (value.size() < kRequiredMembers || value.size() > kMemberOrder.size()) {
            return platform::Err(
                entry_error(pos, "invalid length " + std::to_string(value.size()) + ", expected 5 to 8 values"));
        }
        // The i-th value takes the i-th name: a 6-value array gives id, key_hash, scopes,
        // created_at, label and team_id.
        for (std::size_t i = 0; i < value.size(); ++i) members.emplace(kMemberOrder[i], &value[i]);
        return members;
    }
    return platform::Err(entry_error(pos, "invalid type, expected an object or an array"));
}

platform::Result<ApiKeyEntry, std::string> read_entry(const json& value, std::size_t pos) {
    auto members = entry_members(value, pos);
    if (!members) return platform::Err(members.error());
    auto get = [&](const char* name) -> const json* {
        auto it = members->find(name);
        return it == members->end() ? nullptr : it->second;
    };
    // Only id, key_hash, scopes and created_at must be present; label and the members after it may
    // be absent or null.
    for (std::size_t i = 0; i < 4; ++i) {
        if (!get(kMemberOrder[i]))
            return platform::Err(entry_error(pos, std::string("missing field `") + kMemberOrder[i] + "`"));
    }
    auto wrong_type = [&](const char* name) {
        return entry_error(pos, std::string("invalid type for `") + name + "`");
    };

    ApiKeyEntry entry;
    if (!get("id")->is_string()) return platform::Err(wrong_type("id"));
    entry.id = get("id")->get<std::string>();
    if (!get("key_hash")->is_string()) return platform::Err(wrong_type("key_hash"));
    entry.key_hash = get("key_hash")->get<std::string>();
    if (!get("scopes")->is_array()) return platform::Err(wrong_type("scopes"));
    for (const auto& item : *get("scopes")) {
        // A non-text item and an unknown scope name give the same error, and neither error names
        // the offending value.
        auto scope = item.is_string() ? parse_scope(item.get_ref<const std::string&>()) : std::nullopt;
        if (!scope) return platform::Err(entry_error(pos, "`scopes`: " + std::string(kUnknownScopeText)));
        entry.scopes.push_back(*scope);
    }
    // Only a non-negative JSON integer passes; a negative number, a fraction or a quoted number is
    // a type error.
    if (!get("created_at")->is_number_unsigned()) return platform::Err(wrong_type("created_at"));
    entry.created_at = get("created_at")->get<std::uint64_t>();

    // Each pair binds a member name to the optional field it fills, so all four share one rule:
    // absent or null leaves the field empty, text sets it, and anything else is a type error.
    for (auto [name, field] : {std::pair{"label", &entry.label}, std::pair{"team_id", &entry.team_id},
                               std::pair{"org_id", &entry.org_id}, std::pair{"key_lookup", &entry.key_lookup}}) {
        const json* member = get(name);
        if (!member || member->is_null()) continue;
        if (!member->is_string()) return platform::Err(wrong_type(name));
        *field = member->get<std::string>();
    }
    return entry;
}

}  // namespace

// ---- ApiKeyError / ApiKey ------------------------------------------------------------------------

std::string ApiKeyError::to_string() const {
    switch (kind) {
        case Kind::MissingPrefix: return "API key must start with \"vl_\"";
        case Kind::InvalidLength:
            return "API key must have " + std::to_string(expected) + " hex characters after the prefix (got " +
                   std::to_string(actual) + ")";
        case Kind::InvalidCharacter: return "API key contains a non-hexadecimal character";
        case Kind::FileRead: return "failed to read API key file: " + message;
        case Kind::FileParse: return "failed to parse API key file: " + message;
    }
    // Reached only for a kind value outside the enumerators.
    return "invalid API key";
}

platform::Result<ApiKey, ApiKeyError> ApiKey::parse(std::string_view text) {
    if (!text.starts_with(kPrefix)) return ApiKeyError::missing_prefix();
    // The prefix is known to be present here, so subtracting its size cannot wrap: "vl_abc"
    // reports an actual length of 3.
    if (text.size() != kPrefix.size() + kHexDigits) {
        return ApiKeyError::invalid_length(text.size() - kPrefix.size());
    }
    if (!std::all_of(text.begin() + kPrefix.size(), text.end(), platform::is_hex_digit)) {
        return ApiKeyError::invalid_character();
    }
    return ApiKey(std::string(text));
}

std::string ApiKey::lookup() const {
    // The whole text, prefix included, is hashed; only 8 of the 32 digest bytes are kept, which
    // gives 16 hex characters to match against key_lookup.
    const auto digest = platform::sha256(text_);
    return platform::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

// ---- Key file ------------------------------------------------------------------------------------

platform::Result<std::vector<ApiKeyEntry>, std::string> parse_key_file(std::string_view text) {
    auto document = parse_strict_json(text);
    if (!document) return platform::Err(document.error());
    if (!document->is_array()) return platform::Err(std::string("invalid type, expected an array of key entries"));
    std::vector<ApiKeyEntry> entries;
    entries.reserve(document->size());
    for (std::size_t i = 0; i < document->size(); ++i) {
        auto entry = read_entry((*document)[i], i);
        if (!entry) return platform::Err(entry.error());
        entries.push_back(std::move(entry).value());
    }
    return entries;
}

// ---- ApiKeyStore ---------------------------------------------------------------------------------

struct ApiKeyStore::Revoked {
    mutable std::shared_mutex mutex;
    std::unordered_set<std::string> ids;
};

// The revocation set lives behind a pointer so that the defaulted moves work, since
// std::shared_mutex can be neither moved nor copied.
ApiKeyStore::ApiKeyStore() : revoked_(std::make_unique<Revoked>()) {}
ApiKeyStore::~ApiKeyStore() = default;
ApiKeyStore::ApiKeyStore(ApiKeyStore&&) noexcept = default;
ApiKeyStore& ApiKeyStore::operator=(ApiKeyStore&&) noexcept = default;

ApiKeyStore ApiKeyStore::from_entries(std::vector<ApiKeyEntry> entries) {
    ApiKeyStore store;
    store.entries_ = std::move(entries);
    // Positions are stored instead of pointers, so they stay valid when the store and its vector
    // are moved.
    for (std::size_t i = 0; i < store.entries_.size(); ++i) {
        const auto& lookup = store.entries_[i].key_lookup;
        if (lookup) {
            // Entries that share one lookup text share one list, in file order. The map compares
            // text exactly, so an entry is found only when its key_lookup is written as lookup()
            // prints it.
            store.index_[*lookup].push_back(i);
        } else {
            store.unindexed_.push_back(i);
        }
    }
    return store;
}

platform::Result<ApiKeyStore, ApiKeyError> ApiKeyStore::load(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A failed status call is treated like a missing file: the store is empty and no error is
    // returned.
    if (ec || status.type() == std::filesystem::file_type::not_found) return ApiKeyStore();
    auto content = platform::read_file(path);
    if (!content) return ApiKeyError::file_read(content.error().message());
    auto entries = parse_key_file(*content);
    if (!entries) return ApiKeyError::file_parse(entries.error());
    auto store = from_entries(std::move(entries).value());
    // One warning per unindexed entry, naming its id and the file but not its hash.
    for (std::size_t pos : store.unindexed_) {
        log::warn("api key entry has no key_lookup: every presented key costs one Argon2 verification for it",
                  {{"id", store.entries_[pos].id}, {"path", path.string()}});
    }
    return store;
}

platform::Result<const ApiKeyEntry*, KeyValidationError> ApiKeyStore::validate_detailed(
    std::string_view presented) const {
    // A malformed text is refused before any hashing, with Invalid, the same answer an unknown key
    // gets.
    auto key = ApiKey::parse(presented);
    if (!key) return KeyValidationError::Invalid;
    // The first entry whose hash verifies decides; nullptr when none of `positions` does.
    auto first_match = [&](const std::vector<std::size_t>& positions) -> const ApiKeyEntry* {
        for (std::size_t pos : positions) {
            // Each verification runs Argon2 with the parameters in the stored PHC string, so the
            // cost grows with the number of candidates tried.
            if (argon2_verify_phc(entries_[pos].key_hash, key->text())) return &entries_[pos];
        }
        return nullptr;
    };
    const ApiKeyEntry* entry = nullptr;
    // The unindexed entries are still tried when none of the indexed candidates verifies.
    if (auto it = index_.find(key->lookup()); it != index_.end()) entry = first_match(it->second);
    if (!entry) entry = first_match(unindexed_);
    if (!entry) return KeyValidationError::Invalid;
    // Revocation is checked only after a hash verifies, so a wrong key never reports Revoked and a
    // revoked key still costs its Argon2 runs.
    if (is_revoked(entry->id)) return KeyValidationError::Revoked;
    // The pointer points into entries_ and is valid only while this store lives.
    return entry;
}

void ApiKeyStore::revoke(std::string id) {
    // Writers take the lock exclusively; readers in is_revoked share it and may run together.
    std::unique_lock lock(revoked_->mutex);
    revoked_->ids.insert(std::move(id));
}

bool ApiKeyStore::is_revoked(std::string_view id) const {
    std::shared_lock lock(revoked_->mutex);
    // The set holds std::string, so each lookup builds a temporary copy of the id.
    return revoked_->ids.contains(std::string(id));
}

boost::asio::awaitable<platform::Result<ApiKeyEntry, KeyValidationError>> validate_on_pool(
    std::shared_ptr<const ApiKeyStore> store, std::string presented, platform::BlockingPool& pool) {
    // The lambda owns the store handle and the text because it runs on a pool thread after this
    // coroutine has suspended.
    auto work = [store, presented = std::move(presented)]() -> platform::Result<ApiKeyEntry, KeyValidationError> {
        auto found = store->validate_detailed(presented);
        if (!found) return found.error();
        // The entry is copied out, so the caller's result no longer depends on the store's
        // lifetime.
        return **found;
    };
    auto result = co_await platform::offload(pool, std::move(work));
    co_return result;
}

}  // namespace vl::auth
