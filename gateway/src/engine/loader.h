#pragma once
// Reading policy documents from disk: one file, or every *.yaml file directly
// in a directory, in path order. Loading fails closed: any unreadable or
// invalid file fails the whole load and nothing of it is used.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "gateway/src/engine/scope_index.h"
#include "gateway/src/policy/document.h"
#include "gateway/src/policy/validator.h"

namespace vl::gateway::engine {

struct PolicyLoadError {
    /// A policy file or the directory cannot be read.
    struct Io {
        std::error_code code;
        std::string path;
        bool operator==(const Io&) const = default;
    };
    /// A document is empty, invalid, or has an unusable budget time zone.
    struct Validation {
        std::vector<policy::ValidationError> errors;
        /// The file whose document it is, when a folder was read (one file alone names itself).
        std::string file;
        bool operator==(const Validation&) const = default;
    };
    /// Reserved for callers that load from version history; no loader here raises it.
    struct History {
        std::string message;
        bool operator==(const History&) const = default;
    };
    std::variant<Io, Validation, History> value;

    /// One line for logs and start-up errors.
    std::string to_string() const;
    bool operator==(const PolicyLoadError&) const = default;
};

/// The root used when a directory holds no Global document: Global scope, no
/// sections, no tools, approval time-out 300. Never put into the scope index.
policy::PolicyDocument default_global_document();

/// Reads a file as UTF-8 text.
std::variant<std::string, PolicyLoadError> read_policy_text(const std::filesystem::path& path);

/// Validates one policy text; the validator's warnings are dropped.
std::variant<policy::PolicyDocument, PolicyLoadError> parse_policy_text(std::string_view text);

/// Reads and validates one file (a whitespace-only text is left to the validator).
std::variant<policy::PolicyDocument, PolicyLoadError> load_policy_file(const std::filesystem::path& path);

/// True when the file name's extension is exactly "yaml" and the name is not hidden: a name that begins with a dot
/// is an editor's or an archiver's (emacs's lock `.#team.yaml`, a link to nowhere; the `._team.yaml` that a folder
/// unpacked from a Mac carries), never a document.
bool is_policy_file_name(std::string_view file_name);

/// Result of a directory scan.
struct DirectoryScan {
    /// The first Global document in path order, when there is one.
    std::shared_ptr<const PreparedDocument> root;
    scope_index::ScopeIndex index;
    /// The names of the files read, in path order.
    std::vector<std::string> files;
};

/// Loads every policy file directly in `dir`, in ascending path order. A document refused names its file.
std::variant<DirectoryScan, PolicyLoadError> load_policy_dir(const std::filesystem::path& dir);

}  // namespace vl::gateway::engine
