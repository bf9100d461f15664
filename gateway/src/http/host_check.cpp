#include "gateway/src/http/host_check.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include <algorithm>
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

/// An IPv4 address in any spelling inet_aton reads (dotted parts in decimal, octal or hex, fewer than four of them):
/// the resolver takes such a name as that address without asking DNS, so no page can point it elsewhere. Only
/// digits, hex letters, "x" and dots are let through, since inet_aton also accepts trailing text after a blank.
bool ipv4_loopback_literal(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
                             c == 'X' || c == '.';
        if (!allowed) return false;
    }
    in_addr addr{};
    if (::inet_aton(std::string(name).c_str(), &addr) == 0) return false;
    return (ntohl(addr.s_addr) >> 24) == 127;
}

bool ipv6_loopback_literal(std::string_view name) {
    // A zone (`%lo`) names an interface, not this server.
    if (name.find('%') != std::string_view::npos) return false;
    boost::system::error_code ec;
    const ip::address_v6 v6 = ip::make_address_v6(std::string(name), ec);
    if (ec || v6.scope_id() != 0) return false;
    return v6.is_loopback() || (v6.is_v4_mapped() && ip::make_address_v4(ip::v4_mapped, v6).is_loopback());
}

/// A port as a Host header may carry it: decimal digits, at most five (none after a colon is allowed too).
bool port_text(std::string_view text) {
    if (text.size() > 5) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool names_loopback(std::string_view host) {
    std::string_view name = host;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !port_text(rest.substr(1)))) return false;
        return ipv6_loopback_literal(host.substr(1, close - 1));
    }
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        if (!port_text(host.substr(colon + 1))) return false;
        name = host.substr(0, colon);
    }
    // A final dot makes a name fully qualified; it still names the same host.
    if (name.ends_with('.')) name.remove_suffix(1);
    if (platform::ascii_iequals(name, "localhost")) return true;
    return ipv4_loopback_literal(name);
}

HostCheck HostCheck::for_listener(const ip::tcp::endpoint& local, bool authenticated) {
    HostCheck check;
    const ip::address address = local.address();
    const bool loopback =
        address.is_loopback() ||
        (address.is_v6() && address.to_v6().is_v4_mapped() && ip::make_address_v4(ip::v4_mapped, address.to_v6()).is_loopback());
    check.active_ = loopback && !authenticated;
    return check;
}

std::optional<Response> HostCheck::refusal(const Request& request) const {
    if (!active_) return std::nullopt;
    const auto hosts = request.count(bhttp::field::host);
    if (hosts == 0) return std::nullopt;
    const std::string_view host = request[bhttp::field::host];
    if (hosts == 1 && names_loopback(host)) return std::nullopt;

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
