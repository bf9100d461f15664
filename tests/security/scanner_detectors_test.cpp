#include <gtest/gtest.h>

#include "scanner_test_util.h"

namespace vl::security {
namespace {

using K = CredentialKind;

struct DetectorCase {
    const char* name;
    std::string text;
    K kind;
    std::vector<Span> expected;  // findings of `kind` only
};

class StructuralDetection : public ::testing::TestWithParam<DetectorCase> {};

TEST_P(StructuralDetection, ReportsExpectedSpans) {
    const auto& c = GetParam();
    EXPECT_EQ(spans_of(default_scanner().scan(c.text), c.kind), c.expected);
}

std::string repeat(std::string_view s, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += s;
    return out;
}

// 22 distinct characters: entropy log2(22) < 4.5 on its own, log2(24) > 4.5
// with a quotation mark and a comma added.
const std::string kDistinct22 = "aB3dE5gH7jK9mN1pQ2rS4t";
const std::string kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

INSTANTIATE_TEST_SUITE_P(
    DigitRuns, StructuralDetection,
    ::testing::Values(
        DetectorCase{"SsnBeforeFullStop", "123-45-6789.", K::SsnPattern, {{K::SsnPattern, 0, 11}}},
        DetectorCase{"SsnAtTextEnd", "ssn:123-45-6789", K::SsnPattern, {{K::SsnPattern, 4, 15}}},
        DetectorCase{"SsnRightAfterLetter", "abc123-45-6789", K::SsnPattern, {{K::SsnPattern, 3, 14}}},
        DetectorCase{"SsnFollowedByBlank", "123-45-6789 next", K::SsnPattern, {{K::SsnPattern, 0, 11}}},
        DetectorCase{"SsnWrongGrouping", "12-345-6789", K::SsnPattern, {}},
        DetectorCase{"SsnLongerRun", "123-45-67890", K::SsnPattern, {}},
        DetectorCase{"CardInGroupsOfFour", "4111 1111 1111 1111", K::CreditCardLuhn, {{K::CreditCardLuhn, 0, 19}}},
        DetectorCase{"CardPlain", "card=4111111111111111;", K::CreditCardLuhn, {{K::CreditCardLuhn, 5, 21}}},
        DetectorCase{
            "CardTrailingBlankLeftOut", "4111 1111 1111 1111 x", K::CreditCardLuhn, {{K::CreditCardLuhn, 0, 19}}},
        DetectorCase{
            "CardBeforeBlanksAndADigit", "4111111111111111        5", K::CreditCardLuhn, {{K::CreditCardLuhn, 0, 16}}},
        DetectorCase{"CardLuhnFailure", "4111 1111 1111 1112", K::CreditCardLuhn, {}},
        DetectorCase{"TwelveDigits", "411111111116", K::CreditCardLuhn, {}},
        DetectorCase{"TwentyDigits", "41111111111111111113", K::CreditCardLuhn, {}},
        DetectorCase{
            "CardAfterAnotherNumber", "0000000000 4111111111111111", K::CreditCardLuhn, {{K::CreditCardLuhn, 11, 27}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Emails, StructuralDetection,
    ::testing::Values(
        DetectorCase{
            "BetweenBlankAndComma", "contact john.doe@example.com, ok", K::EmailAddress, {{K::EmailAddress, 8, 28}}},
        DetectorCase{"MinimalDomain", "a@b.c", K::EmailAddress, {{K::EmailAddress, 0, 5}}},
        DetectorCase{"AngleBracketStartsLocalPart", "<a@b.co>", K::EmailAddress, {{K::EmailAddress, 1, 8}}},
        DetectorCase{"AfterNoBreakSpace",
                     "x\xC2\xA0"
                     "bob@ex.com",
                     K::EmailAddress,
                     {{K::EmailAddress, 3, 13}}},
        DetectorCase{"AfterIdeographicSpace",
                     "\xE3\x80\x80"
                     "bob@ex.com",
                     K::EmailAddress,
                     {{K::EmailAddress, 3, 13}}},
        DetectorCase{
            "TwoAddresses", "a@x.io;b@y.io", K::EmailAddress, {{K::EmailAddress, 0, 6}, {K::EmailAddress, 7, 13}}},
        DetectorCase{"LocalPart64", repeat("l", 64) + "@ex.com", K::EmailAddress, {{K::EmailAddress, 0, 71}}},
        DetectorCase{"LocalPart65", repeat("l", 65) + "@ex.com", K::EmailAddress, {}},
        DetectorCase{"LocalPart65AfterBlank", "x " + repeat("l", 65) + "@ex.com", K::EmailAddress, {}},
        DetectorCase{"EmptyLocalPart", " @ex.com", K::EmailAddress, {}},
        DetectorCase{"DomainWithoutDot", "a@localhost", K::EmailAddress, {}},
        DetectorCase{"TwoByteDomain", "a@b.", K::EmailAddress, {}},
        DetectorCase{"DotAfterDomainEnd", "a@bcd .e", K::EmailAddress, {}},
        DetectorCase{"DomainCappedAt255", "a@b." + repeat("c", 300), K::EmailAddress, {{K::EmailAddress, 0, 257}}},
        DetectorCase{"DomainCapKeepsWholeCharacter",
                     "a@b." + repeat("c", 252) + "\xC3\xA9" + "zz",
                     K::EmailAddress,
                     {{K::EmailAddress, 0, 258}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    HighEntropy, StructuralDetection,
    ::testing::Values(
        DetectorCase{
            "TokenStopsBeforeQuote", kDistinct22 + "\", x", K::GenericHighEntropy, {{K::GenericHighEntropy, 0, 22}}},
        DetectorCase{"ShortTokenIgnored", "x " + kDistinct22.substr(0, 17) + "\", x", K::GenericHighEntropy, {}},
        DetectorCase{"LowEntropyToken", repeat("ab", 15), K::GenericHighEntropy, {}},
        DetectorCase{
            "HexRun64", "h=" + repeat("0123456789abcdef", 4), K::GenericHighEntropy, {{K::GenericHighEntropy, 2, 66}}},
        DetectorCase{"HexRun63", "h=" + repeat("0123456789abcdef", 4).substr(1), K::GenericHighEntropy, {}},
        DetectorCase{"Base64RunLongerThanToken",
                     "k " + kBase64Alphabet + "AB",
                     K::GenericHighEntropy,
                     {{K::GenericHighEntropy, 2, 68}}},
        DetectorCase{"Base64RunLowEntropy", repeat("wxyz", 20), K::GenericHighEntropy, {}},
        DetectorCase{"SeparatedHexWithoutOuterColons",
                     ":" + repeat("ab:", 31) + "ab:",
                     K::GenericHighEntropy,
                     {{K::GenericHighEntropy, 1, 96}}},
        DetectorCase{"SeparatedHexTooFewDigits", repeat("ab:", 31) + "a", K::GenericHighEntropy, {}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    StorageAccountKeys, StructuralDetection,
    ::testing::Values(
        DetectorCase{"ConnectionStringGivesTwoFindings",
                     "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=abc123==;EndpointSuffix=x",
                     K::AzureConnectionString,
                     {{K::AzureConnectionString, 0, 30}, {K::AzureConnectionString, 48, 67}}},
        DetectorCase{"KeyRunsToTextEnd", "AccountKey=", K::AzureConnectionString, {{K::AzureConnectionString, 0, 11}}},
        DetectorCase{"RepeatedKeyInOneToken",
                     "AccountKey=AccountKey=x",
                     K::AzureConnectionString,
                     {{K::AzureConnectionString, 0, 23}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScanOrderTest, DifferentKindsOverlapButAreNotMerged) {
    // A token that is both an e-mail address and high-entropy text.
    const std::string text = "aB3dE5gH7jK9@mN1pQ2rS4t.io";
    EXPECT_EQ(spans(default_scanner().scan(text)),
              (std::vector<Span>{{K::EmailAddress, 0, 26}, {K::GenericHighEntropy, 0, 26}}));
}

TEST(ScanOrderTest, FindingsAreOrderedByOffsetThenDetector) {
    const std::string text = "ghp_aaaaaaaaaaaaaaaaaaaa 123-45-6789;a@b.io sk-bbbbbbbbbbbbbbbbbbbb";
    EXPECT_EQ(spans(default_scanner().scan(text)),
              (std::vector<Span>{
                  {K::GitHubPat, 0, 24}, {K::SsnPattern, 25, 36}, {K::EmailAddress, 37, 43}, {K::OpenAiKey, 44, 67}}));
}

TEST(ScanOrderTest, SameKindFindingsFromDifferentDetectorsMerge) {
    // Hex run [2,66) and base64 run [2,106) are both high-entropy findings.
    const std::string text = "h=" + repeat("0123456789abcdef", 4) + "ghijklmnopqrstuvwxyzGHIJKLMNOPQRSTUVWXYZ";
    EXPECT_EQ(spans_of(default_scanner().scan(text), K::GenericHighEntropy),
              (std::vector<Span>{{K::GenericHighEntropy, 2, 106}}));
}

}  // namespace
}  // namespace vl::security
