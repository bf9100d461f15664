// Social-security and card numbers as they appear in sentences: at the end of the text, followed by words, a
// full stop or another number, after and beside other numbers, and inside longer digit strings that are not such
// numbers. Then a corpus of sentences with numbers and of realistic negatives (dates, phone numbers, order ids,
// versions, long digit strings, tracking numbers, years, bins, longer numbers in groups of four), with its recall
// and false positives, generated tracking numbers, none of which is a card, and generated cards of every network
// and lists of numbers, with the recall and false positives of each shape.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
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
        NumberCase{
            "SsnAfterAnOrderIdAndADate", "Order 12345678 2024-01-15 123-45-6789 on file", {{K::SsnPattern, 26, 37}}},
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
        NumberCase{
            "AfterManySmallNumbers", "ids 1 2 3 4 5 6 7 8 9 10 11 12 4111111111111111", {{K::CreditCardLuhn, 31, 47}}},
        NumberCase{"SolidAfterAnOrderId", "0000000000 4111111111111111", {{K::CreditCardLuhn, 11, 27}}},
        NumberCase{
            "SsnThenCard", "123-45-6789 4111 1111 1111 1111", {{K::SsnPattern, 0, 11}, {K::CreditCardLuhn, 12, 31}}},
        NumberCase{"EveryFormAfterAPhoneNumber",
                   "555 123 4567 123-45-6789 4111111111111111 3714-496353-98431",
                   {{K::SsnPattern, 13, 24}, {K::CreditCardLuhn, 25, 41}, {K::CreditCardLuhn, 42, 59}}},
        NumberCase{"TwoBlanksAfterAGroupOfFour", "2024  4111 1111 1111 1111", {{K::CreditCardLuhn, 6, 25}}},
        // A group of four beside a card (a year, an expiry, a terminal id) is a number of its own.
        NumberCase{"GroupOfFourBefore", "2024 4111 1111 1111 1111", {{K::CreditCardLuhn, 5, 24}}},
        NumberCase{"GroupOfFourAfter", "4111 1111 1111 1111 2024", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"DinersGroupsThenAGroupOfFour", "3056 930902 5904 1234", {{K::CreditCardLuhn, 0, 16}}},
        // A card followed by four groups of four that are no card stands as a list of eight numbers of four digits
        // does (process ids), which it cannot be told from: nothing is reported.
        NumberCase{"TwoCardsOneFailing", "4111 1111 1111 1111 5500 0000 0000 0005", {}},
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
        NumberCase{
            "BetweenAPhoneAndADate", "555 123 4567 4111 1111 1111 1111 2024 01 15", {{K::CreditCardLuhn, 13, 32}}},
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
        // Luhn check, beside a group that reads as an expiry (1112, 0666), could be a card beside its expiry: the
        // phone's last group with the first three groups after it (a Visa number), the first four groups of these
        // 20-digit ids (UnionPay). They are reported; the scanner cannot tell them from a card. Ids of 24 and 32
        // digits are not: the groups after such a run are more than a card's expiry, or no card.
        NumberCase{
            "LuhnFailureAfterAPhoneWithBlanks", "call 555 123 4503 4111 1111 1111 1112", {{K::CreditCardLuhn, 13, 32}}},
        NumberCase{"NineteenDigitsFailingAfterAPhone", "call 555 123 4567 6011 3390 7579 3834 702", {}},
        NumberCase{"TwentyDigitsInGroups", "6283 3125 8153 5493 0666", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{
            "TwentyDigitsAfterAPhone", "call 555 123 4567 6283 3125 8153 5493 0666", {{K::CreditCardLuhn, 18, 37}}},
        NumberCase{"TwentyFourDigitsInGroups", "4999 8508 2113 2027 2084 5637", {}},
        NumberCase{"TwentyFourDigitsAfterAPhone", "call 555 123 4567 4999 8508 2113 2027 2084 5637", {}},
        NumberCase{"ThirtyTwoDigitsInGroups", "4030 2835 7825 8814 4634 2942 8724 5369", {}},
        NumberCase{"ThirtyTwoDigitsAfterAPhone", "call 555 123 4567 4030 2835 7825 8814 4634 2942 8724 5369", {}},
        // One number written in groups of four and longer than any card is not cards, even where sixteen of its
        // digits would pass for one (JCB, UnionPay and Visa numbers in the second to fifth groups of these
        // tracking numbers): a tracking number, an account number printed after its country's letters (its check
        // digits made up here).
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

// A card followed by its expiry (MMYY, MM/YY) and CVV, or by a number and MM/YY, and after a code glued to letters:
// the groups after a card are its own, whatever a tracking number's last groups would make of them.
INSTANTIATE_TEST_SUITE_P(
    WithExpiryAndCvv, NumbersInText,
    ::testing::Values(
        NumberCase{"ExpiryAndCvv", "Card 4111 1111 1111 1111 0826 123 entered by agent.", {{K::CreditCardLuhn, 5, 24}}},
        NumberCase{"ExpiryCvvAndAName", "MC 5555 5555 5555 4444 1227 737 J SMITH", {{K::CreditCardLuhn, 3, 22}}},
        NumberCase{"ExpiryCvvAndAZipCode",
                   "visa 4012 8888 8888 1881 0330 999 billing zip 94107",
                   {{K::CreditCardLuhn, 5, 24}}},
        NumberCase{"TwoCardsThenExpiryAndCvv",
                   "cards 4111 1111 1111 1111 5555 5555 5555 4444 0826 123 exported",
                   {{K::CreditCardLuhn, 6, 25}, {K::CreditCardLuhn, 26, 45}}},
        NumberCase{"PastExpiryAndCvv", "5555 5555 5555 4444 0917 741", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"NumberThenMonthSlashYear", "4111 1111 1111 1111 5798 12/30", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"MonthSlashYearThenCvv", "Card 4111 1111 1111 1111 12/30 123", {{K::CreditCardLuhn, 5, 24}}},
        NumberCase{"AmexExpiryAndFourDigitCode", "Card 3782 822463 10005 0826 1234", {{K::CreditCardLuhn, 5, 22}}},
        NumberCase{"EachCardWithItsExpiryAndCvv",
                   "4111 1111 1111 1111 0826 123 5555 5555 5555 4444 1227 737",
                   {{K::CreditCardLuhn, 0, 19}, {K::CreditCardLuhn, 29, 48}}},
        NumberCase{"AfterACodeGluedToLetters", "ab12 4111 1111 1111 1111", {{K::CreditCardLuhn, 5, 24}}},
        NumberCase{
            "TerminalIdThenExpiryAndCvv", "Terminal 0042 4111 1111 1111 1111 0826 123", {{K::CreditCardLuhn, 14, 33}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Cards of every network: the published test cards of Elo, Maestro, Dankort, UATP and Verve, numbers on the
// prefixes of Troy, BORICA, Humo, Uzcard, RuPay and Maestro's blanket ranges. After a lone group of four (a terminal
// id) a card is read only on a prefix narrower than a blanket range; after a phone number's last group, on any.
INSTANTIATE_TEST_SUITE_P(
    Networks, NumbersInText,
    ::testing::Values(
        NumberCase{"EloOnAnInterPaymentPrefix", "6362970000457013", {{K::CreditCardLuhn, 0, 16}}},
        NumberCase{"EloOnAMaestroPrefix", "5066991111111118", {{K::CreditCardLuhn, 0, 16}}},
        NumberCase{"Maestro", "6771798021000008", {{K::CreditCardLuhn, 0, 16}}},
        NumberCase{"MaestroOfNineteenDigits", "6799990100000000019", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"Dankort", "5019717010103742", {{K::CreditCardLuhn, 0, 16}}},
        NumberCase{"Uatp", "135410014004955", {{K::CreditCardLuhn, 0, 15}}},
        NumberCase{"VerveOfNineteenDigits", "5060666666666666666", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"Troy", "9792 8900 7927 0077 0826 123", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"Borica", "2205 0346 6759 0374 exp 12/27", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"Humo", "9860-9193-2103-0216 1227", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"Uzcard", "card 5614073280494844", {{K::CreditCardLuhn, 5, 21}}},
        NumberCase{"MaestroOnItsBlanketRanges",
                   "5000 1270 9542 2051, 5612 4920 7694 6407, 6390-3352-1586-8469",
                   {{K::CreditCardLuhn, 0, 19}, {K::CreditCardLuhn, 21, 40}, {K::CreditCardLuhn, 42, 61}}},
        NumberCase{"RuPayAfterATerminalId", "Terminal 0042 6070 0825 7753 2633", {{K::CreditCardLuhn, 14, 33}}},
        NumberCase{"MaestroBlanketAfterATerminalId", "Terminal 0042 5000 1270 9542 2051", {}},
        NumberCase{
            "MaestroBlanketAfterAPhoneNumber", "call 555 123 4567 5000 1270 9542 2051", {{K::CreditCardLuhn, 18, 37}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Groups one non-breaking space or dot apart, American Express and Diners Club in groups of four, a card joined
// to another number by a hyphen, an equals sign or a slash; dots that join more than a card's groups, or two kinds
// of joiner, make one other number.
INSTANTIATE_TEST_SUITE_P(
    Separators, NumbersInText,
    ::testing::Values(
        NumberCase{"NonBreakingSpaces",
                   "4111\xC2\xA0"
                   "1111\xC2\xA0"
                   "1111\xC2\xA0"
                   "1111",
                   {{K::CreditCardLuhn, 0, 22}}},
        NumberCase{"NonBreakingSpacesBesideAnExpiry",
                   "card\xC2\xA0"
                   "5555\xC2\xA0"
                   "5555\xC2\xA0"
                   "5555\xC2\xA0"
                   "4444\xC2\xA0"
                   "0826",
                   {{K::CreditCardLuhn, 6, 28}}},
        NumberCase{"Dots", "4111.1111.1111.1111", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"DotsThenAFullStop", "card 5105.1051.0510.5100. Thanks", {{K::CreditCardLuhn, 5, 24}}},
        NumberCase{"AmexInGroupsOfFour", "3782 8224 6310 005", {{K::CreditCardLuhn, 0, 18}}},
        NumberCase{"AmexInHyphenatedGroupsOfFour", "3782-8224-6310-005", {{K::CreditCardLuhn, 0, 18}}},
        NumberCase{"DinersInGroupsOfFour", "3056 9309 0259 04", {{K::CreditCardLuhn, 0, 17}}},
        NumberCase{"DinersInDottedGroupsOfFour", "3056.9309.0259.04", {{K::CreditCardLuhn, 0, 17}}},
        NumberCase{"HyphenThenExpiry", "card=4111111111111111-1227", {{K::CreditCardLuhn, 5, 21}}},
        NumberCase{"YearThenHyphen", "ref=2024-4111111111111111", {{K::CreditCardLuhn, 9, 25}}},
        NumberCase{"EqualsSigns", "card=4111111111111111=1227", {{K::CreditCardLuhn, 5, 21}}},
        NumberCase{"Slash", "ref 2024/4111111111111111", {{K::CreditCardLuhn, 9, 25}}},
        NumberCase{"GroupsThenHyphenatedExpiry", "4111 1111 1111 1111-0826", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"YearHyphenThenGroups", "ref=2024-4111 1111 1111 1111", {{K::CreditCardLuhn, 9, 28}}},
        NumberCase{"GroupsThenSlashedExpiry", "4111 1111 1111 1111/0826", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"DottedDateBefore", "15.01.2024 4111 1111 1111 1111", {{K::CreditCardLuhn, 11, 30}}},
        NumberCase{"DotsJoinOneNumber", "4111.1111.1111.1111.1111", {}},
        NumberCase{"MixedJoiners", "4111.1111-1111.1111", {}},
        NumberCase{"ByteOfANonBreakingSpaceAlone", "4111 1111 1111 1111 \xC3\xA0 1111", {{K::CreditCardLuhn, 0, 19}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Lists of numbers that are no cards: process ids, tracking and certified-mail numbers, IBANs (solid, in groups,
// a card after one; a country's letters and two digits glued before groups of four, as long as that country's IBANs,
// read as one), bins, years.
INSTANTIATE_TEST_SUITE_P(
    ListsOfNumbers, NumbersInText,
    ::testing::Values(
        NumberCase{"ProcessIds", "5249 4839 4141 8704 9863 8804 7506 3467", {}},
        NumberCase{"ProcessIdsAfterACommand", "pidof nginx: 5249 4839 4141 8704 9863 8804 7506 3467 1203", {}},
        NumberCase{"ProcessIdsOfAnyLength", "pidof java: 2208 21884 14682 24261 8304 13239 26622 19568 27076", {}},
        NumberCase{"TrackingNumberInGroups", "USPS 9400 1000 0000 0000 0000 00", {}},
        NumberCase{"TrackingNumberAfterACard", "4111 1111 1111 1111 5798 75", {}},
        NumberCase{"CertifiedMail", "Certified 7019 0700 0000 1234 5678", {}},
        NumberCase{"DanishIbanSolid", "DK5000400440116243", {}},
        NumberCase{"DanishIbanInGroups", "IBAN DK50 0040 0440 1162 43", {}},
        NumberCase{"NorwegianIbanSolid", "IBAN NO9386011117947", {}},
        NumberCase{
            "IbanThenACard", "FR76 3000 6000 0112 3456 7890 189 4111 1111 1111 1111", {{K::CreditCardLuhn, 34, 53}}},
        NumberCase{"CodeOfNoCountryBeforeACard", "AB12 4111 1111 1111 1111", {{K::CreditCardLuhn, 5, 24}}},
        NumberCase{"PrintedAsAnAustrianIban", "AT12 4111 1111 1111 1111", {}},
        NumberCase{"Bins", "bins 411111 555555 378282 601100 353011", {}},
        NumberCase{"YearsInARow", "Forecast 2019 2020 2021 2022 2023 2024 2025", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Edges of the rules: an expiry's month and a year's century after a card, MM/YY with four or three digits of
// year, two non-breaking spaces (a row's end), a lone byte of one (no separator), a word longer than a group.
INSTANTIATE_TEST_SUITE_P(
    Edges, NumbersInText,
    ::testing::Values(
        NumberCase{"MonthTwelveAfter", "4111 1111 1111 1111 1227", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"MonthThirteenAfter", "4111 1111 1111 1111 1327", {}},
        NumberCase{"YearNineteenAfter", "4111 1111 1111 1111 1999", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"YearTwentyOneAfter", "4111 1111 1111 1111 2124", {}},
        NumberCase{"MonthSlashFourDigitYear", "4111 1111 1111 1111 5798 12/2030", {{K::CreditCardLuhn, 0, 19}}},
        NumberCase{"MonthThirteenSlashYear", "4111 1111 1111 1111 5798 13/30", {}},
        NumberCase{"MonthSlashThreeDigitYear", "4111 1111 1111 1111 5798 12/203", {}},
        NumberCase{"TwoNonBreakingSpacesEndARow",
                   "2024\xC2\xA0\xC2\xA0"
                   "4111 1111 1111 1111",
                   {{K::CreditCardLuhn, 8, 27}}},
        NumberCase{"TwoNonBreakingSpacesInsideACard",
                   "4111\xC2\xA0\xC2\xA0"
                   "1111 1111 1111",
                   {}},
        NumberCase{"LoneByteOfANonBreakingSpace",
                   "4111\xA0"
                   "1111 1111 1111",
                   {}},
        NumberCase{"TwentyDigitsSolid", "41111111111111111113", {}},
        NumberCase{"SevenDigitsEndARow", "0042 4111 1111 1111 1111 1234567", {{K::CreditCardLuhn, 5, 24}}}),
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

// Long stretches of short numbers ("1 23-4 5 67-8 ..."), from a few bytes to a few thousand, hold no number
// to report; one inside them is found with its own span wherever it stands: after them, between them, at the
// stretch's end, and at each alignment of its digits in the stretch.
TEST(NumbersInTextLongStretches, HoldNoneAndHideNoneAmongThem) {
    struct Number {
        const char* text;
        K kind;
    };
    const Number numbers[] = {
        {"123-45-6789", K::SsnPattern},          {"4111111111111111", K::CreditCardLuhn},
        {"4111 1111 1111 1111", K::CreditCardLuhn}, {"3714-496353-98431", K::CreditCardLuhn},
        {"5555.5555.5555.4444", K::CreditCardLuhn},
    };
    const char* const leads[] = {"", "1 ", "12 ", "1 12 "};
    for (const std::size_t repeats : {1u, 10u, 40u, 400u}) {
        std::string before, after;
        for (std::size_t i = 0; i < repeats; ++i) {
            before += "1 23-4 ";
            after += " 5 67-8";
        }
        for (const char* lead : leads) {
            const std::string shorts = lead + before + "987 65-43 210";
            EXPECT_EQ(number_spans(default_scanner().scan(shorts)), std::vector<Span>{}) << shorts.size();
            EXPECT_EQ(number_spans(default_scanner().scan(shorts + after)), std::vector<Span>{}) << shorts.size();
            for (const Number& n : numbers) {
                const std::string head = lead + before;
                const std::uint64_t at = head.size(), end = at + std::string(n.text).size();
                const std::vector<Span> expected{{n.kind, at, end}};
                EXPECT_EQ(number_spans(default_scanner().scan(head + n.text)), expected) << n.text << " " << at;
                EXPECT_EQ(number_spans(default_scanner().scan(head + n.text + after)), expected)
                    << n.text << " " << at;
            }
        }
    }
}

struct CorpusLine {
    std::size_t line = 0;
    // "ssn", "card", "chance" (a number a network could have issued, not a card), "list" (a card standing as a list
    // of numbers does, not reported) or "none"
    std::string kind;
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
        EXPECT_TRUE(line.kind == "ssn" || line.kind == "card" || line.kind == "chance" || line.kind == "list" ||
                    line.kind == "none")
            << "line " << number;
        out.push_back(std::move(line));
    }
    return out;
}

bool overlaps(const Span& a, const Span& b) { return a.kind == b.kind && a.offset < b.end && b.offset < a.end; }

// Recall: the marked numbers found (a finding of their kind over them) and found exactly (their own span, no
// more), by kind (cards read as a list of numbers are found by none); false positives: negatives with any
// social-security or card finding.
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
            if (line.kind == "list") {
                EXPECT_FALSE(hit) << "line " << line.line << ": " << line.text << " reads as a list, not " << want;
            } else {
                EXPECT_TRUE(same) << "line " << line.line << ": " << line.text << " wants " << want;
            }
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

// Luhn-valid numbers on one prefix (any of `prefixes`, "low-high" over as many digits as they have) of `length`.
std::string generated_card(std::mt19937& rng, const std::vector<std::string>& prefixes, std::size_t length) {
    const std::string& range = prefixes[rng() % prefixes.size()];
    const std::size_t dash = range.find('-');
    const std::string low = range.substr(0, dash), high = dash == std::string::npos ? low : range.substr(dash + 1);
    std::string digits = std::to_string(std::stoul(low) + rng() % (std::stoul(high) - std::stoul(low) + 1));
    digits.insert(0, low.size() - digits.size(), '0');
    while (digits.size() + 1 < length) digits += static_cast<char>('0' + rng() % 10);
    for (char check = '0'; check <= '9'; ++check) {
        unsigned sum = 0;
        const std::string number = digits + check;
        for (std::size_t k = 0; k < number.size(); ++k) {
            unsigned d = number[number.size() - 1 - k] - '0';
            if (k % 2 == 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
            sum += d;
        }
        if (sum % 10 == 0) return number;
    }
    return digits;
}

// `digits` in groups of the given widths, `separator` between them.
std::string in_groups(const std::string& digits, const std::vector<std::size_t>& widths, const std::string& separator) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t w : widths) {
        out += (at == 0 ? "" : separator) + digits.substr(at, w);
        at += w;
    }
    return out;
}

std::string random_digits(std::mt19937& rng, std::size_t n) {
    std::string out;
    while (out.size() < n) out += static_cast<char>('0' + rng() % 10);
    return out;
}

// An IBAN of `country` over `bban` (digits), with its check digits.
std::string iban_of(const std::string& country, const std::string& bban) {
    std::string moved = bban;
    for (char c : country) moved += std::to_string(c - 'A' + 10);
    moved += "00";
    unsigned rest = 0;
    for (char c : moved) rest = (rest * 10 + static_cast<unsigned>(c - '0')) % 97;
    const unsigned check = 98 - rest;
    return country + (check < 10 ? "0" : "") + std::to_string(check) + bban;
}

// Generated texts, one seed each: cards of every network written every way, alone and where a payment flow writes
// them (beside an expiry and a CVV, MM/YY, a phone number, a terminal id, a hyphenated year, another card), and
// lists of numbers that are no cards. Counted per shape: the cards found whole (inside one finding) and with their
// exact span (a neighbouring group that passes as a card with the card's last groups widens its finding), and the
// lists with any finding. A list's bound is what its shape leaves to chance: five numbers of four digits, or a
// certified-mail number in five groups of four, read as a card beside a terminal id when their last four groups
// pass as one (1.0 % and 3.9 % here); a tracking number whose second to fifth groups pass as a card and whose last
// fourteen digits as a Diners Club number in groups of four (1 in 2,000).
TEST(NumbersInTextGenerated, RecallAndFalsePositivesByShape) {
    struct Network {
        std::vector<std::string> prefixes;
        std::vector<std::size_t> lengths;
        bool blanket;  // Maestro's 50 and 56-69, UATP's 1
    };
    const std::vector<Network> networks = {
        {{"4"}, {13, 16, 19}, false},                                                          // Visa
        {{"51-55", "2221-2720"}, {16}, false},                                                 // Mastercard
        {{"34", "37"}, {15}, false},                                                           // American Express
        {{"6011", "644-649", "65"}, {16, 19}, false},                                          // Discover
        {{"3528-3589"}, {16, 19}, false},                                                      // JCB
        {{"300-305", "3095", "36", "38-39"}, {14, 16}, false},                                 // Diners Club
        {{"62"}, {16, 17, 18, 19}, false},                                                     // UnionPay
        {{"2200-2204"}, {16, 19}, false},                                                      // Mir
        {{"5018", "5020", "5038", "5893", "6304", "6759", "6761-6763"}, {13, 16, 19}, false},  // Maestro
        {{"50", "56-69"}, {13, 16, 19}, true},  // Maestro's blanket ranges
        {{"1"}, {15}, true},                    // UATP
        {{"401178-401179", "506699-506778", "509000-509999", "636297", "650031-650033"}, {16}, false},  // Elo
        {{"5019", "4571"}, {16}, false},                                                                // Dankort
        {{"506099-506198", "650002-650027", "507865-507964"}, {16, 19}, false},                         // Verve
        {{"60", "81-82", "508"}, {16}, false},                                                          // RuPay
        {{"979200-979289"}, {16}, false},                                                               // Troy
        {{"2205"}, {16}, false},                                                                        // BORICA
        {{"9860"}, {16}, false},                                                                        // Humo
        {{"8600", "5614"}, {16}, false},                                                                // Uzcard
    };
    // A card of a random network (not a blanket one with `narrow`), and how it is written in groups.
    struct Card {
        std::string digits;
        std::vector<std::size_t> widths;  // empty: solid only
    };
    const auto card = [&](std::mt19937& rng, bool narrow) {
        const Network* n = nullptr;
        do n = &networks[rng() % networks.size()];
        while (narrow && n->blanket);
        Card c{generated_card(rng, n->prefixes, n->lengths[rng() % n->lengths.size()]), {}};
        const std::size_t len = c.digits.size();
        const bool amex = c.digits[0] == '3' && (c.digits[1] == '4' || c.digits[1] == '7');
        if (len == 16) c.widths = {4, 4, 4, 4};
        if (len == 19) c.widths = {4, 4, 4, 4, 3};
        if (len == 15 && amex)
            c.widths = rng() % 2 ? std::vector<std::size_t>{4, 6, 5} : std::vector<std::size_t>{4, 4, 4, 3};
        if (len == 14) c.widths = rng() % 2 ? std::vector<std::size_t>{4, 6, 4} : std::vector<std::size_t>{4, 4, 4, 2};
        return c;
    };
    const auto written = [&](std::mt19937& rng, const Card& c) {
        static const std::vector<std::string> separators = {" ", "\xC2\xA0", "-", "."};
        if (c.widths.empty() || rng() % 4 == 0) return c.digits;
        return in_groups(c.digits, c.widths, separators[rng() % separators.size()]);
    };
    const auto grouped = [&](std::mt19937& rng, const Card& c) {
        return c.widths.empty() ? c.digits : in_groups(c.digits, c.widths, rng() % 4 == 0 ? "\xC2\xA0" : " ");
    };
    const auto mmyy = [](std::mt19937& rng) {
        const unsigned month = 1 + rng() % 12, year = 20 + rng() % 15;
        return (month < 10 ? "0" : "") + std::to_string(month) + std::to_string(year);
    };
    // A text and the spans of the cards in it (none for a list).
    struct Text {
        std::string text;
        std::vector<Span> cards;
    };
    const auto with = [](std::string before, const std::string& number, const std::string& after) {
        const std::uint64_t at = before.size();
        return Text{before + number + after, {{K::CreditCardLuhn, at, at + number.size()}}};
    };
    struct Shape {
        const char* name;
        std::function<Text(std::mt19937&)> make;
        std::size_t most_flagged;  // lists only
    };
    const std::vector<Shape> shapes = {
        {"card alone", [&](std::mt19937& rng) { return with("", written(rng, card(rng, false)), ""); }, 0},
        {"card, expiry and CVV",
         [&](std::mt19937& rng) {
             return with("Card ", grouped(rng, card(rng, false)),
                         " " + mmyy(rng) + " " + random_digits(rng, 3) + " ok");
         },
         0},
        {"card, a number and MM/YY",
         [&](std::mt19937& rng) {
             return with("", grouped(rng, card(rng, false)),
                         " " + random_digits(rng, 4) + " " + mmyy(rng).insert(2, "/"));
         },
         0},
        {"card after a phone number",
         [&](std::mt19937& rng) { return with("call 555 123 4567 ", grouped(rng, card(rng, false)), " thanks"); }, 0},
        {"card after a terminal id (narrower prefixes)",
         [&](std::mt19937& rng) {
             return with("Terminal " + random_digits(rng, 4) + " ", grouped(rng, card(rng, true)), " approved");
         },
         0},
        {"card joined to a year or an expiry by a hyphen",
         [&](std::mt19937& rng) {
             return rng() % 2 ? with("ref=2024-", grouped(rng, card(rng, false)), "")
                              : with("", grouped(rng, card(rng, false)), "-" + mmyy(rng));
         },
         0},
        {"two cards, expiry and CVV",
         [&](std::mt19937& rng) {
             const std::string first = grouped(rng, card(rng, false)), second = grouped(rng, card(rng, false));
             Text t = with("cards ", first, " " + second + " " + mmyy(rng) + " " + random_digits(rng, 3));
             const std::uint64_t at = 6 + first.size() + 1;
             t.cards.push_back({K::CreditCardLuhn, at, at + second.size()});
             return t;
         },
         0},
        {"process ids of four digits, 5 to 12",
         [&](std::mt19937& rng) {
             std::string text = "pidof nginx:";
             for (std::size_t n = 5 + rng() % 8; n > 0; --n) text += " " + std::to_string(1000 + rng() % 9000);
             return Text{text, {}};
         },
         20},
        {"process ids up to 32768, 5 to 12",
         [&](std::mt19937& rng) {
             std::string text = "pidof java:";
             for (std::size_t n = 5 + rng() % 8; n > 0; --n) text += " " + std::to_string(2 + rng() % 32767);
             return Text{text, {}};
         },
         1},
        {"certified mail, 20 digits in groups of four",
         [&](std::mt19937& rng) {
             return Text{"Certified " + in_groups(std::to_string(7012 + rng() % 11) + random_digits(rng, 16),
                                                  {4, 4, 4, 4, 4}, " "),
                         {}};
         },
         78},
        {"tracking numbers, 22 digits in groups of four",
         [&](std::mt19937& rng) {
             std::string digits = "9400" + random_digits(rng, 17);
             digits += tracking_check_digit(digits);
             return Text{"USPS " + in_groups(digits, {4, 4, 4, 4, 4, 2}, " ") + " delivered", {}};
         },
         1},
        {"IBANs in groups and solid",
         [&](std::mt19937& rng) {
             static const std::vector<std::pair<std::string, std::size_t>> countries = {
                 {"DK", 14}, {"DE", 18}, {"FR", 23}, {"ES", 20}, {"BE", 12}, {"NO", 11}, {"FI", 14}, {"AT", 16}};
             const auto& [country, length] = countries[rng() % countries.size()];
             const std::string iban = iban_of(country, random_digits(rng, length));
             std::vector<std::size_t> widths(iban.size() / 4, 4);
             if (iban.size() % 4) widths.push_back(iban.size() % 4);
             return Text{"IBAN " + (rng() % 2 ? iban : in_groups(iban, widths, " ")), {}};
         },
         0},
        {"years",
         [&](std::mt19937& rng) {
             std::string text = "Seasons";
             for (std::size_t n = 3 + rng() % 8; n > 0; --n) text += " " + std::to_string(1950 + rng() % 86);
             return Text{text, {}};
         },
         0},
        {"bins",
         [&](std::mt19937& rng) {
             std::string text = "bins";
             for (std::size_t n = 2 + rng() % 7; n > 0; --n) text += " " + card(rng, false).digits.substr(0, 6);
             return Text{text, {}};
         },
         0},
    };
    constexpr int kTexts = 2000;
    for (const Shape& shape : shapes) {
        std::mt19937 rng(77);
        std::size_t cards = 0, found = 0, exact = 0, flagged = 0;
        for (int i = 0; i < kTexts; ++i) {
            const Text t = shape.make(rng);
            const std::vector<Span> got = number_spans(default_scanner().scan(t.text));
            flagged += got.empty() ? 0 : 1;
            for (const Span& want : t.cards) {
                ++cards;
                const bool whole = std::any_of(got.begin(), got.end(), [&](const Span& g) {
                    return g.kind == want.kind && g.offset <= want.offset && want.end <= g.end;
                });
                found += whole ? 1 : 0;
                exact += std::find(got.begin(), got.end(), want) != got.end() ? 1 : 0;
                EXPECT_TRUE(whole) << shape.name << ": " << t.text << " wants " << want;
            }
        }
        if (cards != 0) {
            std::cout << shape.name << ": cards " << cards << ", found " << found << ", with their exact span " << exact
                      << "\n";
        } else {
            std::cout << shape.name << ": texts " << kTexts << ", flagged " << flagged << "\n";
            EXPECT_LE(flagged, shape.most_flagged) << shape.name;
        }
    }
}

}  // namespace
}  // namespace vl::security
