#pragma once
// The one error type of the storage layer: a kind and a message, shown with a fixed prefix.

#include <cstdint>
#include <string>
#include <string_view>

namespace vl::gateway::storage {

/// What went wrong, in the fixed order of the storage error kinds.
enum class StorageErrorKind : std::uint8_t {
    ConnectionFailed,  ///< the database cannot be reached (opening, the liveness probe)
    QueryFailed,       ///< any statement, decoding or encoding failure not listed below
    MigrationFailed,   ///< a schema statement of `migrate` failed
    NotFound,          ///< the named agent or policy version does not exist
    Conflict,          ///< `save_policy` hit the uniqueness of (name, version)
    RetentionError,    ///< `apply_retention` could not carry out its cold action
};

/// A storage failure. The message is the database's own text, or a step label such as
/// "begin tx: " followed by that text; for NotFound and Conflict it names the record.
class StorageError {
public:
    StorageError(StorageErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static StorageError connection_failed(std::string m) { return {StorageErrorKind::ConnectionFailed, std::move(m)}; }
    static StorageError query_failed(std::string m) { return {StorageErrorKind::QueryFailed, std::move(m)}; }
    static StorageError migration_failed(std::string m) { return {StorageErrorKind::MigrationFailed, std::move(m)}; }
    static StorageError not_found(std::string m) { return {StorageErrorKind::NotFound, std::move(m)}; }
    static StorageError conflict(std::string m) { return {StorageErrorKind::Conflict, std::move(m)}; }
    static StorageError retention(std::string m) { return {StorageErrorKind::RetentionError, std::move(m)}; }

    StorageErrorKind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    /// Display form: "connection failed: {}", "query failed: {}", "migration failed: {}",
    /// "record not found: {}", "conflict: {}" or "retention error: {}".
    std::string to_string() const;

    bool operator==(const StorageError&) const = default;

private:
    StorageErrorKind kind_;
    std::string message_;
};

/// "out of range integral type conversion attempted", the conversion error of counts and versions
/// that do not fit the type they are read into.
inline constexpr std::string_view kIntConversionError = "out of range integral type conversion attempted";

/// The kind's name as written in code ("QueryFailed", ...), for debug output.
std::string_view kind_name(StorageErrorKind kind);

/// The debug form: the kind's name and the quoted message, `ConnectionFailed("refused")`.
std::string debug_string(const StorageError& error);

}  // namespace vl::gateway::storage
