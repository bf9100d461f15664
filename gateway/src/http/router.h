#pragma once
// Request routing of the HTTP control planes: exact paths with per-method handlers, a fallback
// for every other path, and extensions attached per route or to the whole router.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/src/http/extensions.h"

namespace vl::gateway::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

/// A request handler. `ext` holds the route's own values and the router-wide ones; both outlive
/// the returned coroutine.
using Handler = std::function<asio::awaitable<Response>(const Request& request, const Extensions& ext)>;

/// A complete response with `status`, a content type and a body (HTTP/1.1; the server fixes the
/// version and the connection headers).
Response make_response(bhttp::status status, std::string_view content_type, std::string body);

/// The path part of a request target (everything before "?").
std::string_view target_path(std::string_view target);

/// Routes requests by exact path and method.
///
/// A path with routes but none for the request's method is answered 405 with "allow" listing the
/// routed methods (a GET route also takes HEAD). A path with no routes goes to the fallback, or is
/// answered 404 with an empty body when there is none.
class Router {
public:
    /// Routes `method` on `path` to `handler`, with `ext` attached to this route.
    Router& route(bhttp::verb method, std::string path, Handler handler, Extensions ext = {});
    /// The handler for every path that no route takes, whatever the method.
    Router& fallback(Handler handler, Extensions ext = {});
    /// Takes over `other`'s routes, and its fallback when this router has none.
    Router& merge(Router other);
    /// Attaches `ext` to every route and to the fallback (values a route already has win).
    Router& layer(const Extensions& ext);

    /// Answers one request. A handler that throws is answered 500 with an empty body.
    asio::awaitable<Response> handle(const Request& request) const;

    bool has_fallback() const { return fallback_.has_value(); }

private:
    struct MethodRoute {
        bhttp::verb method;
        Handler handler;
        Extensions ext;
    };
    struct PathRoute {
        std::string path;
        std::vector<MethodRoute> methods;
    };
    struct Fallback {
        Handler handler;
        Extensions ext;
    };

    std::vector<PathRoute> paths_;
    std::optional<Fallback> fallback_;
};

}  // namespace vl::gateway::http
