/*
 * Locates the built dashboard directory and serves its static files through a router whose only
 * handler is its fallback. Each request path is percent-decoded and checked by
 * decode_request_path. Then resolve runs on the blocking pool and picks one of four answers: a
 * directory's index.html, a redirect, the named file, or the application's index.html as a
 * fallback. read_contained refuses any file whose canonical location is not under the canonical
 * root. The Site that every request shares holds the root, its canonical form and the pool;
 * dashboard_router builds it once and nothing changes it afterwards.
 */
#include "gateway/src/dashboard_server/dashboard_server.h"

#include <unistd.h>

#include <boost/beast/http/field.hpp>

#include <array>
#include <cstdlib>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/hex.h"
#include "platform/runtime.h"
#include "platform/utf8.h"

namespace vl::gateway::dashboard_server {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using http::Extensions;
using http::Request;
using http::Response;

namespace {

// Errors such as a missing path or denied access count as "not a directory" instead of throwing.
bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
    // Linux-specific: the executable is found through the /proc/self/exe link, and any error gives
    // nullopt.
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

/// What a request resolves to under the root.
struct Resolved {
    // Redirect and NotFound leave body and content_type empty.
    enum class Kind { File, Redirect, NotFound } kind = Kind::NotFound;
    std::string body;
    std::string content_type;
};

/// True when `real` (canonical) is `root` (canonical) or lies below it.
bool inside(const fs::path& real, const fs::path& root) {
    // Compares raw path strings, so both sides must already be canonical. With root "/srv/dist",
    // "/srv/dist/a.js" passes because the next character is '/', while "/srv/distx/a" fails at
    // 'x'.
    const std::string r = root.native();
    const std::string p = real.native();
    if (p.size() <= r.size()) return false;
    if (p.compare(0, r.size(), r) != 0) return false;
    return r.ends_with('/') || p[r.size()] == '/';
}

/// A file read for serving: its content, or why there is none.
struct FileRead {
    enum class Kind { Ok, Missing, Outside } kind = Kind::Missing;
    std::string content;
};

/// Reads a regular file whose real location stays under `root`. A file that only a symbolic link
/// outside the root makes reachable is Outside.
FileRead read_contained(const fs::path& file, const fs::path& root) {
    std::error_code ec;
    // is_regular_file follows symbolic links, so a link to a regular file passes here and is
    // judged by its target below.
    if (!fs::is_regular_file(file, ec)) return {};
    const fs::path real = fs::canonical(file, ec);
    if (ec) return {};
    // A file whose canonical form is not under the root gives Outside, so the caller can tell it
    // apart from Missing.
    if (!inside(real, root)) return {FileRead::Kind::Outside, {}};
    auto content = platform::read_file(real);
    if (!content) return {};
    return {FileRead::Kind::Ok, std::move(content).value()};
}

struct Site {
    fs::path dist;
    // Holds dist itself when canonicalisation failed (see dashboard_router).
    fs::path real_root;  ///< dist after symbolic links, for the containment check
    std::shared_ptr<platform::BlockingPool> blocking;
};

Resolved resolve(const Site& site, const std::string& rel) {
    Resolved out;
    // An empty rel (request "/") or a trailing slash asks for a directory, which is served by its
    // index.html.
    const bool wants_dir = rel.empty() || rel.ends_with('/');
    const fs::path target = rel.empty() ? site.dist : site.dist / rel;
    fs::path file;
    if (wants_dir) {
        // A trailing-slash path that is not a directory leaves file empty and drops through to the
        // application's index.html.
        if (is_dir(target)) file = target / "index.html";
    } else if (is_dir(target)) {
        // "docs" naming a directory is redirected so that relative links inside its index.html
        // resolve against "docs/".
        out.kind = Resolved::Kind::Redirect;
        return out;
    } else {
        file = target;
    }
    if (!file.empty()) {
        FileRead read = read_contained(file, site.real_root);
        // out is still NotFound here, so an escaping file gets a 404 instead of the index.html
        // fallback.
        if (read.kind == FileRead::Kind::Outside) return out;  // refused, not hidden behind the fallback
        if (read.kind == FileRead::Kind::Ok) {
            out.kind = Resolved::Kind::File;
            out.body = std::move(read.content);
            out.content_type = std::string(content_type_for(file.filename().native()));
            return out;
        }
    }
    // The application's own routes have no file behind them: answer with its index.html.
    FileRead index = read_contained(site.dist / "index.html", site.real_root);
    // Example: "app/settings" with no such file is answered with dist/index.html as text/html. If
    // that file is missing too, out stays NotFound.
    if (index.kind == FileRead::Kind::Ok) {
        out.kind = Resolved::Kind::File;
        out.body = std::move(index.content);
        out.content_type = std::string(content_type_for("index.html"));
    }
    return out;
}

}  // namespace

std::optional<fs::path> find_dashboard_dist(const std::optional<fs::path>& executable) {
    // The environment override is ignored unless it is valid UTF-8 and names an existing
    // directory.
    if (const char* env = std::getenv("VLMOR_DASHBOARD_DIST"); env != nullptr && platform::is_valid_utf8(env)) {
        fs::path candidate(env);
        if (is_dir(candidate)) return candidate;
    }
    if (executable && executable->has_parent_path()) {
        const fs::path bin_dir = executable->parent_path();
        // The parent of "/" is "/" itself; this test stops a binary in the root directory from
        // producing "/dashboard/dist". Example: /opt/vl/bin/gateway gives /opt/vl/dashboard/dist.
        if (bin_dir.has_parent_path() && bin_dir.parent_path() != bin_dir) {
            fs::path candidate = bin_dir.parent_path() / "dashboard" / "dist";
            if (is_dir(candidate)) return candidate;
        }
    }
    // VL_GATEWAY_SOURCE_DIR is fixed at build time, so this fallback only finds anything where the
    // source tree exists.
    fs::path workspace = fs::path(VL_GATEWAY_SOURCE_DIR) / ".." / "dashboard" / "dist";
    if (is_dir(workspace)) return workspace;
    return std::nullopt;
}

std::optional<fs::path> find_dashboard_dist() { return find_dashboard_dist(executable_path()); }

std::string_view content_type_for(std::string_view file_name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
        {"html", "text/html"},       {"htm", "text/html"},
        {"css", "text/css"},         {"js", "text/javascript"},
        {"mjs", "text/javascript"},  {"json", "application/json"},
        {"map", "application/json"}, {"svg", "image/svg+xml"},
        {"png", "image/png"},        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
        {"webp", "image/webp"},      {"ico", "image/x-icon"},
        {"txt", "text/plain"},       {"wasm", "application/wasm"},
        {"woff", "font/woff"},       {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},         {"otf", "font/otf"},
        {"xml", "text/xml"},         {"webmanifest", "application/manifest+json"},
    }};
    const auto dot = file_name.rfind('.');
    // Needs at least one character after the last dot: "file." and "LICENSE" are unknown.
    // "archive.tar.gz" yields "gz", which is also unknown.
    if (dot != std::string_view::npos && dot + 1 < file_name.size()) {
        // Lower-cased first, so "App.JS" matches "js" and gives text/javascript.
        const std::string ext = platform::ascii_lower(file_name.substr(dot + 1));
        for (const auto& [e, type] : kTypes) {
            if (e == ext) return type;
        }
    }
    return "application/octet-stream";
}

