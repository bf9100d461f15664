#include "security/scanner.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "security/detectors.h"
#include "security/text_classes.h"

namespace vl::security {
namespace {

using detect::RawFinding;

// How a literal's match is judged.
enum class LiteralRule : std::uint8_t {
    Plain,         // any case, anywhere; the finding runs to the token end
    VendorPrefix,  // exact case, at a token start, token of at least kMinVendorToken bytes
    PrivateKey,    // any case; the finding runs to the end of the matching END line
};

// A vendor key prefix counts only as the start of a token this long (prefix plus body): real
// keys are far longer, while words that merely contain a prefix are short.
constexpr std::size_t kMinVendorToken = 20;

struct BuiltinLiteral {
    std::string_view text;
    CredentialKind kind;
    LiteralRule rule = LiteralRule::Plain;
    std::string_view end_line = {};  // PrivateKey: the line that closes the block
};

constexpr auto kVendor = LiteralRule::VendorPrefix;
constexpr auto kKey = LiteralRule::PrivateKey;

// Order matters: on matches at the same position the earlier literal wins
// ("sk-ant-" before "sk-").
constexpr std::array<BuiltinLiteral, 28> kBuiltinLiterals = {{
    {"sk-ant-", CredentialKind::AnthropicKey, kVendor},
    {"sk-", CredentialKind::OpenAiKey, kVendor},
    {"AKIA", CredentialKind::AwsAccessKey, kVendor},
    {R"("type": "service_account")", CredentialKind::GcpServiceAccount},
    {"DefaultEndpointsProtocol=", CredentialKind::AzureConnectionString},
    {"ghp_", CredentialKind::GitHubPat, kVendor},
    {"ghs_", CredentialKind::GitHubAppToken, kVendor},
    {"xoxb-", CredentialKind::SlackBotToken, kVendor},
    {"xoxp-", CredentialKind::SlackUserToken, kVendor},
    {"xoxa-", CredentialKind::SlackOAuthToken, kVendor},
    {"postgres://", CredentialKind::PostgresUrl},
    {"mysql://", CredentialKind::MysqlUrl},
    {"mongodb://", CredentialKind::MongodbUrl},
    {"-----BEGIN RSA PRIVATE KEY-----", CredentialKind::RsaPrivateKey, kKey, "-----END RSA PRIVATE KEY-----"},
    {"-----BEGIN EC PRIVATE KEY-----", CredentialKind::EcPrivateKey, kKey, "-----END EC PRIVATE KEY-----"},
    {"-----BEGIN OPENSSH PRIVATE KEY-----", CredentialKind::OpensshPrivateKey, kKey,
     "-----END OPENSSH PRIVATE KEY-----"},
    {"-----BEGIN PRIVATE KEY-----", CredentialKind::PrivateKey, kKey, "-----END PRIVATE KEY-----"},
    {"-----BEGIN PGP PRIVATE KEY BLOCK-----", CredentialKind::PgpPrivateKey, kKey,
     "-----END PGP PRIVATE KEY BLOCK-----"},
    {R"("type":"service_account")", CredentialKind::GcpServiceAccount},
    {R"("type" :"service_account")", CredentialKind::GcpServiceAccount},
    {R"("type" : "service_account")", CredentialKind::GcpServiceAccount},
    {"gho_", CredentialKind::GitHubOAuthToken, kVendor},
    {"ghu_", CredentialKind::GitHubUserToken, kVendor},
    {"ghr_", CredentialKind::GitHubRefreshToken, kVendor},
    {"github_pat_", CredentialKind::GitHubPat, kVendor},
    {"xapp-", CredentialKind::SlackAppToken, kVendor},
    {"xoxe-", CredentialKind::SlackRefreshToken, kVendor},
    {"ASIA", CredentialKind::AwsAccessKey, kVendor},
}};

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// A token starts at `pos` when the byte before it is not an ASCII letter or digit. The letter of
// a JSON escape (\n, \t, ...) is a separator too: keys in JSON-encoded text often follow one.
bool token_starts_at(std::string_view text, std::size_t pos) {
    if (pos == 0) return true;
    const auto before = static_cast<unsigned char>(text[pos - 1]);
    if (!ascii_alnum(before)) return true;
    return pos >= 2 && text[pos - 2] == '\\' &&
           std::string_view("bfnrt").find(static_cast<char>(before)) != std::string_view::npos;
}

// One past the end of the first `line` at or after `from` (any case), or the text end.
std::size_t end_of_block(std::string_view text, std::size_t from, std::string_view line) {
    if (line.empty()) return text.size();
    for (std::size_t at = text.find('-', from); at != std::string_view::npos && at + line.size() <= text.size();
         at = text.find('-', at + 1)) {
        if (equal_ignoring_ascii_case(text.substr(at, line.size()), line)) return at + line.size();
    }
    return text.size();
}

[[noreturn]] void panic(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

// Each detector's findings are already in ascending offset order; merging the
// runs (ties go to the earlier detector) equals a stable sort by offset.
std::vector<RawFinding> merge_runs(const std::vector<RawFinding>& all, const std::vector<std::size_t>& run_ends) {
    std::vector<std::size_t> cursor(run_ends.size());
    for (std::size_t r = 1; r < run_ends.size(); ++r) cursor[r] = run_ends[r - 1];
    std::vector<RawFinding> sorted;
    sorted.reserve(all.size());
    while (sorted.size() < all.size()) {
        std::size_t pick = run_ends.size();
        for (std::size_t r = 0; r < run_ends.size(); ++r) {
            if (cursor[r] == run_ends[r]) continue;
            if (pick == run_ends.size() || all[cursor[r]].offset < all[cursor[pick]].offset) pick = r;
        }
        sorted.push_back(all[cursor[pick]++]);
    }
    return sorted;
}

// Same-kind merge over findings in offset order: a finding joins the earlier
// finding of its kind whose end lies past its offset. Only the most recent
// finding of a kind can qualify (every earlier one ends at or before that
// one's offset), so one slot per kind keeps this linear.
std::vector<CredentialFinding> merge_same_kind(const std::vector<RawFinding>& sorted) {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::array<std::size_t, kCredentialKindCount> last{};
    last.fill(kNone);
    std::vector<CredentialFinding> result;
    result.reserve(sorted.size());
    for (const RawFinding& f : sorted) {
        if (f.end <= f.offset) continue;  // an empty span names nothing to redact
        std::size_t& slot = last[static_cast<std::size_t>(f.kind)];
        if (slot != kNone && result[slot].end > f.offset) {
            result[slot].end = std::max(result[slot].end, f.end);
            continue;
        }
        slot = result.size();
        result.push_back(CredentialFinding{f.kind, f.offset, std::string(redaction_label(f.kind)), f.end});
    }
    return result;
}

}  // namespace

CredentialScanner::CredentialScanner() : CredentialScanner(ScannerConfig{}) {}

CredentialScanner CredentialScanner::with_config(ScannerConfig config) { return CredentialScanner(std::move(config)); }

CredentialScanner::CredentialScanner(ScannerConfig config) : disabled_(config.disabled) {
    for (const auto& builtin : kBuiltinLiterals) {
        literals_.emplace_back(builtin.text);
        kinds_.push_back(builtin.kind);
    }
    // An empty literal would match everywhere and carry no information.
    for (auto& custom : config.custom_patterns) {
        if (custom.empty()) continue;
        literals_.push_back(std::move(custom));
        kinds_.push_back(CredentialKind::Custom);
    }
    std::vector<std::string_view> literals(literals_.begin(), literals_.end());
    auto automaton = AhoCorasick::build(literals);
    if (!automaton) panic("AC patterns are always valid");
    automaton_ = std::move(*automaton);
}

namespace {

// The finding of literal `pattern` at `start`, when that literal is there and counts under its
// rule; `case_checked` says the automaton already matched it there, ignoring case.
std::optional<RawFinding> judge(std::string_view text, std::size_t start, std::size_t pattern, std::string_view literal,
                                CredentialKind kind, bool case_checked) {
    const auto rule = pattern < kBuiltinLiterals.size() ? kBuiltinLiterals[pattern].rule : LiteralRule::Plain;
    const std::size_t literal_end = start + literal.size();
    if (literal_end > text.size()) return std::nullopt;
    switch (rule) {
        case LiteralRule::Plain:
            if (!case_checked && !equal_ignoring_ascii_case(text.substr(start, literal.size()), literal)) break;
            return RawFinding{start, text::token_end(text, literal_end), kind};
        case LiteralRule::PrivateKey:
            if (!case_checked && !equal_ignoring_ascii_case(text.substr(start, literal.size()), literal)) break;
            return RawFinding{start, end_of_block(text, literal_end, kBuiltinLiterals[pattern].end_line), kind};
        case LiteralRule::VendorPrefix: {
            if (text.substr(start, literal.size()) != literal || !token_starts_at(text, start)) break;
            const std::size_t end = text::token_end(text, literal_end);
            if (end - start < kMinVendorToken) break;
            return RawFinding{start, end, kind};
        }
    }
    return std::nullopt;
}

}  // namespace

ScanResult CredentialScanner::scan(std::string_view text) const {
    if (disabled_ || text.empty()) return {};
    std::vector<RawFinding> raw;
    std::vector<std::size_t> run_ends;

    // Literals, leftmost first. A match that does not count under its rule gives way to the next
    // literal that does at the same start, else the search goes on one byte further, so a word
    // such as "task-" cannot hide a literal that begins inside it.
    std::size_t from = 0;
    while (auto match = automaton_.find_first(text, from)) {
        std::optional<RawFinding> found;
        std::size_t pattern = match->pattern;
        for (; pattern < literals_.size(); ++pattern) {
            found = judge(text, match->start, pattern, literals_[pattern], kinds_[pattern], pattern == match->pattern);
            if (found) break;
        }
        if (!found) {
            from = match->start + 1;
            continue;
        }
        raw.push_back(*found);
        // A private key block is one finding: nothing inside it is searched again.
        const bool block =
            pattern < kBuiltinLiterals.size() && kBuiltinLiterals[pattern].rule == LiteralRule::PrivateKey;
        from = block ? found->end : match->start + literals_[pattern].size();
    }
    run_ends.push_back(raw.size());

    using Detector = void (*)(std::string_view, std::vector<RawFinding>&);
    for (Detector detector : {detect::digit_runs, detect::email_addresses, detect::high_entropy_tokens,
                              detect::hex_runs, detect::base64_runs, detect::separated_hex, detect::account_keys}) {
        detector(text, raw);
        run_ends.push_back(raw.size());
    }
    if (raw.empty()) return {};
    return ScanResult{merge_same_kind(merge_runs(raw, run_ends))};
}

}  // namespace vl::security
