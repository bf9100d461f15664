// Throughput of the credential scanner on the payload shapes it sees on every
// policy decision: clean JSON, credential-dense text, and e-mail-heavy text
// (the last catches anything quadratic in the number of findings).

#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/payloads.h"
#include "security/scanner.h"

namespace {

using vl::security::CredentialScanner;

const CredentialScanner& scanner() {
    static const CredentialScanner instance;
    return instance;
}

std::string clean_json_1k() { return std::string(vl::bench::kCleanToolPayload); }

std::string repeat_to(const std::string& unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    return out;
}

std::string dense_unit() {
    return "key=sk-ant-api03-aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0z mail=alice.smith@example.com "
           "card=4111 1111 1111 1111; ssn=123-45-6789. aws=AKIAIOSFODNN7EXAMPLE "
           "gh=ghp_aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0zAbCd "
           "sha=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 "
           "db=postgres://user:pw@db.internal:5432/app "
           "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=c2VjcmV0a2V5dmFsdWU=;\n";
}

void run_scan(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto result = scanner().scan(text);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ScanCleanJson1K(benchmark::State& state) { run_scan(state, clean_json_1k()); }
BENCHMARK(BM_ScanCleanJson1K);

void BM_ScanCleanJson1M(benchmark::State& state) { run_scan(state, repeat_to(clean_json_1k() + "\n", 1 << 20)); }
BENCHMARK(BM_ScanCleanJson1M);

void BM_ScanCredentialDense1M(benchmark::State& state) { run_scan(state, repeat_to(dense_unit(), 1 << 20)); }
BENCHMARK(BM_ScanCredentialDense1M);

void BM_ScanAndRedactCredentialDense1M(benchmark::State& state) {
    const std::string text = repeat_to(dense_unit(), 1 << 20);
    for (auto _ : state) {
        auto redacted = scanner().scan(text).redact(text);
        benchmark::DoNotOptimize(redacted);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ScanAndRedactCredentialDense1M);

void BM_ScanAndRedactEmails4M(benchmark::State& state) {
    std::string text;
    for (int i = 0; text.size() < (4u << 20); ++i) {
        text += 'u';
        text += std::to_string(i);
        text += "@ex.io ";
    }
    std::size_t findings = 0;
    for (auto _ : state) {
        auto result = scanner().scan(text);
        findings = result.findings.size();
        auto redacted = result.redact(text);
        benchmark::DoNotOptimize(redacted);
    }
    state.counters["findings"] = static_cast<double>(findings);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ScanAndRedactEmails4M)->Unit(benchmark::kMillisecond);

void BM_ScanAdversarialAts1M(benchmark::State& state) { run_scan(state, std::string(1 << 20, '@')); }
BENCHMARK(BM_ScanAdversarialAts1M)->Unit(benchmark::kMillisecond);

// Numbers inside sentences (social-security and card numbers followed by words, dates, phone numbers).
void BM_ScanNumbersInSentences1M(benchmark::State& state) {
    run_scan(state, repeat_to("SSN 123-45-6789 is mine, card 4111 1111 1111 1111 exp 12/27, call +1 555-123-4567 "
                              "on 2024-01-15 - order 2024-0815-7731 \n",
                              1 << 20));
}
BENCHMARK(BM_ScanNumbersInSentences1M);

// One endless stretch of digits, blanks and hyphens.
void BM_ScanDigitStretch1M(benchmark::State& state) { run_scan(state, repeat_to("1 23-4 ", 1 << 20)); }
BENCHMARK(BM_ScanDigitStretch1M);

// One endless stretch of groups shaped as a card's: every group of four starts a 4-6-4 number that is read
// to its last group and checked, and none passes.
void BM_ScanCardGroupStretch1M(benchmark::State& state) { run_scan(state, repeat_to("4111 111111 ", 1 << 20)); }
BENCHMARK(BM_ScanCardGroupStretch1M);

// One endless row of groups of four, cards one after another: every group starts a run that is tried, and every
// fourth one is a card, each a finding.
void BM_ScanCardRow1M(benchmark::State& state) { run_scan(state, repeat_to("4111 1111 1111 1111 ", 1 << 20)); }
BENCHMARK(BM_ScanCardRow1M)->Unit(benchmark::kMillisecond);

// One endless row whose every group starts a card ("4242 4242 4242 4242" passes from each of its groups): the
// overlapping findings are merged into one.
void BM_ScanOverlappingCardRow1M(benchmark::State& state) { run_scan(state, repeat_to("4242 ", 1 << 20)); }
BENCHMARK(BM_ScanOverlappingCardRow1M)->Unit(benchmark::kMillisecond);

// One endless number in groups of four whose last group is short: the cards found in it along the way are
// dropped at its end.
void BM_ScanOneLongNumberInGroups1M(benchmark::State& state) {
    run_scan(state, repeat_to("4242 ", 1 << 20) + "75");
}
BENCHMARK(BM_ScanOneLongNumberInGroups1M)->Unit(benchmark::kMillisecond);

// Tracking numbers in sentences.
void BM_ScanTrackingNumbers1M(benchmark::State& state) {
    run_scan(state, repeat_to("USPS tracking 9400 0967 9290 8100 3390 75 delivered, card 4111 1111 1111 1111 0826\n",
                              1 << 20));
}
BENCHMARK(BM_ScanTrackingNumbers1M);

// Cards where a payment flow writes them: beside an expiry and a CVV, MM/YY, a terminal id.
void BM_ScanCardsBesideExpiries1M(benchmark::State& state) {
    run_scan(state, repeat_to("Card 4111 1111 1111 1111 0826 123 entered by agent, MC 5555 5555 5555 4444 1227 737 J "
                              "SMITH, 4012 8888 8888 1881 5798 12/30, Terminal 0042 4111 1111 1111 1111 approved\n",
                              1 << 20));
}
BENCHMARK(BM_ScanCardsBesideExpiries1M);

// One endless row of cards each followed by an expiry: every start is tried, every expiry looks ahead for a card.
void BM_ScanRowOfCardsAndExpiries1M(benchmark::State& state) {
    run_scan(state, repeat_to("4111 1111 1111 1111 0826 ", 1 << 20));
}
BENCHMARK(BM_ScanRowOfCardsAndExpiries1M)->Unit(benchmark::kMillisecond);

// Lists of process ids of four digits, and cards written with non-breaking spaces, dots and hyphens.
void BM_ScanProcessIdLists1M(benchmark::State& state) {
    run_scan(state, repeat_to("pidof nginx: 5249 4839 4141 8704 9863 8804 7506 3467 1203\n", 1 << 20));
}
BENCHMARK(BM_ScanProcessIdLists1M);

void BM_ScanCardsWithOtherSeparators1M(benchmark::State& state) {
    run_scan(state, repeat_to("4111\xC2\xA0"
                              "1111\xC2\xA0"
                              "1111\xC2\xA0"
                              "1111, 4111.1111.1111.1111, card=4111111111111111-1227, "
                              "3782 8224 6310 005\n",
                              1 << 20));
}
BENCHMARK(BM_ScanCardsWithOtherSeparators1M);

// Dates one blank apart: each is hyphenated numbers whose parts may end and begin rows.
void BM_ScanHyphenatedDates1M(benchmark::State& state) { run_scan(state, repeat_to("2024-01-15 ", 1 << 20)); }
BENCHMARK(BM_ScanHyphenatedDates1M);

// IBANs in groups and solid, each checked to its end.
void BM_ScanIbans1M(benchmark::State& state) {
    run_scan(state, repeat_to("IBAN FR76 3000 6000 0112 3456 7890 189, DK5000400440116243\n", 1 << 20));
}
BENCHMARK(BM_ScanIbans1M);

// Social-security numbers one after another, each a finding.
void BM_ScanSsnList1M(benchmark::State& state) { run_scan(state, repeat_to("123-45-6789 ", 1 << 20)); }
BENCHMARK(BM_ScanSsnList1M)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
