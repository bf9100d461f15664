#include "platform/debug_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControlBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"team:", "\"team:\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},  // bytes from 0x80 up pass through
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(vl::platform::debug_quote(text), expected) << text;
}

}  // namespace
