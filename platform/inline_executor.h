#pragma once
// An executor over the runtime's io_context that runs work on the thread that asks for it, for calls whose
// work is short and whose thread hand-offs would cost more than the work (a hand-off is tens of microseconds of
// kernel time on this kind of machine; a decision is a few).
//
// `InlineExecutor` keeps the io_context's identity (timers, channels and services made from it live on the
// runtime) but changes where handlers run:
//   - dispatch (blocking.possibly): at once, on the calling thread, whatever thread that is;
//   - post / defer (blocking.never): never inside the caller's own stack. Inside an `InlineRegion` the handler
//     is queued and run on this thread when the region closes; outside one it is posted to the io_context, as a
//     plain io_context executor would.
//
// A coroutine started on it (through a strand of it, so that its steps never overlap) therefore runs on the
// receiving thread until it first waits for something, then on whichever thread completes that wait. Whoever
// wakes it from inside a region (for example the audit writer that has just written a batch of lines for other
// callers) runs the woken coroutines itself once its own work is done, instead of waking a runtime thread.
//
//     platform::InlineRegion region;                  // on a framework thread that received a call
//     auto strand = asio::make_strand(platform::InlineExecutor(io));
//     asio::co_spawn(strand, operation(), done);        // runs here until its first wait
//     // the region closes here: every handler queued on this thread meanwhile runs now, at most
//     // region.budget() of them; the rest go to the io_context.
//
// Never open a region on a thread that must not run other calls' work (a blocking-pool thread).

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace vl::platform {

namespace asio = boost::asio;

namespace detail {

/// One handler queued in a region, with the io_context executor it falls back to.
struct DeferredTask {
    virtual ~DeferredTask() = default;
    virtual void run() = 0;
    /// Hands the handler to the io_context instead of running it here.
    virtual void post_elsewhere() = 0;
};

}  // namespace detail

/// The span of a thread's work during which never-blocking submissions of `InlineExecutor` are queued on the
/// thread itself. Regions nest: an inner one runs its own queue when it closes. Not movable; one per scope.
class InlineRegion {
public:
    /// Most queued handlers run by one region; the rest are posted to the io_context, so that one thread never
    /// keeps serving others' work while its own caller waits for it to return.
    static constexpr std::size_t kDefaultBudget = 64;

    explicit InlineRegion(std::size_t budget = kDefaultBudget);
    ~InlineRegion();
    InlineRegion(const InlineRegion&) = delete;
    InlineRegion& operator=(const InlineRegion&) = delete;

    /// The innermost open region of this thread, or null.
    static InlineRegion* current() noexcept;

    void defer(std::unique_ptr<detail::DeferredTask> task);
    std::size_t budget() const { return budget_; }

private:
    void drain();

    InlineRegion* previous_;
    std::size_t budget_;
    std::vector<std::unique_ptr<detail::DeferredTask>> tasks_;
};

/// See the file comment. `Tracked` says whether a copy counts as outstanding work of the io_context (as
/// asio's own executors do when a pending operation holds them).
template <bool Tracked>
class BasicInlineExecutor {
    using Base = asio::io_context::executor_type;
    using Inner = std::conditional_t<
        Tracked, std::decay_t<decltype(asio::require(std::declval<Base>(), asio::execution::outstanding_work.tracked))>,
        Base>;

public:
    explicit BasicInlineExecutor(asio::io_context& io) requires(!Tracked)
        : inner_(io.get_executor()) {}
    BasicInlineExecutor(Inner inner, bool never) : inner_(std::move(inner)), never_(never) {}

    asio::io_context& query(asio::execution::context_t) const noexcept {
        return asio::query(inner_, asio::execution::context);
    }
    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
        return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                      : asio::execution::blocking_t(asio::execution::blocking.possibly);
    }
    static constexpr asio::execution::outstanding_work_t query(asio::execution::outstanding_work_t) noexcept {
        return Tracked ? asio::execution::outstanding_work_t(asio::execution::outstanding_work.tracked)
                       : asio::execution::outstanding_work_t(asio::execution::outstanding_work.untracked);
    }

    BasicInlineExecutor require(asio::execution::blocking_t::never_t) const { return {inner_, true}; }
    BasicInlineExecutor require(asio::execution::blocking_t::possibly_t) const { return {inner_, false}; }
    BasicInlineExecutor require(asio::execution::relationship_t::fork_t) const { return *this; }
    BasicInlineExecutor require(asio::execution::relationship_t::continuation_t) const { return *this; }
    BasicInlineExecutor<true> require(asio::execution::outstanding_work_t::tracked_t) const {
        return {asio::require(inner_, asio::execution::outstanding_work.tracked), never_};
    }
    BasicInlineExecutor<false> require(asio::execution::outstanding_work_t::untracked_t) const {
        return {asio::require(inner_, asio::execution::outstanding_work.untracked), never_};
    }

    template <class F>
    void execute(F&& f) const {
        using Fn = std::decay_t<F>;
        if (!never_) {
            Fn local(std::forward<F>(f));
            std::move(local)();
            return;
        }
        if (InlineRegion* region = InlineRegion::current()) {
            region->defer(std::make_unique<Task<Fn>>(std::forward<F>(f), inner_));
            return;
        }
        asio::require(inner_, asio::execution::blocking.never).execute(std::forward<F>(f));
    }

    friend bool operator==(const BasicInlineExecutor& a, const BasicInlineExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.never_ == b.never_;
    }
    friend bool operator!=(const BasicInlineExecutor& a, const BasicInlineExecutor& b) noexcept { return !(a == b); }

private:
    template <class Fn>
    struct Task final : detail::DeferredTask {
        Task(Fn fn, const Inner& inner) : fn(std::move(fn)), inner(inner) {}
        void run() override { std::move(fn)(); }
        void post_elsewhere() override {
            asio::require(inner, asio::execution::blocking.never).execute(std::move(fn));
        }
        Fn fn;
        Inner inner;  // keeps the context's work count up while queued, when tracked
    };

    Inner inner_;
    bool never_ = false;
};

using InlineExecutor = BasicInlineExecutor<false>;

}  // namespace vl::platform
