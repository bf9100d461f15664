#include <gtest/gtest.h>

#include <array>
#include <random>

#include "scanner_test_util.h"

namespace vl::security {
namespace {

// Any byte string, invalid UTF-8 included, scans to well-formed findings:
// ordered by offset, inside the text, and never two overlapping findings of
// the same kind.
void expect_well_formed(const ScanResult& result, std::string_view text) {
    std::array<std::uint64_t, kCredentialKindCount> last_end{};
    std::array<bool, kCredentialKindCount> seen{};
    std::uint64_t previous_offset = 0;
    for (const auto& f : result.findings) {
        ASSERT_LE(f.offset, f.end);
        ASSERT_LE(f.end, text.size());
        ASSERT_GE(f.offset, previous_offset);
        previous_offset = f.offset;
        const auto k = static_cast<std::size_t>(f.kind);
        if (seen[k]) {
            ASSERT_LE(last_end[k], f.offset) << to_string(f.kind);
        }
        seen[k] = true;
        last_end[k] = f.end;
        ASSERT_EQ(f.matched, redaction_label(f.kind));
    }
}

TEST(RobustnessTest, RandomBytesScanAndRedactSafely) {
    std::mt19937 rng(4242);
    // Bias towards bytes the detectors care about, plus arbitrary high bytes.
    const std::string interesting = "0123456789abcdefABCDEF@.-_:;,\"' \t\n=/+sSkK\xC2\xA0\x85\xE2\x80\xA8\xE3\xFF";
    for (int round = 0; round < 3000; ++round) {
        std::string text(rng() % 300, '\0');
        for (auto& ch : text) {
            ch = (rng() % 3 == 0) ? static_cast<char>(rng() % 256) : interesting[rng() % interesting.size()];
        }
        const auto result = default_scanner().scan(text);
        expect_well_formed(result, text);
        if (HasFatalFailure()) return;
        (void)result.redact(text);
    }
}

TEST(RobustnessTest, LongRunsOfSpecialBytesStayBounded) {
    for (char ch : {'@', '1', 'a', '-', ':', '\xE2', '\x80', ' '}) {
        const std::string text(100000, ch);
        const auto result = default_scanner().scan(text);
        expect_well_formed(result, text);
        (void)result.redact(text);
    }
}

TEST(RobustnessTest, DenseEmailsAreAllFound) {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        text += 'u';
        text += std::to_string(i);
        text += "@ex.io ";
    }
    const auto result = default_scanner().scan(text);
    EXPECT_EQ(spans_of(result, CredentialKind::EmailAddress).size(), 1000u);
    const auto redacted = result.redact(text);
    EXPECT_EQ(redacted.find('@'), std::string::npos);
}

}  // namespace
}  // namespace vl::security
