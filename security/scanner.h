#pragma once
// Credential scanner: finds credentials and sensitive data in a text and
// produces a redacted copy of it.
//
// The input is any byte string. It is meant to be UTF-8, but invalid UTF-8 is
// handled safely: every offset is a byte offset into the scanned text.
// A finding never carries the credential's text, only the redaction label of
// its kind, so findings can be logged and stored.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/aho_corasick.h"

namespace vl::security {

/// The kinds of sensitive data the scanner reports. Stored as one byte; the
/// numeric values are part of the persisted form.
enum class CredentialKind : std::uint8_t {
    AnthropicKey = 0,
    AwsAccessKey = 1,
    GcpServiceAccount = 2,
    OpenAiKey = 3,
    AzureConnectionString = 4,
    GitHubAppToken = 5,
    GitHubOAuthToken = 6,
    GitHubPat = 7,
    GitHubRefreshToken = 8,
    GitHubUserToken = 9,
    SlackAppToken = 10,
    SlackBotToken = 11,
    SlackOAuthToken = 12,
    SlackRefreshToken = 13,
    SlackUserToken = 14,
    MongodbUrl = 15,
    MysqlUrl = 16,
    PostgresUrl = 17,
    EcPrivateKey = 18,
    OpensshPrivateKey = 19,
    PgpPrivateKey = 20,
    PrivateKey = 21,
    RsaPrivateKey = 22,
    CreditCardLuhn = 23,
    EmailAddress = 24,
    SsnPattern = 25,
    GenericHighEntropy = 26,
    Custom = 27,
};

/// Number of `CredentialKind` values.
inline constexpr std::size_t kCredentialKindCount = 28;

/// The kind's text form (its variant name, e.g. "GitHubPat").
std::string_view to_string(CredentialKind kind);

/// Parses the text form; nullopt for an unknown name (exact, case-sensitive).
std::optional<CredentialKind> credential_kind_from_string(std::string_view name);

/// The redaction label: "[REDACTED:" + name + "]".
std::string_view redaction_label(CredentialKind kind);

/// Priority when overlapping findings are merged for redaction (higher wins):
/// EmailAddress 1, GenericHighEntropy 0, every other kind 2.
int kind_priority(CredentialKind kind);

/// One detected span. `matched` is the kind's redaction label, never the
/// credential. `end` (one past the last byte) is not part of the JSON form;
/// a finding read from JSON has `end` 0.
struct CredentialFinding {
    CredentialKind kind{};
    std::uint64_t offset = 0;
    std::string matched;
    std::uint64_t end = 0;

    bool operator==(const CredentialFinding&) const = default;
};

/// A finding without its label (which is always its kind's, redaction_label):
/// what a redaction and a count of the findings need, in 24 bytes and no
/// allocation, where a CredentialFinding also holds its label's text. A text
/// dense with findings (one every few bytes) holds hundreds of thousands.
struct FindingSpan {
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
    CredentialKind kind{};

    bool operator==(const FindingSpan&) const = default;
};

/// The spans of one scan. A deque rather than a vector: a list that grows by
/// doubling holds its old and its new copy at once, and leaves up to as much
/// again unused, where blocks of a few hundred bytes hold what was found and
/// no more (a text of 4 MiB can hold 600,000 findings, 14 MB of spans).
using FindingSpans = std::deque<FindingSpan>;

/// `text` in which every merged run of `spans` is replaced by the label of its
/// winning kind: exactly what ScanResult::redact gives for findings of the same
/// spans that carry their kinds' labels. Spans in offset order are merged as
/// they come, without a copy of the list; others are ordered first. The result
/// is allocated once, at its final size.
std::string redact_spans(std::string_view text, const FindingSpans& spans);

/// The findings of one scan, ordered by offset (ties keep detector order),
/// with overlapping findings of the same kind merged.
struct ScanResult {
    std::vector<CredentialFinding> findings;

    /// A copy of `text` (the text that was scanned) in which every merged span
    /// of the findings is replaced by the label of its winning kind. Overlapping
    /// findings are merged; the higher kind priority wins, the earlier finding on
    /// equal priority. Spans that do not fit the text, or whose ends do not fall
    /// on character boundaries, are left out.
    std::string redact(std::string_view text) const;

    bool empty() const { return findings.empty(); }
};

/// Options of a scanner.
struct ScannerConfig {
    /// Extra literals (ASCII case-insensitive, anywhere in the text), each
    /// reported as kind Custom.
    /// Empty patterns are ignored.
    std::vector<std::string> custom_patterns;
    /// When true, every scan returns no findings.
    bool disabled = false;
};

/// An immutable scanner; share it read-only between threads.
class CredentialScanner {
public:
    /// A scanner with the built-in literals and no custom patterns.
    CredentialScanner();

    /// Builds the literal list (built-ins, then the custom patterns in order)
    /// and its automaton.
    static CredentialScanner with_config(ScannerConfig config);

    /// Runs every detector over `text`. Never fails; no side effects.
    /// Vendor key prefixes (the AWS, OpenAI, Anthropic, GitHub and Slack key and
    /// token prefixes) count only in the case the vendor issues them, at the
    /// start of a token (not after an ASCII letter or digit, except the letter
    /// of a JSON escape such as \n and the hex digits of a percent escape such
    /// as %3D) that is at least 20 bytes long; every other
    /// literal matches in any case. A private-key begin line is reported
    /// together with the block up to its END line, or to the text end when the
    /// block is not closed. Findings never have an empty span.
    ScanResult scan(std::string_view text) const;

    /// The findings of scan() as spans, in the same order. Besides the spans
    /// it returns, a scan holds nothing the size of its findings.
    FindingSpans scan_spans(std::string_view text) const;

private:
    explicit CredentialScanner(ScannerConfig config);

    std::vector<std::string> literals_;  // in literal order: built-ins, then custom patterns
    std::vector<CredentialKind> kinds_;  // one per literal, in literal order
    // Per literal: the later literals that can also be present where it matches (one is a prefix
    // of the other, ignoring case), in literal order. Only these can take a match's place when
    // the matched literal does not count there.
    std::vector<std::vector<std::size_t>> alternatives_;
    AhoCorasick automaton_;
    bool disabled_ = false;
};

}  // namespace vl::security
