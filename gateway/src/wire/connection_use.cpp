#include "gateway/src/wire/connection_use.h"

#include <charconv>

namespace vl::gateway::wire {

ConnectionUse::ConnectionUse(std::size_t descriptors)
    : size_(descriptors), used_(std::make_unique<std::atomic<bool>[]>(descriptors)) {}

std::optional<int> ConnectionUse::descriptor_of(std::string_view peer) {
    constexpr std::string_view kPrefix = "fd:";
    if (!peer.starts_with(kPrefix)) return std::nullopt;
    peer.remove_prefix(kPrefix.size());
    int fd = -1;
    const auto [end, error] = std::from_chars(peer.data(), peer.data() + peer.size(), fd);
    if (error != std::errc() || end != peer.data() + peer.size() || fd < 0) return std::nullopt;
    return fd;
}

void ConnectionUse::clear(int fd) {
    if (fd >= 0 && static_cast<std::size_t>(fd) < size_) used_[fd].store(false, std::memory_order_relaxed);
}

void ConnectionUse::mark(std::string_view peer) {
    const auto fd = descriptor_of(peer);
    if (!fd || static_cast<std::size_t>(*fd) >= size_) return;
    std::atomic<bool>& slot = used_[*fd];
    if (!slot.load(std::memory_order_relaxed)) slot.store(true, std::memory_order_relaxed);
}

bool ConnectionUse::used(int fd) const {
    if (fd < 0 || static_cast<std::size_t>(fd) >= size_) return true;
    return used_[fd].load(std::memory_order_relaxed);
}

}  // namespace vl::gateway::wire
