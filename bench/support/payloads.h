#pragma once
// Payload texts more than one benchmark reads (header only).

#include <string_view>

namespace vl::bench {

/// A typical tool-call payload without secrets, about 1 KB of JSON.
inline constexpr std::string_view kCleanToolPayload =
    R"({"tool":"write_file","arguments":{"path":"/workspace/project/src/main.rs",)"
    R"("content":"fn main() {\n    let args: Vec<String> = std::env::args().collect();\n)"
    R"(    println!(\"Hello, {}!\", args.get(1).unwrap_or(&String::from(\"world\")));\n}\n",)"
    R"("mode":"overwrite","create_dirs":true},"context":{"session":"review-42",)"
    R"("description":"Update the entry point so that it greets the user by name when a name )"
    R"(is given on the command line, and falls back to the classic greeting otherwise.",)"
    R"("labels":["refactor","cli","greeting"],"priority":3,"estimate_minutes":15,)"
    R"("reviewers":["team-lead","platform"],"history":[{"step":1,"action":"read_file",)"
    R"("path":"/workspace/project/Cargo.toml","ok":true},{"step":2,"action":"list_dir",)"
    R"("path":"/workspace/project/src","ok":true,"entries":["main.rs","lib.rs","util.rs"]},)"
    R"({"step":3,"action":"search","query":"fn main","matches":1,"ok":true}],)"
    R"("notes":"The change is small and self-contained; no new dependencies are needed and )"
    R"(the existing tests keep passing. Formatting follows the project's usual style."}})";

}  // namespace vl::bench
