#include "platform/inline_executor.h"

#include "platform/log.h"

#include <exception>

namespace vl::platform {

namespace {
thread_local InlineRegion* t_current = nullptr;
}  // namespace

InlineRegion::InlineRegion(std::size_t budget) : previous_(t_current), budget_(budget) { t_current = this; }

InlineRegion::~InlineRegion() {
    drain();
    t_current = previous_;
}

InlineRegion* InlineRegion::current() noexcept { return t_current; }

void InlineRegion::defer(std::unique_ptr<detail::DeferredTask> task) { tasks_.push_back(std::move(task)); }

void InlineRegion::drain() {
    // Handlers queued while draining join the queue; the budget bounds the whole region, not one pass.
    std::size_t ran = 0;
    for (std::size_t next = 0; next < tasks_.size(); ++next) {
        std::unique_ptr<detail::DeferredTask> task = std::move(tasks_[next]);
        if (ran >= budget_) {
            task->post_elsewhere();
            continue;
        }
        ++ran;
        // As a runtime worker does: a handler that throws is logged, and the rest still run.
        try {
            task->run();
        } catch (const std::exception& e) {
            log::error("runtime handler threw", {{"error", e.what()}});
        } catch (...) {
            log::error("runtime handler threw", {{"error", "unknown exception"}});
        }
    }
    tasks_.clear();
}

}  // namespace vl::platform
