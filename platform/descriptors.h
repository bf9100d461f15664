#pragma once
// The process's open-descriptor limit, and the share of it one listener's connections may take: each connection
// holds a descriptor for its whole life, and a listener that lets them take every descriptor leaves the process
// unable to open a file, the database or a new connection of its own.

#include <cstddef>
#include <cstdint>

namespace vl::platform {

/// The soft limit on open descriptors in force (RLIMIT_NOFILE); 1024, the usual default, when it cannot be read.
std::uint64_t open_descriptor_limit();

/// Most connections a listener keeps open at once in a process allowed `descriptor_limit` descriptors: the limit less
/// a reserve for everything else the process opens (files, the database, the runtime's own descriptors), a quarter of
/// the limit kept between 64 and 1024 and never more than half of it; and never more than `ceiling`. 256 descriptors
/// give 192 connections, 1,024 give 768, 20,000 give 18,976 (within the ceiling).
std::size_t connections_within(std::uint64_t descriptor_limit, std::size_t ceiling);

}  // namespace vl::platform
