/*
 * Turns policy files on disk into validated documents and returns every failure as a
 * PolicyLoadError instead of throwing. read_policy_text, parse_policy_text and load_policy_file
 * handle one file. load_policy_dir lists a directory, keeps the names is_policy_file_name accepts,
 * sorts them and loads each in turn, stopping at the first failure. Each accepted document is
 * prepared and put into the scope index, and the first Global one also becomes the scan's root.
 */
#include "gateway/src/engine/loader.h"

#include <algorithm>

#include "gateway/src/policy/timezones.h"
#include "gateway/src/policy/unicode_text.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace vl::gateway::engine {
namespace {

PolicyLoadError io_error(std::error_code code, const std::filesystem::path& path) {
    return PolicyLoadError{PolicyLoadError::Io{code, path.string()}};
}

PolicyLoadError validation_error(std::string path, std::string message) {
    policy::ValidationError e;
    e.path = std::move(path);
    e.message = std::move(message);
    return PolicyLoadError{PolicyLoadError::Validation{{std::move(e)}, {}}};
}

bool whitespace_only(std::string_view text) { return policy::trim_unicode_whitespace(text).empty(); }

}  // namespace

// E.g. one file with two errors reads "policy validation failed in a.yaml: x: bad; y: bad"; the
// last ";" is dropped.
std::string PolicyLoadError::to_string() const {
    struct Visitor {
        std::string operator()(const Io& e) const { return "policy io error: " + e.path + ": " + e.code.message(); }
        std::string operator()(const Validation& e) const {
            std::string out = "policy validation failed";
            if (!e.file.empty()) out += " in " + e.file;
            out += ":";
            for (const auto& err : e.errors) out += " " + err.path + ": " + err.message + ";";
            if (!out.empty() && out.back() == ';') out.pop_back();
            return out;
        }
        std::string operator()(const History& e) const { return "policy history error: " + e.message; }
    };
    return std::visit(Visitor{}, value);
}

policy::PolicyDocument default_global_document() {
    policy::PolicyDocument doc;
    doc.scope = policy::PolicyScope::global();
    doc.approval_timeout_secs = policy::kDefaultApprovalTimeoutSecs;
    return doc;
}

std::variant<std::string, PolicyLoadError> read_policy_text(const std::filesystem::path& path) {
    auto text = platform::read_file(path);
    if (!text) return io_error(text.error(), path);
    // Text that is not UTF-8 is reported as an I/O error with illegal_byte_sequence, not as a
    // validation error.
    if (!platform::is_valid_utf8(*text)) return io_error(std::make_error_code(std::errc::illegal_byte_sequence), path);
    return std::move(*text);
}

std::variant<policy::PolicyDocument, PolicyLoadError> parse_policy_text(std::string_view text) {
    auto result = policy::PolicyValidator::from_yaml(text);
    // The validator returns either its list of errors or a document; the errors become a
    // Validation with no file name.
    if (auto* errors = std::get_if<std::vector<policy::ValidationError>>(&result)) {
        return PolicyLoadError{PolicyLoadError::Validation{std::move(*errors), {}}};
    }
    auto doc = std::get<policy::PolicyDocument>(std::move(result));
    doc.warnings.clear();  // warnings are the validator's business, not the engine's
    return doc;
}

std::variant<policy::PolicyDocument, PolicyLoadError> load_policy_file(const std::filesystem::path& path) {
    auto text = read_policy_text(path);
    if (auto* err = std::get_if<PolicyLoadError>(&text)) return std::move(*err);
    return parse_policy_text(std::get<std::string>(text));
}

bool is_policy_file_name(std::string_view name) {
    // E.g. "team.yaml" and "a.b.yaml" pass; ".team.yaml", "team.yml", "team.YAML" and "yaml" (no
    // dot) do not.
    if (name.empty() || name.front() == '.') return false;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    return name.substr(dot + 1) == "yaml";
}

std::variant<DirectoryScan, PolicyLoadError> load_policy_dir(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> paths;
    {
        std::error_code ec;
        // Only the directory's own entries are listed; subdirectories are not entered.
        std::filesystem::directory_iterator it(dir, ec);
        if (ec) return io_error(ec, dir);
        for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;  // an entry that cannot be read ends the listing without a message
            if (is_policy_file_name(it->path().filename().native())) paths.push_back(it->path());
        }
    }
    // Component-wise, byte-wise path order.
    std::sort(paths.begin(), paths.end());

    // Says which of the files was refused.
    const auto in_file = [](PolicyLoadError error, const std::filesystem::path& path) {
        // Only a Validation gets the file name; an Io error already carries its path.
        if (auto* refused = std::get_if<PolicyLoadError::Validation>(&error.value)) refused->file = path.string();
        return error;
    };
    DirectoryScan scan;
    for (const auto& path : paths) {
        auto text = read_policy_text(path);
        // A read failure returns at once, so files later in path order are never read.
        if (auto* err = std::get_if<PolicyLoadError>(&text)) return std::move(*err);
        const auto& body = std::get<std::string>(text);
        // A file of only Unicode whitespace is refused here, while load_policy_file leaves that
        // case to the validator.
        if (whitespace_only(body)) {
            return in_file(validation_error("(document)", "empty policy document: " + path.string()), path);
        }
        auto parsed = parse_policy_text(body);
        if (auto* err = std::get_if<PolicyLoadError>(&parsed)) return in_file(std::move(*err), path);
        auto& doc = std::get<policy::PolicyDocument>(parsed);
        // Only the first Global document in path order becomes the root; a later Global one is
        // still indexed, but its budget time zone is not checked.
        const bool becomes_root = doc.scope.is<policy::PolicyScope::Global>() && !scan.root;
        if (becomes_root && doc.budget && doc.budget->timezone && !policy::is_iana_timezone(*doc.budget->timezone)) {
            return in_file(validation_error("budget.timezone", "invalid budget timezone: " + *doc.budget->timezone),
                           path);
        }
        auto prepared = prepare_document(std::move(doc));
        if (becomes_root) scan.root = prepared;
        scan.index.insert(std::move(prepared));
        // Only the file name is kept, not the directory part.
        scan.files.push_back(path.filename().string());
    }
    return scan;
}

}  // namespace vl::gateway::engine
