// Start-up's recovery of the chain head from a long audit file, against reading it line by line.
//
// The file (1 GB of chained lines of about 640 bytes, a quarter of them with lineage; VL_BENCH_AUDIT_MB sets
// another size) is written once per run into a temporary directory and read from the page cache. One run on an
// 8-core VM under load: 1 GB recovered in 0.10 s (2 GB in 0.19 s) against 18.5 s line by line.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "core/audit.h"
#include "gateway/src/audit/recovery.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"
#include "tests/support/temp_dir.h"

namespace {

namespace au = vl::gateway::audit;
using vl::core::AuditEntry;
using vl::core::AuditEventType;
using vl::core::AuditHash;

struct AuditFile {
    vl::testing::TempDir dir;
    std::filesystem::path path;
    std::uint64_t bytes = 0;
    std::uint64_t next_seq = 0;
    AuditHash head{};
};

// Lines as the gateway writes them: a decision or an event with its lineage, the payload of a tool call, now and
// then a character beyond ASCII.
AuditFile& audit_file() {
    // Removed with its directory when the program ends.
    static const std::unique_ptr<AuditFile> file = [] {
        auto f = std::make_unique<AuditFile>();
        const char* mb = std::getenv("VL_BENCH_AUDIT_MB");
        const std::uint64_t target = (mb ? std::strtoull(mb, nullptr, 10) : 1024) << 20;
        f->path = f->dir.path() / "gateway-default.jsonl";
        std::ofstream out(f->path, std::ios::binary);
        vl::core::ZezuzId agent;
        agent.bytes[0] = 7;
        const vl::core::AuditLineage lineage{"team-a", "org-1", "subtask", "spawn_agent", 2u, agent, agent};
        const std::string notes[] = {"résumé of the quarterly report", "plain ascii search terms here",
                                     "日本語の検索", "fetch https://example.com/a/b?c=d"};
        std::string block;
        AuditHash previous{};
        std::uint64_t seq = 0;
        while (f->bytes < target) {
            std::string payload = R"({"tool":"search","args":{"query":")" + notes[seq % 4] + R"(","limit":)" +
                                  std::to_string(seq % 97) + R"(},"pad":")" + std::string(seq % 64, 'p') + "\"}";
            const auto entry = AuditEntry::make_with_lineage(seq, 1735732800000000000ull + seq * 1000,
                                                             seq % 3 ? AuditEventType::ToolCallIntercepted
                                                                     : AuditEventType::PolicyViolation,
                                                             agent, {}, std::move(payload), previous,
                                                             seq % 4 ? vl::core::AuditLineage{} : lineage);
            previous = entry.entry_hash;
            ++seq;
            vl::core::append_json(entry, block);
            block.push_back('\n');
            if (block.size() > (1u << 20)) {
                out << block;
                f->bytes += block.size();
                block.clear();
            }
        }
        out << block;
        f->bytes += block.size();
        f->next_seq = seq;
        f->head = previous;
        return f;
    }();
    return *file;
}

// Line by line: the reading the scan replaces, kept here for comparison. Every line is checked for UTF-8 and
// parsed, the file read 8 KB at a time.
std::optional<std::pair<std::uint64_t, AuditHash>> read_line_by_line(const std::filesystem::path& path) {
    vl::platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.ok()) return std::nullopt;
    std::uint64_t next_seq = 0;
    AuditHash head{};
    std::string pending;
    auto take = [&](std::string_view line) {
        constexpr std::string_view kBlank = " \t\r\n\f\v";
        const auto first = line.find_first_not_of(kBlank);
        if (first == std::string_view::npos) return true;
        if (!vl::platform::is_valid_utf8(line)) return false;
        auto parsed = vl::core::parse_audit_json(line.substr(first, line.find_last_not_of(kBlank) - first + 1));
        if (auto* entry = std::get_if<AuditEntry>(&parsed)) {
            head = entry->entry_hash;
            next_seq = entry->seq == std::numeric_limits<std::uint64_t>::max() ? entry->seq : entry->seq + 1;
        }
        return true;
    };
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n <= 0) break;
        std::string_view bytes(buf, static_cast<std::size_t>(n));
        while (!bytes.empty()) {
            const auto nl = bytes.find('\n');
            if (nl == std::string_view::npos) {
                pending.append(bytes);
                break;
            }
            std::string_view line = bytes.substr(0, nl);
            if (!pending.empty()) {
                pending.append(line);
                line = pending;
            }
            if (!take(line)) return std::nullopt;
            pending.clear();
            bytes.remove_prefix(nl + 1);
        }
    }
    return std::pair{next_seq, head};
}

void BM_RecoverChainHead(benchmark::State& state) {
    const AuditFile& file = audit_file();
    for (auto _ : state) {
        auto got = au::recover_audit_file(file.path);
        const auto* scan = std::get_if<au::AuditScan>(&got);
        if (!scan || scan->next_seq != file.next_seq || scan->last_hash != file.head) {
            state.SkipWithError("the recovered head is not the file's");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.bytes));
    state.counters["file_MB"] = static_cast<double>(file.bytes >> 20);
}
BENCHMARK(BM_RecoverChainHead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RecoverLineByLine(benchmark::State& state) {
    const AuditFile& file = audit_file();
    for (auto _ : state) {
        const auto got = read_line_by_line(file.path);
        if (!got || got->first != file.next_seq || got->second != file.head) {
            state.SkipWithError("the line-by-line head is not the file's");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.bytes));
}
BENCHMARK(BM_RecoverLineByLine)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
