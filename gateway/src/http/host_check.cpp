#include "gateway/src/http/host_check.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include <string>

#include "platform/ascii.h"
#include "platform/http_status.h"
#include "platform/log.h"
#include "platform/log_limiter.h"

namespace vl::gateway::http {

namespace {

using log = platform::log::Module<"vl_gateway::http::host_check">;
namespace ip = boost::asio::ip;

/// The longest Host text a refusal's log line shows.
constexpr std::size_t kShownHostBytes = 256;

bool loopback_literal(std::string_view name, bool bracketed) {
    boost::system::error_code ec;
    if (!bracketed) {
        const ip::address_v4 v4 = ip::make_address_v4(std::string(name), ec);
        return !ec && v4.is_loopback();
    }
    // A zone (`%lo`) names an interface, not this server.
    if (name.find('%') != std::string_view::npos) return false;
    const ip::address_v6 v6 = ip::make_address_v6(std::string(name), ec);
    if (ec || v6.scope_id() != 0) return false;
    return v6.is_loopback() || (v6.is_v4_mapped() && ip::make_address_v4(ip::v4_mapped, v6).is_loopback());
}

}  // namespace

bool names_loopback(std::string_view host, std::uint16_t port) {
    std::string_view name = host;
    std::optional<std::string_view> port_text;
    const bool bracketed = host.starts_with('[');
    if (bracketed) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port_text = rest.substr(1);
        }
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port_text = host.substr(colon + 1);
    }
    if (port_text && *port_text != std::to_string(port)) return false;
    if (!bracketed && platform::ascii_iequals(name, "localhost")) return true;
    return loopback_literal(name, bracketed);
}

HostCheck HostCheck::for_listener(const ip::tcp::endpoint& local) {
    HostCheck check;
    const ip::address address = local.address();
    const bool loopback =
        address.is_loopback() ||
        (address.is_v6() && address.to_v6().is_v4_mapped() && ip::make_address_v4(ip::v4_mapped, address.to_v6()).is_loopback());
    if (loopback) check.port_ = local.port();
    return check;
}

std::optional<Response> HostCheck::refusal(const Request& request) const {
    if (!port_) return std::nullopt;
    const auto hosts = request.count(bhttp::field::host);
    if (hosts == 0) return std::nullopt;
    const std::string_view host = request[bhttp::field::host];
    if (hosts == 1 && names_loopback(host, *port_)) return std::nullopt;

    // A page that rebinds its name may send request after request: one line a second says so.
    platform::log::limited().warn(log::target, "http request refused: Host",
                                  "http request refused — its Host names another server than this loopback one",
                                  {{"host", host.substr(0, kShownHostBytes)},
                                   {"host_headers", static_cast<std::uint64_t>(hosts)}});
    constexpr unsigned kStatus = 421;
    nlohmann::ordered_json body;
    body["type"] = "about:blank";
    body["title"] = std::string(platform::http_reason_phrase(kStatus).value_or("Misdirected Request"));
    body["status"] = kStatus;
    body["detail"] = std::string(kForeignHostDetail);
    Response response = make_response(bhttp::status::misdirected_request, "application/problem+json", body.dump());
    response.keep_alive(false);
    return response;
}

}  // namespace vl::gateway::http
