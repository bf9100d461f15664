/*
 * Checks an audit trail line by line. AuditChainVerifier::feed takes bytes in pieces of any size,
 * cuts them at line feeds and carries a partial line in pending_ across calls. take_line handles
 * each complete line: it parses it, checks its seq and previous_hash against the running head in
 * summary_ and its entry_hash against its contents, then advances the head. The first break is
 * kept in broken_ and returned from then on, and finish reports it or a leftover partial line.
 * verify_audit_chain and verify_audit_file drive one verifier over a whole string or a file read
 * in 64 KiB pieces.
 */
#include "gateway/src/audit/verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/unique_fd.h"

namespace vl::gateway::audit {

std::string AuditChainBreak::to_string() const {
    if (line == 0) return reason;
    return "line " + std::to_string(line) + ": " + reason;
}

std::optional<AuditChainBreak> AuditChainVerifier::take_line(std::string_view line) {
    // The 1-based line number: entries counts only lines that verified, and the first break stops
    // all further lines, so it equals the lines seen before this one.
    const std::uint64_t number = summary_.entries + 1;
    auto parsed = core::parse_audit_json(line);
    if (auto* error = std::get_if<core::AuditJsonError>(&parsed)) {
        return AuditChainBreak{number, "not an audit entry (" + error->message + ")"};
    }
    const auto& entry = std::get<core::AuditEntry>(parsed);
    auto& head = summary_.head;
    if (number == 1 && entry.seq > 0 && entry.previous_hash != core::AuditHash{}) {
        // The file takes the chain up from an earlier file of the trail. A first entry numbered past 0 with the
        // genesis link, or numbered 0 with a link, fits neither a beginning nor a continuation: a break below.
        head = core::AuditChainHead{entry.seq, entry.previous_hash};
        // start stays {0, zeros} for a file that begins the chain; here it records where this file
        // took the chain up, e.g. seq 41 with entry 40's hash.
        summary_.start = head;
    }
    if (entry.seq != head.next_seq) {
        return AuditChainBreak{
            number, "seq " + std::to_string(entry.seq) + " where " + std::to_string(head.next_seq) + " was expected"};
    }
    if (entry.previous_hash != head.last_hash) {
        return AuditChainBreak{number, "previous_hash is not the entry_hash of the entry before"};
    }
    if (entry.entry_hash != entry.compute_hash()) {
        return AuditChainBreak{number, "entry_hash does not match the entry"};
    }
    // The head moves only after all three checks pass, so after a break summary_ still describes
    // the last good entry.
    head.next_seq = entry.seq + 1;
    head.last_hash = entry.entry_hash;
    ++summary_.entries;
    return std::nullopt;
}

std::optional<AuditChainBreak> AuditChainVerifier::feed(std::string_view bytes) {
    if (broken_) return broken_;
    while (!bytes.empty()) {
        const auto newline = bytes.find('\n');
        if (newline == std::string_view::npos) {
            pending_.append(bytes);
            break;
        }
        std::optional<AuditChainBreak> result;
        if (pending_.empty()) {
            // Nothing carried over: the line is checked straight from the input, without copying
            // it into pending_.
            result = take_line(bytes.substr(0, newline));
        } else {
            pending_.append(bytes.substr(0, newline));
            result = take_line(pending_);
            pending_.clear();
        }
        if (result) {
            broken_ = std::move(result);
            return broken_;
        }
        bytes.remove_prefix(newline + 1);
    }
    return std::nullopt;
}

AuditVerifyResult AuditChainVerifier::finish() {
    if (broken_) return *broken_;
    // Bytes after the last line feed are an unfinished line, numbered as the next entry.
    if (!pending_.empty()) return AuditChainBreak{summary_.entries + 1, "the last line has no line feed"};
    return summary_;
}

AuditVerifyResult verify_audit_chain(std::string_view text) {
    AuditChainVerifier verifier;
    // The verifier keeps any break, so feed's result can be dropped here and finish reports it.
    verifier.feed(text);
    return verifier.finish();
}

AuditVerifyResult verify_audit_file(const std::filesystem::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        const std::error_code ec(errno, std::generic_category());
        return AuditChainBreak{0, "failed to open " + path.string() + ": " + ec.message()};
    }
    AuditChainVerifier verifier;
    std::array<char, 65536> buffer;
    for (;;) {
        const auto n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::error_code ec(errno, std::generic_category());
            return AuditChainBreak{0, "failed to read " + path.string() + ": " + ec.message()};
        }
        if (n == 0) break;
        // Reading stops at the first break, since the verifier ignores further input anyway.
        if (verifier.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
    }
    return verifier.finish();
}

}  // namespace vl::gateway::audit
