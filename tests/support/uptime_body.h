#pragma once
// Health bodies end in the uptime, which is however many whole seconds a loaded machine took to get there.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vl::testing {

/// Success when `body` is `prefix`, a whole number and "}": the members before the uptime, in their order.
inline ::testing::AssertionResult is_body_with_uptime(const std::string& body, std::string_view prefix) {
    if (!body.starts_with(prefix) || !body.ends_with("}") || body.size() < prefix.size() + 2) {
        return ::testing::AssertionFailure() << body;
    }
    const std::string_view uptime = std::string_view(body).substr(prefix.size(), body.size() - prefix.size() - 1);
    if (uptime.find_first_not_of("0123456789") != std::string_view::npos) return ::testing::AssertionFailure() << body;
    return ::testing::AssertionSuccess();
}

}  // namespace vl::testing
