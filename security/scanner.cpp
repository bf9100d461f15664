#include "security/scanner.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "security/detectors.h"
#include "security/literals.h"
#include "security/text_classes.h"

namespace vl::security {
namespace {

using detect::RawFinding;

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

bool ascii_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// A token starts at `pos` when the byte before it is not an ASCII letter or digit. The letter of
// a JSON escape (\n, \t, ...) is a separator too: keys in JSON-encoded text often follow one. So
// are the hex digits of a percent escape ("%3D", "%2F", ...): a URL query carries a key right
// after an encoded "=".
bool token_starts_at(std::string_view text, std::size_t pos) {
    if (pos == 0) return true;
    const auto before = static_cast<unsigned char>(text[pos - 1]);
    if (!ascii_alnum(before)) return true;
    if (pos >= 2 && text[pos - 2] == '\\' &&
        std::string_view("bfnrt").find(static_cast<char>(before)) != std::string_view::npos) {
        return true;
    }
    return pos >= 3 && text[pos - 3] == '%' && ascii_hex(text[pos - 2]) && ascii_hex(text[pos - 1]);
}

// One past the end of the first `line` at or after `from` (any case), or the text end.
std::size_t end_of_block(std::string_view text, std::size_t from, std::string_view line) {
    if (line.empty()) return text.size();
    // The line's first byte that differs from its first byte (the "E" after the hyphens) is
    // looked at before the whole line is compared, so a run of hyphens costs one look per byte.
    const std::size_t probe = std::min(line.find_first_not_of(line[0]), line.size() - 1);
    const char wanted = fold(line[probe]);
    for (std::size_t at = from; at + line.size() <= text.size(); ++at) {
        if (fold(text[at + probe]) == wanted && equal_ignoring_ascii_case(text.substr(at, line.size()), line)) {
            return at + line.size();
        }
    }
    return text.size();
}

[[noreturn]] void panic(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

// The findings in offset order, overlapping findings of one kind merged, in place. Each detector's findings are
// already in ascending offset order: merging each run into the runs before it, stably, orders them as a stable sort
// by offset would (ties go to the earlier detector), and a run merged with a short one needs a buffer no larger than
// the short one. A finding then joins the earlier finding of its kind whose end lies past its offset; only the most
// recent finding of a kind can qualify (every earlier one ends at or before that one's offset), so one slot per kind
// keeps this linear. What is kept is written over what was read, so nothing the size of the list is allocated.
void merge_findings(FindingSpans& all, const std::vector<std::size_t>& run_ends) {
    const auto by_offset = [](const RawFinding& a, const RawFinding& b) { return a.offset < b.offset; };
    for (std::size_t r = 1; r < run_ends.size(); ++r) {
        const auto middle = all.begin() + static_cast<std::ptrdiff_t>(run_ends[r - 1]);
        const auto last = all.begin() + static_cast<std::ptrdiff_t>(run_ends[r]);
        if (middle != all.begin() && middle != last) std::inplace_merge(all.begin(), middle, last, by_offset);
    }
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::array<std::size_t, kCredentialKindCount> latest{};
    latest.fill(kNone);
    std::size_t kept = 0;
    for (std::size_t taken = 0; taken < all.size(); ++taken) {
        const RawFinding f = all[taken];
        if (f.end <= f.offset) continue;  // an empty span names nothing to redact
        std::size_t& slot = latest[static_cast<std::size_t>(f.kind)];
        if (slot != kNone && all[slot].end > f.offset) {
            all[slot].end = std::max(all[slot].end, f.end);
            continue;
        }
        slot = kept;
        all[kept++] = f;
    }
    all.resize(kept);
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
    for (std::size_t i = 0; i < literals_.size(); ++i) {
        alternatives_.emplace_back();
        for (std::size_t j = i + 1; j < literals_.size(); ++j) {
            const std::size_t common = std::min(literals_[i].size(), literals_[j].size());
            if (equal_ignoring_ascii_case(std::string_view(literals_[i]).substr(0, common),
                                          std::string_view(literals_[j]).substr(0, common))) {
                alternatives_[i].push_back(j);
            }
        }
    }
    std::vector<std::string_view> literals(literals_.begin(), literals_.end());
    auto automaton = AhoCorasick::build(literals);
    if (!automaton) panic("AC patterns are always valid");
    automaton_ = std::move(*automaton);
}

namespace {

// The token ends of one literal pass. One walk to a token's end answers every position from where
// it started up to that end (no boundary lies between), so a token holding thousands of literals
// ("sk-sk-sk-...", "mysql://mysql://...") is walked once instead of once per literal, which made
// the pass quadratic. Asked positions never fall back by more than a literal's length (matches
// start at or after the previous start), and only that gap is walked again.
class TokenEnds {
public:
    explicit TokenEnds(std::string_view text) : text_(text) {}

    std::size_t at(std::size_t pos) {
        if (known_ && pos >= from_ && pos <= end_) return end_;
        if (known_ && pos < from_) {
            const std::size_t end = text::token_end(text_, pos, from_);
            if (end < from_) return end;
            from_ = pos;
            return end_;
        }
        known_ = true;
        from_ = pos;
        end_ = text::token_end(text_, pos);
        return end_;
    }

private:
    std::string_view text_;
    bool known_ = false;
    std::size_t from_ = 0;  // while known_: no boundary in [from_, end_)
    std::size_t end_ = 0;
};

// The finding of literal `pattern` at `start`, when that literal is there and counts under its
// rule; `case_checked` says the automaton already matched it there, ignoring case.
std::optional<RawFinding> judge(std::string_view text, TokenEnds& token_ends, std::size_t start, std::size_t pattern,
                                std::string_view literal, CredentialKind kind, bool case_checked) {
    const auto rule = pattern < kBuiltinLiterals.size() ? kBuiltinLiterals[pattern].rule : LiteralRule::Plain;
    const std::size_t literal_end = start + literal.size();
    if (literal_end > text.size()) return std::nullopt;
    switch (rule) {
        case LiteralRule::Plain:
            if (!case_checked && !equal_ignoring_ascii_case(text.substr(start, literal.size()), literal)) break;
            return RawFinding{start, token_ends.at(literal_end), kind};
        case LiteralRule::PrivateKey:
            if (!case_checked && !equal_ignoring_ascii_case(text.substr(start, literal.size()), literal)) break;
            return RawFinding{start, end_of_block(text, literal_end, kBuiltinLiterals[pattern].end_line), kind};
        case LiteralRule::VendorPrefix: {
            if (text.substr(start, literal.size()) != literal || !token_starts_at(text, start)) break;
            const std::size_t end = token_ends.at(literal_end);
            if (end - start < kMinVendorToken) break;
            return RawFinding{start, end, kind};
        }
    }
    return std::nullopt;
}

}  // namespace

ScanResult CredentialScanner::scan(std::string_view text) const {
    ScanResult result;
    FindingSpans spans = scan_spans(text);
    result.findings.reserve(spans.size());
    for (const FindingSpan& f : spans) {
        result.findings.push_back(CredentialFinding{f.kind, f.offset, std::string(redaction_label(f.kind)), f.end});
    }
    return result;
}

FindingSpans CredentialScanner::scan_spans(std::string_view text) const {
    if (disabled_ || text.empty()) return {};
    FindingSpans raw;
    std::vector<std::size_t> run_ends;

    // Literals, leftmost first. A match that does not count under its rule gives way to the next
    // literal that does at the same start, else the search goes on one byte further, so a word
    // such as "task-" cannot hide a literal that begins inside it.
    TokenEnds token_ends(text);
    std::array<std::uint64_t, kCredentialKindCount> covered_to{};  // per kind: end of its last literal finding
    std::size_t from = 0;
    while (auto match = automaton_.find_first(text, from)) {
        std::size_t pattern = match->pattern;
        auto found = judge(text, token_ends, match->start, pattern, literals_[pattern], kinds_[pattern], true);
        for (const std::size_t other : alternatives_[match->pattern]) {
            if (found) break;
            pattern = other;
            found = judge(text, token_ends, match->start, pattern, literals_[pattern], kinds_[pattern], false);
        }
        if (!found) {
            from = match->start + 1;
            continue;
        }
        // A finding inside an earlier one of its kind would be merged into it without a trace;
        // leaving it out keeps a token of thousands of repeated prefixes at one finding.
        std::uint64_t& covered = covered_to[static_cast<std::size_t>(found->kind)];
        if (found->end > covered) {
            raw.push_back(*found);
            covered = found->end;
        }
        // A private key block is one finding: nothing inside it is searched again.
        const bool block =
            pattern < kBuiltinLiterals.size() && kBuiltinLiterals[pattern].rule == LiteralRule::PrivateKey;
        from = block ? found->end : match->start + literals_[pattern].size();
    }
    run_ends.push_back(raw.size());

    using Detector = void (*)(std::string_view, FindingSpans&);
    for (Detector detector : {detect::digit_runs, detect::email_addresses, detect::high_entropy_tokens,
                              detect::hex_runs, detect::base64_runs, detect::separated_hex, detect::account_keys}) {
        detector(text, raw);
        run_ends.push_back(raw.size());
    }
    if (raw.empty()) return {};
    merge_findings(raw, run_ends);
    return raw;
}

}  // namespace vl::security
