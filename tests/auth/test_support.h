#pragma once
// Helpers shared by the HTTP authentication tests: environment scoping, temporary directories
// and cheap Argon2 hashes.

#include <argon2.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/uuid.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vl::auth::testing {

using vl::testing::ScopedEnv;

/// A fresh directory under the system temp dir, removed on destruction.
using vl::testing::TempDir;

/// An Argon2id PHC string of `key` with test-only costs (m=8 KiB, t=1, p=1).
inline std::string cheap_phc(const std::string& key, std::uint8_t salt_byte = 7) {
    const std::vector<std::uint8_t> salt(16, salt_byte);
    char encoded[256];
    const int rc =
        argon2id_hash_encoded(1, 8, 1, key.data(), key.size(), salt.data(), salt.size(), 32, encoded, sizeof encoded);
    if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
    return encoded;
}

}  // namespace vl::auth::testing
