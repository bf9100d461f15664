/*
 * Turns a storage error into text in two forms. The display form puts a fixed lowercase prefix for
 * each kind before the message. The debug form wraps the quoted message in the kind's name as
 * written in code.
 */
#include "gateway/src/storage/error.h"

#include "platform/debug_quote.h"

namespace vl::gateway::storage {

namespace {

std::string_view prefix(StorageErrorKind kind) {
    switch (kind) {
        case StorageErrorKind::ConnectionFailed: return "connection failed: ";
        case StorageErrorKind::QueryFailed: return "query failed: ";
        case StorageErrorKind::MigrationFailed: return "migration failed: ";
        case StorageErrorKind::NotFound: return "record not found: ";
        case StorageErrorKind::Conflict: return "conflict: ";
        case StorageErrorKind::RetentionError: return "retention error: ";
    }
    // Reached only for a value outside the listed kinds, such as one cast from a raw byte, because
    // each listed kind returns inside the switch.
    return "storage error: ";
}

}  // namespace

// Example: kind NotFound with message "fw@4" gives "record not found: fw@4".
std::string StorageError::to_string() const {
    std::string out(prefix(kind_));
    out += message_;
    return out;
}

std::string_view kind_name(StorageErrorKind kind) {
    switch (kind) {
        case StorageErrorKind::ConnectionFailed: return "ConnectionFailed";
        case StorageErrorKind::QueryFailed: return "QueryFailed";
        case StorageErrorKind::MigrationFailed: return "MigrationFailed";
        case StorageErrorKind::NotFound: return "NotFound";
        case StorageErrorKind::Conflict: return "Conflict";
        case StorageErrorKind::RetentionError: return "RetentionError";
    }
    // Like the prefix fallback, this is reached only for a value that is none of the six kinds.
    return "Unknown";
}

std::string debug_string(const StorageError& error) {
    std::string out(kind_name(error.kind()));
    out += '(';
    out += platform::debug_quote(error.message());
    out += ')';
    return out;
}

}  // namespace vl::gateway::storage
