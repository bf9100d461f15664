#pragma once
// Which Host a request on a loopback listener may name.
//
// A server on a loopback address trusts that only programs of this machine reach it, and with authentication off
// (local mode's default) it answers whoever connects. A web page defeats that by DNS rebinding: its name first
// points to its own server, then to 127.0.0.1, and the browser, taking both for one origin, lets the page read what
// this server answers (the admin status names the store's path and its row counts). The browser still sends the
// page's name in the Host header, so a loopback server serves only requests that name it by a name that cannot
// point anywhere else:
//
//   - `localhost`, in any letter case;
//   - a loopback address: an IPv4 address in 127.0.0.0/8 as four decimal numbers (`127.0.0.1`), or an IPv6 one in
//     brackets (`[::1]`, and IPv4 loopback addresses mapped into IPv6);
//
// each alone or followed by a colon and the listener's own port in decimal (`localhost:7391`). Every other name is
// refused, a name that /etc/hosts points to 127.0.0.1 included: the server cannot tell it from a name a web page
// controls. A request that names more than one Host, or an empty one, is refused too. A request without a Host
// (HTTP/1.0; browsers always send one) is served. A server on any other address checks nothing: it is reached
// from the network, where the address a client used is its own business and authentication is what guards it.
//
// The refusal is status 421 (Misdirected Request) with a problem body, as the authentication refusals carry.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "gateway/src/http/router.h"

namespace vl::gateway::http {

/// The detail of the refusal's problem body.
inline constexpr std::string_view kForeignHostDetail =
    "this server listens on a loopback address and answers only requests for localhost or a loopback address "
    "(such as 127.0.0.1 or [::1]), alone or with its port";

/// Whether `host` (a Host header's value) names a server on a loopback listener at `port`: `localhost` or a loopback
/// address, with no port or `port`.
bool names_loopback(std::string_view host, std::uint16_t port);

/// The Host rule of one listener: none on an address other than loopback.
class HostCheck {
public:
    /// For a server listening at `local`.
    static HostCheck for_listener(const boost::asio::ip::tcp::endpoint& local);

    /// Nullopt when `request` may be served; else the refusal to send (421, a problem body), after which the
    /// connection is closed.
    std::optional<Response> refusal(const Request& request) const;

    bool active() const { return port_.has_value(); }

private:
    std::optional<std::uint16_t> port_;  // set on a loopback listener
};

}  // namespace vl::gateway::http
