#pragma once
// Small helpers shared by the registry tests.

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "gateway/src/registry/store.h"

namespace vl::gateway::registry::testing {

/// An id whose bytes are all zero but the last two, which hold `n`.
inline ZezuzKey id_of(std::uint16_t n) {
    platform::Uuid id;
    id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    id.bytes[15] = static_cast<std::uint8_t>(n & 0xFF);
    return ZezuzKey(id);
}

/// A minimal record; `parent` also sets the depth the registering service would compute.
inline ZezuzRecord record_of(ZezuzKey id, std::optional<ZezuzKey> parent = std::nullopt,
                             std::optional<std::string> team = std::nullopt) {
    ZezuzRecord r;
    r.zezuz_id = id;
    r.name = "agent";
    r.parent = parent;
    r.root_zezuz_id = parent ? parent : std::optional<ZezuzKey>(id);
    r.team_id = std::move(team);
    return r;
}

/// Runs one awaitable to completion on a private io_context.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    auto wrapper = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); };
    auto future = boost::asio::co_spawn(io, wrapper(), boost::asio::use_future);
    io.run();
    future.get();
    return std::move(*out);
}

}  // namespace vl::gateway::registry::testing