std::optional<std::string> decode_request_path(std::string_view path) {
    if (!path.starts_with('/')) return std::nullopt;
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            decoded += path[i];
            continue;
        }
        // A '%' needs two more characters. "/a%4" fails here, while "/a%41" decodes to "/aA".
        if (i + 2 >= path.size()) return std::nullopt;
        const int hi = platform::hex_digit_value(path[i + 1]);
        const int lo = platform::hex_digit_value(path[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // Checked after decoding, so "%00" and "%5C" are caught as well as literal bytes.
    if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;
    std::string rel = decoded.substr(1);
    // "//etc" would leave "/etc", which would replace dist when appended as a path, so it is
    // refused.
    if (rel.starts_with('/')) return std::nullopt;
    std::size_t start = 0;
    // Using <= visits the last segment even when it is empty. Only an exact ".." is refused: "..."
    // and "a..b" pass. Because decoding happens once, "%252e%252e" stays the literal name
    // "%2e%2e".
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (rel.compare(start, end - start, "..") == 0 && end - start == 2) return std::nullopt;
        start = end + 1;
    }
    return rel;
}

http::Router dashboard_router(const fs::path& dist, std::shared_ptr<platform::BlockingPool> blocking) {
    auto site = std::make_shared<Site>();
    site->dist = dist;
    std::error_code ec;
    site->real_root = fs::canonical(dist, ec);
    // When canonicalisation fails, the containment check falls back to comparing against dist as
    // given.
    if (ec) site->real_root = dist;
    site->blocking = blocking ? std::move(blocking) : std::make_shared<platform::BlockingPool>(2);

    // The lambda holds the Site by shared pointer, so the Site lives as long as any copy of the
    // handler.
    http::Handler serve = [site](const Request& request, const Extensions&) -> asio::awaitable<Response> {
        if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head) {
            Response refusal = http::make_response(bhttp::status::method_not_allowed, {}, {});
            refusal.set(bhttp::field::allow, "GET,HEAD");
            co_return refusal;
        }
        const std::string_view target = request.target();
        const std::string_view raw_path = http::target_path(target);
        auto rel = decode_request_path(raw_path);
        if (!rel) co_return http::make_response(bhttp::status::bad_request, {}, {});
        std::shared_ptr<const Site> shared = site;
        std::string wanted = std::move(*rel);
        // shared and wanted are captured by value, so the blocking job owns everything it reads.
        auto lookup = [shared, wanted] { return resolve(*shared, wanted); };
        auto resolving = platform::offload(*shared->blocking, std::move(lookup));
        Resolved resolved = co_await std::move(resolving);
        switch (resolved.kind) {
            case Resolved::Kind::File:
                co_return http::make_response(bhttp::status::ok, resolved.content_type, std::move(resolved.body));
            case Resolved::Kind::Redirect: {
                // Inserts "/" between the path and the rest of the target. Example: "/docs?x=1"
                // becomes "/docs/?x=1", which keeps the query.
                std::string location(raw_path);
                location += '/';
                location.append(target.substr(raw_path.size()));
                Response redirect = http::make_response(bhttp::status::temporary_redirect, {}, {});
                redirect.set(bhttp::field::location, location);
                co_return redirect;
            }
            case Resolved::Kind::NotFound: break;
        }
        co_return http::make_response(bhttp::status::not_found, {}, {});
    };
    http::Router router;
    // Registered as the fallback, so every request path reaches serve.
    router.fallback(std::move(serve));
    return router;
}

}  // namespace vl::gateway::dashboard_server
