/*
 * Test helpers that reduce scan results to Span values of kind, offset and end so expectations
 * compare whole vectors, print a Span as kind[offset,end) in failure messages, and share one
 * default-constructed scanner across tests.
 */
#pragma once
// Helpers shared by the scanner tests.

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "security/scanner.h"

namespace vl::security {

/// A finding's kind and span, for compact expectations.
struct Span {
    CredentialKind kind;
    std::uint64_t offset;
    std::uint64_t end;
    // The defaulted equality compares kind, offset and end, so two vectors of spans are equal only
    // with the same findings in the same order.
    bool operator==(const Span&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Span& s) {
    return os << to_string(s.kind) << "[" << s.offset << "," << s.end << ")";
}

inline std::vector<Span> spans(const ScanResult& r) {
    std::vector<Span> out;
    for (const auto& f : r.findings) out.push_back({f.kind, f.offset, f.end});
    return out;
}

inline std::vector<Span> spans_of(const ScanResult& r, CredentialKind kind) {
    std::vector<Span> out;
    for (const auto& f : r.findings) {
        if (f.kind == kind) out.push_back({f.kind, f.offset, f.end});
    }
    return out;
}

inline const CredentialScanner& default_scanner() {
    // Constructed once, on the first call, and shared by every later caller.
    static const CredentialScanner scanner;
    return scanner;
}

}  // namespace vl::security
