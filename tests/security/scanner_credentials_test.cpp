// What the scanner's findings mean: vendor key prefixes only as the start of a key-sized token,
// in the case the vendor issues them; private keys redacted whole; no empty findings.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "scanner_test_util.h"

namespace vl::security {
namespace {

using K = CredentialKind;

constexpr K kVendorKinds[] = {K::AnthropicKey,     K::OpenAiKey,        K::AwsAccessKey,    K::GitHubPat,
                              K::GitHubAppToken,   K::GitHubOAuthToken, K::GitHubUserToken, K::GitHubRefreshToken,
                              K::SlackBotToken,    K::SlackUserToken,   K::SlackOAuthToken, K::SlackAppToken,
                              K::SlackRefreshToken};

std::vector<Span> vendor_spans(const ScanResult& result) {
    std::vector<Span> out;
    for (const auto& f : result.findings) {
        if (std::find(std::begin(kVendorKinds), std::end(kVendorKinds), f.kind) != std::end(kVendorKinds)) {
            out.push_back({f.kind, f.offset, f.end});
        }
    }
    return out;
}

// Base64 text with every prefix hidden inside it in mixed case and after a letter or digit, the
// way image data carries them by chance.
std::string image_data() {
    std::mt19937 rng(7);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::vector<std::string> hidden = {"aKiA",        "AsIa",  "akia",  "Asia",  "sK-",
                                             "SK-ANT-",     "GhP_",  "ghS_x", "XOXB-", "xApp-",
                                             "Github_Pat_", "7AKIA", "qASIA", "zghp_", "9xoxb-"};
    std::string out = "data:image/png;base64,iVBORw0KGgo";
    for (int block = 0; block < 200; ++block) {
        for (int i = 0; i < 40; ++i) out += alphabet[rng() % alphabet.size()];
        out += hidden[block % hidden.size()];
    }
    return out + "==";
}

TEST(VendorPrefixes, WordsThatContainAPrefixAreNotKeys) {
    const std::vector<std::string> texts = {
        "Asia/Tokyo",
        R"({"timezone":"Asia/Kolkata","region":"ASIA-PACIFIC"})",
        "ASIA-PACIFIC",
        "Asia-Pacific-Economic-Cooperation-Forum",  // long, but not the issued case
        "task-runner --watch",
        "desk-lamp",
        "pip install sk-learn",
        "import sklearn; risk-assessment-framework-version-2",  // prefix inside a long word
        "AKIA",
        "the AKIA prefix",
        "ASIA",
        "SK-ANT-API03-ABCDEFGHIJKLMNOPQRSTU",  // upper-cased prefix
        "Ghp_aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0zAbCd",
        "ghp_short",
        "xoxb-123",
        "github_pat_11AB",
        "mask-ant-api03-aB3dE5gH7jK9mN1pQ2rS4t",
        "MAKIAIOSFODNN7EXAMPLE",
        "x9ASIAY3DE5GH7JK9MN1P2",
        "hghp_aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0zAbCd",
        image_data(),
    };
    for (const auto& text : texts) {
        const auto result = default_scanner().scan(text);
        EXPECT_EQ(vendor_spans(result), std::vector<Span>{}) << text.substr(0, 80);
        // Nothing found means nothing redacted as a key.
        EXPECT_EQ(result.redact(text).find("Key]"), std::string::npos) << text.substr(0, 80);
    }
}

struct KeyShape {
    const char* name;
    K kind;
    std::string key;
};

// Key shapes as the vendors issue them (made-up bodies of the right length and alphabet).
const std::vector<KeyShape>& key_shapes() {
    static const std::vector<KeyShape> shapes = {
        {"Anthropic", K::AnthropicKey,
         "sk-ant-api03-R2D2c3poBB8aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0zAbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcdefghijklmnop"
         "qrstuvwxyzAA"},
        {"OpenAiProject", K::OpenAiKey, "sk-proj-aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0zAbCdEfGhIjKlMnOpQrStUvWx"},
        {"OpenAiLegacy", K::OpenAiKey, "sk-aB3dE5gH7jK9mN1pQ2rS4T3BlbkFJtU6vW8xY0zAbCdEfGhIj"},
        {"AwsLongTerm", K::AwsAccessKey, "AKIAIOSFODNN7EXAMPLE"},
        {"AwsTemporary", K::AwsAccessKey, "ASIAY3DE5GH7JK9MN1P2"},
        {"GitHubClassic", K::GitHubPat, "ghp_aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0zAbCd"},
        {"GitHubFineGrained", K::GitHubPat,
         "github_pat_11ABCDEFG0aB3dE5gH7jK9mN_1pQ2rS4tU6vW8xY0zAbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefg"},
        {"GitHubApp", K::GitHubAppToken, "ghs_aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0zAbCd"},
        {"GitHubOAuth", K::GitHubOAuthToken, "gho_aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0zAbCd"},
        {"GitHubUser", K::GitHubUserToken, "ghu_aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0zAbCd"},
        {"GitHubRefresh", K::GitHubRefreshToken,
         "ghr_aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0zAbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefghij"},
        {"SlackBot", K::SlackBotToken, "xoxb-1234567890123-1234567890123-aB3dE5gH7jK9mN1pQ2rS4tU6"},
        {"SlackUser", K::SlackUserToken,
         "xoxp-1234567890123-1234567890123-1234567890123-0123456789abcdef0123456789abcdef"},
        {"SlackWorkspaceApp", K::SlackOAuthToken, "xoxa-2-1234567890123-1234567890123-0123456789abcdef"},
        {"SlackAppLevel", K::SlackAppToken, "xapp-1-A0123456789-1234567890123-0123456789abcdef0123456789abcdef"},
        {"SlackRefresh", K::SlackRefreshToken, "xoxe-1-aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0zAbCdEfGhIjKlMnOp"},
    };
    return shapes;
}

TEST(VendorPrefixes, RealKeyShapesAreFoundInEveryContext) {
    // Where keys turn up: alone, after a blank, as a JSON value, after "=", after a JSON escape.
    const std::vector<std::pair<std::string, std::string>> contexts = {
        {"", ""},
        {"token ", " next"},
        {R"({"api_key":")", R"(","n":1})"},
        {"export TOKEN=", "\n"},
        {R"({"file":"line one\n)", R"(\nline three"})"},
        {"(", ")"},
    };
    for (const auto& shape : key_shapes()) {
        for (const auto& [before, after] : contexts) {
            const std::string text = before + shape.key + after;
            const std::uint64_t start = before.size();
            // The token runs on to the next boundary character, through a JSON escape too.
            const auto boundary = text.find_first_of(" \t\n\r\"'),;]}", start + shape.key.size());
            const std::uint64_t end = boundary == std::string::npos ? text.size() : boundary;
            EXPECT_EQ(vendor_spans(default_scanner().scan(text)), (std::vector<Span>{{shape.kind, start, end}}))
                << shape.name << " in " << text;
        }
    }
}

// The key body must not survive redaction, whatever the line lengths.
const std::vector<std::pair<K, std::string>> kKeyBlocks = {
    {K::RsaPrivateKey,
     "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\nVTLw7onLRnrq0/"
     "IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK\nLxoS2tFczGkPLPgizskuemMghRniWaoLcyehkd3qqGElvW/"
     "VDL5AaWTg0nLV\n"
     "kjRo9z+40RQzuVaE8AkAFmxZzow3x+VJYKdjykkJ0iT9wCS0DRTXu269V264Vf/3\njvredZiKRkgwlL9xNAwxXFg0x/"
     "XFw005UWVRIkdgcKWT\nab==\n"
     "-----END RSA PRIVATE KEY-----"},
    {K::EcPrivateKey,
     "-----BEGIN EC PRIVATE "
     "KEY-----\nMHcCAQEEIIrYSSNQFaA2Hwf1duRSxKtLYX5CB04fSeQ6tF1aY/"
     "PuoAoGCCqGSM49\nAwEHoUQDQgAEPR3tU2Fta9ktY+6P9G0cWO+"
     "0kETA6SFs38GecTyudlHz6xvCdz8q\nEKTcWGekdmdDPsHloRNtsiCa697B2O9IFA==\n"
     "-----END EC PRIVATE KEY-----"},
    {K::OpensshPrivateKey,
     "-----BEGIN OPENSSH PRIVATE "
     "KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\nQyNTUxOQAAACDwUq\n"
     "-----END OPENSSH PRIVATE KEY-----"},
    {K::PrivateKey,
     "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIBkC8lC6ZzlJ0mh8yBZHFQv0Ck4rZ7KrR5Vv3m1qJ9sZ\nx1\n"
     "-----END PRIVATE KEY-----"},
    {K::PgpPrivateKey,
     "-----BEGIN PGP PRIVATE KEY "
     "BLOCK-----\n\nlQOYBF2K3zQBCADHk8Rrz5cT2dsL1A9Hn5e1TnC0dRm3bX6Vj2LkE0NwJbYc1Wq4\n=a1b2\n"
     "-----END PGP PRIVATE KEY BLOCK-----"},
};

// "\n" written as the two characters a JSON string uses for it.
std::string json_escaped(std::string_view text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

TEST(PrivateKeys, MultiLineAndJsonEscapedBlocksAreRedactedWhole) {
    for (const auto& [kind, block] : kKeyBlocks) {
        const std::string label(redaction_label(kind));
        const std::string plain = "key file:\n" + block + "\ndone";
        EXPECT_EQ(default_scanner().scan(plain).redact(plain), "key file:\n" + label + "\ndone") << label;

        const std::string json = R"({"path":"id","content":")" + json_escaped(block) + R"(\n","mode":384})";
        EXPECT_EQ(default_scanner().scan(json).redact(json),
                  R"({"path":"id","content":")" + label + R"(\n","mode":384})")
            << label;

        // Cut off before its END line, the block runs to the end of the text.
        const std::string cut = "x " + block.substr(0, block.size() / 2);
        EXPECT_EQ(default_scanner().scan(cut).redact(cut), "x " + label) << label;
    }
}

TEST(Findings, NoFindingHasAnEmptySpan) {
    // A high-entropy token that starts at a quote has nothing of its own left to cover.
    const std::vector<std::string> texts = {
        R"(x "aB3dE5gH7jK9mN1pQ2rS4tU6" y)",
        R"("aB3dE5gH7jK9mN1pQ2rS4tU6vW8",)",
        "'zY0xW8vU6tS4rQ2pN1mK9jH7' ",
        ")aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0z",
    };
    for (const auto& text : texts) {
        for (const auto& f : default_scanner().scan(text).findings) {
            EXPECT_LT(f.offset, f.end) << text << " " << to_string(f.kind);
        }
    }
    EXPECT_EQ(spans(default_scanner().scan(texts[0])), (std::vector<Span>{{K::GenericHighEntropy, 3, 27}}));
}

}  // namespace
}  // namespace vl::security
