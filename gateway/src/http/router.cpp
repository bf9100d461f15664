/*
 * Routes HTTP requests by exact path, then by method, keeping the paths in the order they were
 * first routed, each with its list of method routes. `route` adds a method route or replaces one
 * in place. `merge` replays another router's routes through `route`, and `layer` fills in
 * extension values that are missing. `handle` picks a handler, lets HEAD use a GET route, answers
 * 405 and 404 itself, and turns a handler's exception into a 500.
 */
#include "gateway/src/http/router.h"

#include <boost/beast/http/field.hpp>

#include "platform/log.h"

namespace vl::gateway::http {

using log = platform::log::Module<"vl_gateway::http::router">;

Response make_response(bhttp::status status, std::string_view content_type, std::string body) {
    // `prepare_payload` sets Content-Length from the body, so the body must be assigned before it
    // is called.
    Response response{status, 11};
    if (!content_type.empty()) response.set(bhttp::field::content_type, content_type);
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

// Without a '?', `find` returns npos and `substr` keeps the whole target; "/status?x=1" gives
// "/status".
std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

// The search is linear. Routing the same method and path again replaces its handler and
// extensions, so the last registration wins while the path keeps its first position.
Router& Router::route(bhttp::verb method, std::string path, Handler handler, Extensions ext) {
    for (auto& p : paths_) {
        if (p.path != path) continue;
        for (auto& m : p.methods) {
            if (m.method == method) {
                m.handler = std::move(handler);
                m.ext = std::move(ext);
                return *this;
            }
        }
        p.methods.push_back({method, std::move(handler), std::move(ext)});
        return *this;
    }
    paths_.push_back({std::move(path), {}});
    paths_.back().methods.push_back({method, std::move(handler), std::move(ext)});
    return *this;
}

Router& Router::fallback(Handler handler, Extensions ext) {
    fallback_ = Fallback{std::move(handler), std::move(ext)};
    return *this;
}

// Each route of `other` goes through `route`, so where both routers route the same method on the
// same path, `other`'s handler replaces this router's.
Router& Router::merge(Router other) {
    for (auto& p : other.paths_) {
        for (auto& m : p.methods) route(m.method, p.path, std::move(m.handler), std::move(m.ext));
    }
    if (!fallback_ && other.fallback_) fallback_ = std::move(other.fallback_);
    return *this;
}

// Only routes that exist now receive `ext`: a route added after this call gets none of these
// values.
Router& Router::layer(const Extensions& ext) {
    for (auto& p : paths_) {
        for (auto& m : p.methods) m.ext.add_missing(ext);
    }
    if (fallback_) fallback_->ext.add_missing(ext);
    return *this;
}

asio::awaitable<Response> Router::handle(const Request& request) const {
    const std::string_view path = target_path(request.target());
    const Handler* handler = nullptr;
    const Extensions* ext = nullptr;
    const PathRoute* matched = nullptr;
    // The match is exact and ignores the query string; "/a/" and "/a" are different paths.
    for (const auto& p : paths_) {
        if (p.path == path) {
            matched = &p;
            break;
        }
    }
    if (matched != nullptr) {
        const MethodRoute* get = nullptr;
        // The scan runs to the end even after a match, so that a GET route is also found for a
        // HEAD request.
        for (const auto& m : matched->methods) {
            if (m.method == request.method()) {
                handler = &m.handler;
                ext = &m.ext;
            }
            if (m.method == bhttp::verb::get) get = &m;
        }
        // A HEAD request on a path that has a GET route but no HEAD route runs the GET handler;
        // the server writes only that response's headers.
        if (handler == nullptr && request.method() == bhttp::verb::head && get != nullptr) {
            handler = &get->handler;
            ext = &get->ext;
        }
        if (handler == nullptr) {
            // The methods are listed in route order, each GET followed by HEAD; routes for GET
            // then POST give "GET,HEAD,POST".
            std::string allow;
            for (const auto& m : matched->methods) {
                if (!allow.empty()) allow += ',';
                allow += std::string_view(bhttp::to_string(m.method));
                if (m.method == bhttp::verb::get) allow += ",HEAD";
            }
            Response response = make_response(bhttp::status::method_not_allowed, {}, {});
            response.set(bhttp::field::allow, allow);
            co_return response;
        }
    } else if (fallback_) {
        handler = &fallback_->handler;
        ext = &fallback_->ext;
    } else {
        co_return make_response(bhttp::status::not_found, {}, {});
    }

    // Both the call that creates the coroutine and its `co_await` sit inside the try, so an
    // exception from either is caught. The 500 is built after the catch block. Only
    // `std::exception` is caught.
    try {
        auto handling = (*handler)(request, *ext);
        co_return co_await std::move(handling);
    } catch (const std::exception& e) {
        log::error("http handler failed", {{"path", path}, {"error", e.what()}});
    }
    co_return make_response(bhttp::status::internal_server_error, {}, {});
}

}  // namespace vl::gateway::http
