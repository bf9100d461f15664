#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "scanner_test_util.h"

namespace vl::security {
namespace {

using K = CredentialKind;

struct RedactCase {
    const char* name;
    std::string text;
    std::string expected;
};

class ScanAndRedact : public ::testing::TestWithParam<RedactCase> {};

TEST_P(ScanAndRedact, ProducesExactBytes) {
    const auto& c = GetParam();
    EXPECT_EQ(default_scanner().scan(c.text).redact(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanAndRedact,
    ::testing::Values(RedactCase{"CleanTextUnchanged", R"({"tool":"read_file","path":"/tmp/x.txt"})",
                                 R"({"tool":"read_file","path":"/tmp/x.txt"})"},
                      RedactCase{"Email", "contact john.doe@example.com, ok", "contact [REDACTED:EmailAddress], ok"},
                      RedactCase{"EmailBeatsHighEntropy", "aB3dE5gH7jK9@mN1pQ2rS4t.io", "[REDACTED:EmailAddress]"},
                      RedactCase{"KeyBeatsHighEntropy", "sk-aB3dE5gH7jK9mN1pQ2rS4tU6vW x", "[REDACTED:OpenAiKey] x"},
                      RedactCase{"Ssn", "ssn 123-45-6789.", "ssn [REDACTED:SsnPattern]."},
                      RedactCase{"Card", "card 4111 1111 1111 1111", "card [REDACTED:CreditCardLuhn]"},
                      RedactCase{"AzureConnectionString",
                                 "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=abc123==;EndpointSuffix=x",
                                 "[REDACTED:AzureConnectionString];AccountName=acct;[REDACTED:AzureConnectionString];"
                                 "EndpointSuffix=x"},
                      RedactCase{"MultiByteTextAround", "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87 ghp_aaaaaaaaaaaaaaaaaaaa",
                                 "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87 [REDACTED:GitHubPat]"},
                      RedactCase{"InvalidUtf8AroundKey", "\xFF\xFEsk-bbbbbbbbbbbbbbbbbbbb\x80",
                                 "\xFF\xFE[REDACTED:OpenAiKey]"},
                      RedactCase{"TruncatedSequenceBeforeEmail", "\xE2\x80 a@b.co", "\xE2\x80 [REDACTED:EmailAddress]"},
                      RedactCase{"EmbeddedNulBytes", std::string("a\0ghp_aaaaaaaaaaaaaaaaaaaa\0b", 28),
                                 std::string("a\0[REDACTED:GitHubPat]", 22)}),
    [](const auto& info) { return std::string(info.param.name); });

CredentialFinding finding(K kind, std::uint64_t offset, std::uint64_t end) {
    return CredentialFinding{kind, offset, std::string(redaction_label(kind)), end};
}

struct MergeCase {
    const char* name;
    std::string text;
    std::vector<CredentialFinding> findings;
    std::string expected;
};

class RedactMerging : public ::testing::TestWithParam<MergeCase> {};

TEST_P(RedactMerging, ProducesExactBytes) {
    const auto& c = GetParam();
    EXPECT_EQ(ScanResult{c.findings}.redact(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactMerging,
    ::testing::Values(
        MergeCase{"TouchingSpansStaySeparate",
                  "abcdef",
                  {finding(K::EmailAddress, 0, 3), finding(K::SsnPattern, 3, 6)},
                  "[REDACTED:EmailAddress][REDACTED:SsnPattern]"},
        MergeCase{"HigherPriorityTakesSpan",
                  "abcdef",
                  {finding(K::GenericHighEntropy, 0, 4), finding(K::EmailAddress, 2, 6)},
                  "[REDACTED:EmailAddress]"},
        MergeCase{"LowerPriorityJoinsOnly",
                  "abcdefg",
                  {finding(K::EmailAddress, 0, 4), finding(K::GenericHighEntropy, 1, 6)},
                  "[REDACTED:EmailAddress]g"},
        MergeCase{"EqualPriorityEarlierKeeps",
                  "abcdef",
                  {finding(K::SsnPattern, 0, 4), finding(K::OpenAiKey, 2, 6)},
                  "[REDACTED:SsnPattern]"},
        MergeCase{"ChainOfOverlaps",
                  "abcdefghijkl",
                  {finding(K::GenericHighEntropy, 0, 5), finding(K::SsnPattern, 2, 4), finding(K::EmailAddress, 4, 12)},
                  "[REDACTED:SsnPattern]"},
        MergeCase{"InputOrderDoesNotMatter",
                  "abcdefg",
                  {finding(K::EmailAddress, 2, 6), finding(K::GenericHighEntropy, 0, 3)},
                  "[REDACTED:EmailAddress]g"},
        MergeCase{"EqualOffsetsSortedByEnd",
                  "abcdefg",
                  {finding(K::SsnPattern, 1, 5), finding(K::OpenAiKey, 1, 3)},
                  "a[REDACTED:OpenAiKey]fg"},
        MergeCase{"SpanPastTextEndSkipped", "abcdef", {finding(K::SsnPattern, 4, 10)}, "abcdef"},
        MergeCase{"SpanWithoutEndSkipped", "abcdef", {finding(K::SsnPattern, 2, 0)}, "abcdef"},
        MergeCase{"SpanInsideCharacterSkipped",
                  "a\xC3\xA9"
                  "b",
                  {finding(K::SsnPattern, 2, 3)},
                  "a\xC3\xA9"
                  "b"},
        MergeCase{"SpanOnCharacterBoundaries",
                  "a\xC3\xA9"
                  "b",
                  {finding(K::SsnPattern, 1, 3)},
                  "a[REDACTED:SsnPattern]b"},
        MergeCase{"EmptySpanInsertsLabel", "abc", {finding(K::SsnPattern, 2, 2)}, "ab[REDACTED:SsnPattern]c"},
        MergeCase{"SkippedSpanKeepsLaterOnes",
                  "abcdef",
                  {finding(K::SsnPattern, 1, 0), finding(K::OpenAiKey, 4, 5)},
                  "abcd[REDACTED:OpenAiKey]f"}),
    [](const auto& info) { return std::string(info.param.name); });

// The straightforward form of redaction: sort, merge, then replace the merged
// spans in place from the last to the first.
std::string redact_back_to_front(const std::vector<CredentialFinding>& findings, std::string text) {
    std::vector<const CredentialFinding*> order;
    for (const auto& f : findings) order.push_back(&f);
    std::stable_sort(order.begin(), order.end(),
                     [](auto* a, auto* b) { return a->offset != b->offset ? a->offset < b->offset : a->end < b->end; });
    struct Merged {
        std::string label;
        std::uint64_t start, end;
        K kind;
    };
    std::vector<Merged> spans;
    for (auto* f : order) {
        if (!spans.empty() && f->offset < spans.back().end) {
            spans.back().end = std::max(spans.back().end, f->end);
            if (kind_priority(f->kind) > kind_priority(spans.back().kind)) {
                spans.back().label = f->matched;
                spans.back().kind = f->kind;
            }
        } else {
            spans.push_back({f->matched, f->offset, f->end, f->kind});
        }
    }
    auto boundary = [](const std::string& s, std::uint64_t i) {
        return i == 0 || i == s.size() || (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80);
    };
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->start <= it->end && it->end <= text.size() && boundary(text, it->start) && boundary(text, it->end)) {
            text.replace(it->start, it->end - it->start, it->label);
        }
    }
    return text;
}

TEST(RedactionEquivalenceTest, MatchesBackToFrontReplacement) {
    std::mt19937 rng(777);
    const std::vector<std::string> pieces = {"a", "b", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int piece_count = static_cast<int>(rng() % 20);
        for (int i = 0; i < piece_count; ++i) text += pieces[rng() % pieces.size()];
        std::vector<CredentialFinding> findings;
        const int finding_count = static_cast<int>(rng() % 8);
        for (int i = 0; i < finding_count; ++i) {
            const std::uint64_t offset = rng() % (text.size() + 3);
            const std::uint64_t end = (rng() % 5 == 0) ? rng() % (text.size() + 3) : offset + rng() % 8;
            const auto kind = static_cast<K>(rng() % kCredentialKindCount);
            findings.push_back(finding(kind, offset, end));
        }
        ASSERT_EQ(ScanResult{findings}.redact(text), redact_back_to_front(findings, text)) << "round " << round;
        // The same findings as spans (their labels their kinds'), in any order and in offset order.
        FindingSpans spans;
        for (const auto& f : findings) spans.push_back(FindingSpan{f.offset, f.end, f.kind});
        ASSERT_EQ(redact_spans(text, spans), redact_back_to_front(findings, text)) << "round " << round;
        std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
        ASSERT_EQ(redact_spans(text, spans), redact_back_to_front(findings, text)) << "round " << round;
    }
}

TEST(RedactionEquivalenceTest, TextsDenseWithFindingsAreRedactedWhole) {
    // A finding every few bytes, of every kind the texts hold, overlapping ones among them: spans and findings give
    // the copy the straightforward replacement gives.
    const std::vector<std::string> words = {"a@b.co ", "123-45-6789 ", "4111111111111111 ", "x@y.io@z.org ",
                                            "ghp_aB3dE5gH7jK9mN1pQ2rS4tU6vW "};
    for (const auto& word : words) {
        std::string text;
        for (int i = 0; i < 2000; ++i) text += word;
        const auto spans = default_scanner().scan_spans(text);
        const auto result = default_scanner().scan(text);
        ASSERT_EQ(spans.size(), result.findings.size()) << word;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            ASSERT_EQ(spans[i], (FindingSpan{result.findings[i].offset, result.findings[i].end, result.findings[i].kind}))
                << word << " finding " << i;
        }
        ASSERT_GE(spans.size(), 2000u) << word;
        EXPECT_EQ(redact_spans(text, spans), redact_back_to_front(result.findings, text)) << word;
        EXPECT_EQ(result.redact(text), redact_back_to_front(result.findings, text)) << word;
    }
}

TEST(RedactionEquivalenceTest, ScanResultsMatchBackToFrontReplacement) {
    const std::vector<std::string> texts = {
        "mail a@b.io and aB3dE5gH7jK9@mN1pQ2rS4t.io, key sk-ant-xyz",
        "card 4111111111111111 ssn 123-45-6789; token ghp_aB3dE5gH7jK9mN1pQ2rS4tU6vW",
        "x@y.io@z.org q@r.st \"w@v.io\"",
    };
    for (const auto& text : texts) {
        const auto result = default_scanner().scan(text);
        EXPECT_EQ(result.redact(text), redact_back_to_front(result.findings, text)) << text;
    }
}

}  // namespace
}  // namespace vl::security
