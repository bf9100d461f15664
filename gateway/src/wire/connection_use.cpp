/*
 * Keeps one atomic byte of flags per descriptor number below the size given at construction: a
 * used bit set when a request arrives and a progress bit that the watch reads and clears at each
 * look. Peer text of the form "fd:N" is parsed into a descriptor number. Marking a number that is
 * out of range, or peer text of any other form, changes nothing, while queries out of range answer
 * true so that such connections never look idle. Every access is relaxed.
 */
#include "gateway/src/wire/connection_use.h"

#include <charconv>

namespace vl::gateway::wire {

ConnectionUse::ConnectionUse(std::size_t descriptors)
    : size_(descriptors), marks_(std::make_unique<std::atomic<std::uint8_t>[]>(descriptors)) {}

std::optional<int> ConnectionUse::descriptor_of(std::string_view peer) {
    constexpr std::string_view kPrefix = "fd:";
    if (!peer.starts_with(kPrefix)) return std::nullopt;
    peer.remove_prefix(kPrefix.size());
    int fd = -1;
    const auto [end, error] = std::from_chars(peer.data(), peer.data() + peer.size(), fd);
    // The whole remainder must be the number: "fd:12" gives 12, while "fd:12x", "fd:" and "fd:-3"
    // give nullopt.
    if (error != std::errc() || end != peer.data() + peer.size() || fd < 0) return std::nullopt;
    return fd;
}

void ConnectionUse::clear(int fd) {
    if (fd >= 0 && static_cast<std::size_t>(fd) < size_) marks_[fd].store(0, std::memory_order_relaxed);
}

void ConnectionUse::set(std::optional<int> fd, std::uint8_t bits) {
    if (!fd || *fd < 0 || static_cast<std::size_t>(*fd) >= size_) return;
    std::atomic<std::uint8_t>& slot = marks_[*fd];
    // Loading first means a slot that already has the bits costs no shared write; the fetch_or
    // only runs the first time.
    if ((slot.load(std::memory_order_relaxed) & bits) != bits) slot.fetch_or(bits, std::memory_order_relaxed);
}

void ConnectionUse::mark(std::string_view peer) { set(descriptor_of(peer), kUsed | kProgress); }

void ConnectionUse::progress(std::optional<int> fd) { set(fd, kProgress); }

bool ConnectionUse::used(int fd) const {
    if (fd < 0 || static_cast<std::size_t>(fd) >= size_) return true;
    return (marks_[fd].load(std::memory_order_relaxed) & kUsed) != 0;
}

bool ConnectionUse::take_progress(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= size_) return true;
    std::atomic<std::uint8_t>& slot = marks_[fd];
    // A cheap load skips the read-modify-write when there has been no progress since the last
    // take.
    if ((slot.load(std::memory_order_relaxed) & kProgress) == 0) return false;
    // The answer comes from the value fetch_and saw, so when two takes race only the one that
    // actually cleared the bit reports true.
    return (slot.fetch_and(static_cast<std::uint8_t>(~kProgress), std::memory_order_relaxed) & kProgress) != 0;
}

}  // namespace vl::gateway::wire
