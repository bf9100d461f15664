#pragma once
// Serving the web dashboard: finding its built directory of static files and the router that
// serves them, answering every path that names no file with the application's index.html.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/src/http/router.h"

namespace vl::platform {
class BlockingPool;
}

namespace vl::gateway::dashboard_server {

/// How to put the shipped dashboard back into dashboard/dist/ (named in the warning when none is
/// found). The dashboard is plain files: replacing them is all a rebuild takes.
inline constexpr std::string_view kDashboardBuildCommand = "git checkout -- dashboard/dist";

/// The first existing directory of: $VLMOR_DASHBOARD_DIST; <executable's grandparent>/dashboard/dist;
/// <gateway source directory>/../dashboard/dist. Symbolic links are followed; paths are not
/// normalised.
std::optional<std::filesystem::path> find_dashboard_dist();

/// The candidates find_dashboard_dist checks, with the executable path given (for tests).
std::optional<std::filesystem::path> find_dashboard_dist(const std::optional<std::filesystem::path>& executable);

/// The content type guessed from a file name's extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view file_name);

/// The relative file path a request path names, percent-decoded once. Refused: invalid percent
/// escapes, ".." segments (also encoded), backslashes, NUL bytes and absolute paths.
std::optional<std::string> decode_request_path(std::string_view path);

/// A router with no routes of its own whose fallback serves the files under `dist`: GET and HEAD
/// only (405 with "Allow: GET,HEAD" otherwise); a directory with a trailing "/" is answered with
/// its index.html, one without is redirected to the path with "/"; a path that names no file gets
/// dist/index.html (404 when that is missing too). Paths that try to leave `dist` are answered
/// 400; a file whose real location (after symbolic links) lies outside `dist` is answered 404.
/// Files are read on `blocking` (a small pool of its own when none is given).
http::Router dashboard_router(const std::filesystem::path& dist,
                              std::shared_ptr<platform::BlockingPool> blocking = nullptr);

}  // namespace vl::gateway::dashboard_server
