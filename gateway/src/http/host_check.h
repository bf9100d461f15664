#pragma once
// Which Host a request on a loopback listener without authentication may name.
//
// A server on a loopback address trusts that only programs of this machine reach it, and with authentication off
// (local mode's default) it answers whoever connects. A web page defeats that by DNS rebinding: its name first
// points to its own server, then to 127.0.0.1, and the browser, taking both for one origin, lets the page read what
// this server answers (the admin status names the store's path and its row counts). The browser still sends the
// page's name in the Host header, so such a server serves only requests that name it by a name that cannot point
// anywhere else:
//
//   - `localhost`, in any letter case, with or without a final dot (`localhost.`);
//   - a loopback address: an IPv4 address in 127.0.0.0/8 in any spelling the system's resolver reads as an
//     address rather than a name (`127.0.0.1`, `127.1`, `2130706433`, `0x7f.0.0.1`), with or without a final dot,
//     or an IPv6 one in brackets (`[::1]`, and IPv4 loopback addresses mapped into IPv6);
//
// each alone or followed by a colon and a port (decimal digits, at most five). The port is not judged: a client
// that reached this server through a forwarder or a tunnel on another port (`kubectl port-forward`, `ssh -L`)
// names that port, and a rebinding page is kept out by its name alone. Every other name is refused, a name that
// /etc/hosts points to 127.0.0.1 included: the server cannot tell it from a name a web page controls. A request
// that names more than one Host, or an empty one, is refused too. A request without a Host (HTTP/1.0; browsers
// always send one) is served.
//
// The rule guards only what authentication does not: a server that authenticates its callers (a rebinding page
// holds no token), and a server on any other address (reached from the network, where the name a client used is its
// own business, or a reverse proxy's that passes the client's Host), check nothing.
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
    "this server listens on a loopback address without authentication and answers only requests for localhost or "
    "a loopback address (such as 127.0.0.1 or [::1]), alone or with a port";

/// Whether `host` (a Host header's value) names this machine's loopback: `localhost` or a loopback address, alone or
/// with a port (see the file comment).
bool names_loopback(std::string_view host);

/// The Host rule of one listener: none on an address other than loopback, and none where callers authenticate.
class HostCheck {
public:
    /// For a server listening at `local`; `authenticated`: every caller it serves data to is authenticated.
    static HostCheck for_listener(const boost::asio::ip::tcp::endpoint& local, bool authenticated = false);

    /// Nullopt when `request` may be served; else the refusal to send (421, a problem body), after which the
    /// connection is closed.
    std::optional<Response> refusal(const Request& request) const;

    bool active() const { return active_; }

private:
    bool active_ = false;  // a loopback listener without authentication
};

}  // namespace vl::gateway::http
