#include "platform/cron.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Any text either parses or is refused; a parsed schedule always finds its next occurrence or says none.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = vl::platform::CronSchedule::parse(text);
    if (auto* schedule = std::get_if<vl::platform::CronSchedule>(&parsed)) {
        (void)schedule->next_after(vl::platform::sys_seconds{std::chrono::seconds{1'800'000'000}});
    }
    return 0;
}
