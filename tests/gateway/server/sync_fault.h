// What the tests that run the real binary with its syncs made to fail or stall share: the environment that preloads
// the fault library (sync_fault_preload.c) and the control files through which a test tells it what the syncs do.
#pragma once

#include <filesystem>
#include <fstream>
#include <utility>

#include "tests/gateway/server/gateway_process.h"

namespace vl::gateway::server::testing {

/// Tells the fault library what the syncs a control file governs do from now on (the commands are listed in
/// sync_fault_preload.c; "pass" lets them through).
inline void set_syncs(const fs::path& control, const char* what) {
    std::ofstream out(control, std::ios::trunc);
    out << what;
}

/// `controls` (the variables naming the library's control and trace files) and the preload itself. ASan must not
/// insist on being first in the link order of a process something else is preloaded into.
inline EnvChanges sync_fault_env(EnvChanges controls) {
    controls["LD_PRELOAD"] = VL_SYNC_FAULT_PRELOAD;
    controls["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0";
    return controls;
}

}  // namespace vl::gateway::server::testing
