// Social-security and card numbers as they appear in sentences: at the end of the text, followed by words, a
// full stop or another number, after and beside other numbers, and inside longer digit strings that are not such
// numbers. Then a corpus of sentences with numbers and of realistic negatives (dates, phone numbers, order ids,
// versions, long digit strings, tracking numbers, years, bins, longer numbers in groups of four), with its recall
// and false positives, and generated tracking numbers, none of which is a card.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "scanner_test_util.h"

namespace vl::security {
namespace {

using K = CredentialKind;

struct NumberCase {
    const char* name;
    std::string text;
    std::vector<Span> expected;  // the SsnPattern and CreditCardLuhn findings, in order
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

std::vector<Span> number_spans(const ScanResult& result) {
    std::vector<Span> out;
    for (const auto& f : result.findings) {
        if (f.kind == K::SsnPattern || f.kind == K::CreditCardLuhn) out.push_back({f.kind, f.offset, f.end});
    }
    return out;
}

class NumbersInText : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumbersInText, AreFoundAsTheyAreAtTheEndOfTheText) {
    const auto& c = GetParam();
    EXPECT_EQ(number_spans(default_scanner().scan(c.text)), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Ssn, NumbersInText,
    ::testing::Values(
        NumberCase{"AtTheEnd", "SSN 123-45-6789", {{K::SsnPattern, 4, 15}}},
        NumberCase{"FollowedByText", "SSN 123-45-6789 is mine", {{K::SsnPattern, 4, 15}}},
        NumberCase{"TwoInASentence",
                   "ours: 123-45-6789 and 987-65-4320 too",
                   {{K::SsnPattern, 6, 17}, {K::SsnPattern, 22, 33}}},
        NumberCase{"FullStop", "SSN 123-45-6789.", {{K::SsnPattern, 4, 15}}},
        NumberCase{"AnotherNumberAfter", "123-45-6789 987-65-4320", {{K::SsnPattern, 0, 11}, {K::SsnPattern, 12, 23}}},
        NumberCase{"AnotherNumberBefore", "no. 7 123-45-6789", {{K::SsnPattern, 6, 17}}},
        NumberCase{"BlanksAfter", "123-45-6789   ", {{K::SsnPattern, 0, 11}}},
        NumberCase{"HyphensAfter", "ssn 123-45-6789-- checked", {{K::SsnPattern, 4, 15}}},
        NumberCase{"BlankAndHyphenAfter", "123-45-6789 - employee", {{K::SsnPattern, 0, 11}}},
        NumberCase{"RightAfterALetter", "id123-45-6789 x", {{K::SsnPattern, 2, 13}}},
        // Inside a longer digit string it is not a social-security number.
        NumberCase{"DigitBefore", "0123-45-6789 x", {}},
        NumberCase{"DigitAfter", "123-45-67890 x", {}},
        NumberCase{"GroupAfter", "123-45-6789-0001 x", {}},
        NumberCase{"GroupAfterAHyphenAndBlank", "123-45-6789- 0001 x", {}},
        NumberCase{"HyphenBefore", "0-123-45-6789 x", {}},
        NumberCase{"LastGroupTooLong", "000000000000 123-45-67891 x", {}},
        NumberCase{"WrongGrouping", "12-345-6789 x", {}},
        NumberCase{"BlanksForHyphens", "123 45 6789 x", {}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Card, NumbersInText,
    ::testing::Values(
        NumberCase{"AtTheEnd", "card 4111 1111 1111 1111", {{K::CreditCardLuhn, 5, 24}}},
        NumberCase{"FollowedByText", "card 4111 1111 1111 1111 exp 12/27", {{K::CreditCardLuhn, 5, 24}}},
        NumberCase{"FullStop", "card 4111111111111111.", {{K::CreditCardLuhn, 5, 21}}},
        NumberCase{"HyphensAfter", "4111-1111-1111-1111- x", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"BlanksThenANumber", "4111111111111111        5", {{K::CreditCardLuhn, 0, 16}}},
        NumberCase{"NextToAnSsn", "4111111111111111, 123-45-6789",
                   {{K::CreditCardLuhn, 0, 16}, {K::SsnPattern, 18, 29}}},
        // Its groups tell where a card ends and a shorter number after it begins.
        NumberCase{"AnotherNumberAfter", "4111 1111 1111 1111 12", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"InsideALongerDigitString", "41111111111111111113 x", {}},
        NumberCase{"LuhnFailure", "card 4111 1111 1111 1112 exp", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// However many numbers come before it in the same stretch of digits, blanks and hyphens.
INSTANTIATE_TEST_SUITE_P(
    AfterOtherNumbers, NumbersInText,
    ::testing::Values(
        NumberCase{"SsnAfterAnOrderIdAndADate",
                   "Order 12345678 2024-01-15 123-45-6789 on file",
                   {{K::SsnPattern, 26, 37}}},
        NumberCase{"SsnAfterTwoDates", "ref 2024-01-15 2024-02-16 123-45-6789 thanks", {{K::SsnPattern, 26, 37}}},
        NumberCase{"CardAfterThreeDates",
                   "dates 2024-01-15 2024-01-16 2024-01-17 4111-1111-1111-1111 ok",
                   {{K::CreditCardLuhn, 39, 58}}},
        NumberCase{"GroupsOfFourAfterADate", "2024-01-15 4111 1111 1111 1111", {{K::CreditCardLuhn, 11, 30}}},
        NumberCase{"NineteenDigitsInGroups", "ref 2024-01-15 4000 1234 1234 1234 008", {{K::CreditCardLuhn, 15, 38}}},
        // 19 digits that fail the check: the 16 in groups of four are the card, the 3 after it another number.
        NumberCase{"SixteenOfNineteen", "4111 1111 1111 1111 123", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"AmexAfterAnOrderId", "Order 12345678 3782 822463 10005", {{K::CreditCardLuhn, 15, 32}}},
        NumberCase{"DinersAfterAPhoneNumber", "call 555-123-4567 3056 930902 5904 ok", {{K::CreditCardLuhn, 18, 34}}},
        NumberCase{"AfterAHyphenatedGroupOfFour", "555-123-4567 4111 1111 1111 1111", {{K::CreditCardLuhn, 13, 32}}},
        NumberCase{"AfterManySmallNumbers",
                   "ids 1 2 3 4 5 6 7 8 9 10 11 12 4111111111111111",
                   {{K::CreditCardLuhn, 31, 47}}},
        NumberCase{"SolidAfterAnOrderId", "0000000000 4111111111111111", {{K::CreditCardLuhn, 11, 27}}},
        NumberCase{"SsnThenCard",
                   "123-45-6789 4111 1111 1111 1111",
                   {{K::SsnPattern, 0, 11}, {K::CreditCardLuhn, 12, 31}}},
        NumberCase{"EveryFormAfterAPhoneNumber",
                   "555 123 4567 123-45-6789 4111111111111111 3714-496353-98431",
                   {{K::SsnPattern, 13, 24}, {K::CreditCardLuhn, 25, 41}, {K::CreditCardLuhn, 42, 59}}},
        NumberCase{"TwoBlanksAfterAGroupOfFour", "2024  4111 1111 1111 1111", {{K::CreditCardLuhn, 6, 25}}},
        // A group of four beside a card (a year, an expiry, a terminal id) is a number of its own, and so is a
        // number after a card that fails the Luhn check.
        NumberCase{"GroupOfFourBefore", "2024 4111 1111 1111 1111", {{K::CreditCardLuhn, 5, 24}}},
        NumberCase{"GroupOfFourAfter", "4111 1111 1111 1111 2024", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"DinersGroupsThenAGroupOfFour", "3056 930902 5904 1234", {{K::CreditCardLuhn, 0, 16}}},
        NumberCase{"TwoCardsOneFailing", "4111 1111 1111 1111 5500 0000 0000 0005", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"NineteenDigitsAfterAGroupOfFour", "0001 6011 3390 7579 3834 701", {{K::CreditCardLuhn, 5, 28}}},
        // Groups of four none of whose runs a network could have issued, or whose runs fail the check.
        NumberCase{"FiveGroupsOfFour", "6600 2144 5953 5369 1086", {}},
        NumberCase{"LuhnFailureAfterADate", "2024-01-15 2024-02-16 4111 1111 1111 1112", {}},
        // Hyphens join groups into one number.
        NumberCase{"HyphenatedFiveGroups", "ref 2024-01-15 4111-1111-1111-1111-1111", {}},
        // A phone number written with blanks ends in a group of four: that group is the phone's, the four after
        // it the card's.
        NumberCase{"GroupsOfFourAfterAPhoneWithBlanks",
                   "call 555 123 4567 4111 1111 1111 1111",
                   {{K::CreditCardLuhn, 18, 37}}},
        NumberCase{"GroupsOfFourAfterASevenDigitPhone", "555 1234 4111 1111 1111 1111", {{K::CreditCardLuhn, 9, 28}}},
        NumberCase{"GroupsOfFourAfterAnInternationalPhone",
                   "+1 555 123 4567 4111 1111 1111 1111 ok",
                   {{K::CreditCardLuhn, 16, 35}}},
        NumberCase{"NineteenDigitsAfterAPhoneWithBlanks",
                   "call 555 123 4567 6011 3390 7579 3834 701",
                   {{K::CreditCardLuhn, 18, 41}}},
        NumberCase{"AmexAfterAPhoneWithBlanks", "call 555 123 4567 3782 822463 10005", {{K::CreditCardLuhn, 18, 35}}},
        // Likewise a date written with blanks after the card begins with a group of four.
        NumberCase{"GroupsOfFourBeforeADateWithBlanks", "4111 1111 1111 1111 2024 01 15", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"BetweenAPhoneAndADate",
                   "555 123 4567 4111 1111 1111 1111 2024 01 15",
                   {{K::CreditCardLuhn, 13, 32}}},
        // Cards one after another, a single blank apart.
        NumberCase{"TwoCardsInGroups",
                   "4111 1111 1111 1111 5500 0000 0000 0004",
                   {{K::CreditCardLuhn, 0, 19}, {K::CreditCardLuhn, 20, 39}}},
        NumberCase{"ThreeCardsAfterAPhone",
                   "555 123 4567 4111 1111 1111 1111 5500 0000 0000 0004 5555 5555 5555 4444",
                   {{K::CreditCardLuhn, 13, 32}, {K::CreditCardLuhn, 33, 52}, {K::CreditCardLuhn, 53, 72}}},
        NumberCase{"GroupsOfFourThenAmex",
                   "4111 1111 1111 1111 3782 822463 10005",
                   {{K::CreditCardLuhn, 0, 19}, {K::CreditCardLuhn, 20, 37}}},
        NumberCase{"NineteenDigitsThenGroupsOfFour",
                   "6011 3390 7579 3834 701 4111 1111 1111 1111",
                   {{K::CreditCardLuhn, 0, 23}, {K::CreditCardLuhn, 24, 43}}},
        // The same without a card. Sixteen digits in groups that a network could have issued and that pass the
        // Luhn check could be a card beside other numbers, wherever they stand: the phone's last group with the
        // first three groups after it (a Visa number), the first four groups of these ids (UnionPay, Visa). They
        // are reported; the scanner cannot tell them from a card beside an expiry or a terminal id.
        NumberCase{"LuhnFailureAfterAPhoneWithBlanks",
                   "call 555 123 4503 4111 1111 1111 1112",
                   {{K::CreditCardLuhn, 13, 32}}},
        NumberCase{"NineteenDigitsFailingAfterAPhone", "call 555 123 4567 6011 3390 7579 3834 702", {}},
        NumberCase{"TwentyDigitsInGroups", "6283 3125 8153 5493 0666", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"TwentyDigitsAfterAPhone",
                   "call 555 123 4567 6283 3125 8153 5493 0666",
                   {{K::CreditCardLuhn, 18, 37}}},
        NumberCase{"TwentyFourDigitsInGroups", "4999 8508 2113 2027 2084 5637", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"TwentyFourDigitsAfterAPhone",
                   "call 555 123 4567 4999 8508 2113 2027 2084 5637",
                   {{K::CreditCardLuhn, 18, 37}}},
        NumberCase{"ThirtyTwoDigitsInGroups", "4030 2835 7825 8814 4634 2942 8724 5369", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"ThirtyTwoDigitsAfterAPhone",
                   "call 555 123 4567 4030 2835 7825 8814 4634 2942 8724 5369",
                   {{K::CreditCardLuhn, 18, 37}}},
        // One number written in groups of four and longer than any card is not cards, even where sixteen of its
        // digits would pass for one (JCB, UnionPay and Visa numbers in the second to fifth groups of these
        // tracking numbers): a tracking number, an account number whose first group is glued to its country code.
        NumberCase{"TrackingNumber", "USPS tracking 9400 0967 9290 8100 3390 75 delivered", {}},
        NumberCase{"TrackingNumbersWithCardShapedRuns",
                   "9459 3536 0004 9748 4896 88, 9458 6284 8383 6209 9159 06, 9402 4303 0673 9481 3302 90",
                   {}},
        NumberCase{"AccountNumberAfterACountryCode", "IBAN FR76 2275 6930 4843 4803 4222 257", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A card where a payment flow writes it: beside an expiry, a terminal id, a year, an order number or other cards.
INSTANTIATE_TEST_SUITE_P(
    BesideOtherNumbers, NumbersInText,
    ::testing::Values(
        NumberCase{"Expiry", "Card 4111 1111 1111 1111 0826 declined at checkout.", {{K::CreditCardLuhn, 5, 24}}},
        NumberCase{"TerminalId", "Terminal 0042 4111 1111 1111 1111 approved 25.00.", {{K::CreditCardLuhn, 14, 33}}},
        NumberCase{"Year", "Paid in 2024 4111 1111 1111 1111 via phone.", {{K::CreditCardLuhn, 13, 32}}},
        NumberCase{"OrderNumber", "Order 7788 4111 1111 1111 1111 refunded.", {{K::CreditCardLuhn, 11, 30}}},
        NumberCase{"AmexAfterAnOrderNumber", "Order 5521 3782 822463 10005 refunded.", {{K::CreditCardLuhn, 11, 28}}},
        NumberCase{"DinersBeforeAnExpiry", "Card 3056 930902 5904 0826 ok", {{K::CreditCardLuhn, 5, 21}}},
        NumberCase{"NineteenDigitsAfterATerminalId",
                   "Terminal 0042 6011 3390 7579 3834 701 approved",
                   {{K::CreditCardLuhn, 14, 37}}},
        NumberCase{"ExpiryThenCard", "exp 0826 5555 5555 5555 4444 ok", {{K::CreditCardLuhn, 9, 28}}},
        NumberCase{"ThreeCardsThenAnExpiry",
                   "4111 1111 1111 1111 5500 0000 0000 0004 5555 5555 5555 4444 0826",
                   {{K::CreditCardLuhn, 0, 19}, {K::CreditCardLuhn, 20, 39}, {K::CreditCardLuhn, 40, 59}}},
        NumberCase{"TwoCardsBetweenATerminalIdAndAnExpiry",
                   "Terminal 0042 4111 1111 1111 1111 3782 822463 10005 0826",
                   {{K::CreditCardLuhn, 14, 33}, {K::CreditCardLuhn, 34, 51}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Numbers that pass the Luhn check but that no network issues: lists of years, bins, numbers of a length their
// prefix's network never issues, tracking numbers and ids longer than any card.
INSTANTIATE_TEST_SUITE_P(
    NotCards, NumbersInText,
    ::testing::Values(NumberCase{"Years", "Forecast for 2023 2024 2025 2026 attached.", {}},
                      NumberCase{"MoreYears", "Seasons 1996 1997 1998 1999 2000 on tape", {}},
                      NumberCase{"NoNetworksPrefix", "ref 1234 5678 9012 3452", {}},
                      NumberCase{"VisaOfFifteenDigits", "ref 411111111111116", {}},
                      NumberCase{"AmexOfSixteenDigits", "ref 3782 8224 6310 0052", {}},
                      NumberCase{"MastercardOfNineteenDigits", "ref 5105105105105100120", {}},
                      NumberCase{"BinsAsFourSixFour", "bins 4111 424242 0008", {}},
                      NumberCase{"SolidTrackingNumber", "USPS 9400096792908100339075 delivered", {}},
                      NumberCase{"SolidIdLongerThanACard", "id 4111111111111111111112", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NumbersInTextRedaction, LeavesTheTextAroundTheNumber) {
    const std::string text = "SSN 123-45-6789 is mine, card 4111 1111 1111 1111 exp 12/27";
    EXPECT_EQ(default_scanner().scan(text).redact(text),
              "SSN [REDACTED:SsnPattern] is mine, card [REDACTED:CreditCardLuhn] exp 12/27");
}

// Several findings in one stretch of digits, blanks and hyphens are replaced one by one, and the numbers
// between them stay.
TEST(NumbersInTextRedaction, LeavesTheNumbersAroundEachFinding) {
    const std::string text = "2024-01-15 123-45-6789 4111 1111 1111 1111 12345678 3714-496353-98431 2024-01-16";
    EXPECT_EQ(default_scanner().scan(text).redact(text),
              "2024-01-15 [REDACTED:SsnPattern] [REDACTED:CreditCardLuhn] 12345678 [REDACTED:CreditCardLuhn] "
              "2024-01-16");
}

// Cards in groups of four one blank from each other and from a phone number and a date: each card is replaced
// alone, and the phone number's last group and the date's year stay.
TEST(NumbersInTextRedaction, LeavesThePhoneNumberAndDateAroundCardsInGroups) {
    const std::string text = "call 555 123 4567 4111 1111 1111 1111 5500 0000 0000 0004 2024 01 15";
    EXPECT_EQ(default_scanner().scan(text).redact(text),
              "call 555 123 4567 [REDACTED:CreditCardLuhn] [REDACTED:CreditCardLuhn] 2024 01 15");
}

struct CorpusLine {
    std::size_t line = 0;
    std::string kind;  // "ssn", "card", "chance" (a number a network could have issued, not a card) or "none"
    std::string text;  // markers removed
    std::vector<Span> expected;
};

// "kind<TAB>text", where [[...]] marks each number the scanner must report with exactly that span and "\n"
// stands for a line feed; lines starting with '#' are comments.
std::vector<CorpusLine> read_corpus(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::vector<CorpusLine> out;
    std::string raw;
    for (std::size_t number = 1; std::getline(in, raw); ++number) {
        if (raw.empty() || raw.front() == '#') continue;
        const std::size_t tab = raw.find('\t');
        EXPECT_NE(tab, std::string::npos) << "line " << number;
        CorpusLine line;
        line.line = number;
        line.kind = raw.substr(0, tab);
        const K kind = line.kind == "ssn" ? K::SsnPattern : K::CreditCardLuhn;
        std::uint64_t start = 0;
        for (std::size_t i = tab + 1; i < raw.size(); ++i) {
            if (raw.compare(i, 2, "[[") == 0) {
                start = line.text.size();
                ++i;
            } else if (raw.compare(i, 2, "]]") == 0) {
                line.expected.push_back({kind, start, line.text.size()});
                ++i;
            } else if (raw.compare(i, 2, "\\n") == 0) {
                line.text += '\n';
                ++i;
            } else {
                line.text += raw[i];
            }
        }
        EXPECT_EQ(line.expected.empty(), line.kind == "none") << "line " << number;
        out.push_back(std::move(line));
    }
    return out;
}

bool overlaps(const Span& a, const Span& b) { return a.kind == b.kind && a.offset < b.end && b.offset < a.end; }

// Recall: the marked numbers found (a finding of their kind over them) and found exactly (their own span, no
// more), by kind; false positives: negatives with any social-security or card finding.
TEST(NumbersInTextCorpus, EveryNumberIsFoundAndNoNegative) {
    const std::vector<CorpusLine> corpus = read_corpus("fixtures/numbers_in_text.tsv");
    struct Recall {
        std::size_t numbers = 0, found = 0, exact = 0;
    };
    std::map<std::string, Recall> recall;  // by kind
    std::size_t negatives = 0, false_positives = 0;
    for (const CorpusLine& line : corpus) {
        const std::vector<Span> got = number_spans(default_scanner().scan(line.text));
        if (line.kind == "none") {
            ++negatives;
            if (!got.empty()) ++false_positives;
            EXPECT_TRUE(got.empty()) << "line " << line.line << ": " << line.text;
            continue;
        }
        for (const Span& want : line.expected) {
            Recall& r = recall[line.kind];
            ++r.numbers;
            bool hit = false, same = false;
            for (const Span& g : got) {
                hit = hit || overlaps(g, want);
                same = same || g == want;
            }
            r.found += hit ? 1 : 0;
            r.exact += same ? 1 : 0;
            EXPECT_TRUE(same) << "line " << line.line << ": " << line.text << " wants " << want;
        }
    }
    for (const auto& [kind, r] : recall) {
        std::cout << kind << " numbers " << r.numbers << ": found " << r.found << ", with their exact span " << r.exact
                  << "\n";
    }
    std::cout << "negatives " << negatives << ": false positives " << false_positives << "\n";
    EXPECT_GT(recall["ssn"].numbers, 150u);
    EXPECT_GT(recall["card"].numbers, 150u);
    EXPECT_GT(negatives, 200u);
}

// The check digit of a postal tracking number: the digits from the right weighted 3, 1, 3, ... and the sum
// taken up to the next multiple of ten.
char tracking_check_digit(const std::string& digits) {
    unsigned sum = 0;
    for (std::size_t k = 0; k < digits.size(); ++k) sum += (digits[digits.size() - 1 - k] - '0') * (k % 2 == 0 ? 3 : 1);
    return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// Parcel tracking numbers of 22 digits, written in groups of four and a last group of two as the postal service
// prints them (or solid), in the sentences that carry them: none is a card, though about one in forty holds
// sixteen digits in groups that a network could have issued and that pass the Luhn check.
TEST(NumbersInTextTracking, GeneratedTrackingNumbersAreNoCards) {
    std::mt19937 rng(69);
    const std::vector<std::string> services = {"9400", "9205", "9405", "9407", "9270", "9303", "9361", "9500"};
    const std::vector<std::pair<std::string, std::string>> sentences = {
        {"USPS tracking ", " delivered"},
        {"Your parcel ", " is out for delivery."},
        {R"({"tracking":")", R"(","carrier":"usps"})"},
        {"tracking: ", "\nthanks"},
        {"Shipped 2024-01-15 via USPS ", ", ETA 3 days"},
        {"label ", " (2 parcels) 2024 01 15"},
    };
    std::size_t card_shaped = 0, false_positives = 0;
    constexpr int kNumbers = 2000;
    for (int i = 0; i < kNumbers; ++i) {
        std::string digits = services[rng() % services.size()];
        while (digits.size() < 21) digits += static_cast<char>('0' + rng() % 10);
        digits += tracking_check_digit(digits);
        std::string grouped;
        for (std::size_t g = 0; g < digits.size(); g += 4) grouped += (g == 0 ? "" : " ") + digits.substr(g, 4);
        // Sixteen of its digits in groups that would be a card standing alone.
        for (std::size_t g = 5; g + 19 <= grouped.size(); g += 5) {
            if (!number_spans(default_scanner().scan(grouped.substr(g, 19))).empty()) {
                ++card_shaped;
                break;
            }
        }
        const auto& [before, after] = sentences[i % sentences.size()];
        const std::string text = before + (i % 10 == 9 ? digits : grouped) + after;
        const std::vector<Span> found = number_spans(default_scanner().scan(text));
        false_positives += found.empty() ? 0 : 1;
        EXPECT_TRUE(found.empty()) << text;
    }
    std::cout << "tracking numbers " << kNumbers << ": holding a card-shaped run " << card_shaped
              << ", false positives " << false_positives << "\n";
    EXPECT_GT(card_shaped, 0u);
}

}  // namespace
}  // namespace vl::security
