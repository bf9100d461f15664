// The `main` of a fuzz target in the ordinary (GCC, sanitizer) build: it runs the target's
// LLVMFuzzerTestOneInput once over every saved input, so each target keeps compiling without clang
// and its corpus runs as a regression test under AddressSanitizer and UndefinedBehaviorSanitizer.
//
// Usage: <target> SEEDS [FOLDER|FILE...]
//   SEEDS is a folder that must hold at least one file: a target without seeds fails instead of
//   passing on nothing. Each further folder (inputs that once crashed or ran slowly) may be absent
//   until its first input is saved. Every regular file of a folder is replayed, in name order, not
//   recursively; a file argument is replayed as it is.
//   Each input is copied into a buffer of exactly its size (as libFuzzer does), so a read past its
//   end is a sanitizer report. The target reports a broken property by aborting; the path of each
//   input is printed before it runs, so the failing one is the last path in the output.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

/// The regular files of `dir` in name order; `error` is set when the folder cannot be listed.
std::vector<fs::path> files_of(const fs::path& dir, std::error_code& error) {
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file()) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool replay(const fs::path& file) {
    auto text = vl::platform::read_file(file);
    if (!text) {
        std::fprintf(stderr, "cannot read %s: %s\n", file.c_str(), text.error().message().c_str());
        return false;
    }
    std::printf("replaying %s (%zu bytes)\n", file.c_str(), text->size());
    std::fflush(stdout);
    const std::size_t size = text->size();
    const auto data = std::make_unique<std::uint8_t[]>(size);
    std::memcpy(data.get(), text->data(), size);
    LLVMFuzzerTestOneInput(data.get(), size);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SEEDS [FOLDER|FILE...]\n", argv[0]);
        return 2;
    }
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path path(argv[i]);
        const bool seeds = i == 1;
        std::error_code error;
        if (!seeds && !fs::exists(path, error)) continue;
        if (!fs::is_directory(path, error)) {
            if (seeds) {
                std::fprintf(stderr, "seed folder %s does not exist\n", path.c_str());
                return 1;
            }
            if (!replay(path)) return 1;
            ++replayed;
            continue;
        }
        const auto files = files_of(path, error);
        if (error) {
            std::fprintf(stderr, "cannot list %s: %s\n", path.c_str(), error.message().c_str());
            return 1;
        }
        if (seeds && files.empty()) {
            std::fprintf(stderr, "no seed inputs in %s\n", path.c_str());
            return 1;
        }
        for (const auto& file : files) {
            if (!replay(file)) return 1;
            ++replayed;
        }
    }
    std::printf("%zu inputs replayed\n", replayed);
    return 0;
}
