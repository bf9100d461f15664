#pragma once
// One webhook POST: the HTTP client (libcurl on the blocking pool, with time-outs so an endpoint that never
// answers cannot hold the delivery loop), the delivery error and its display texts, the status-line reason
// phrases, and the form of a webhook URL that may appear in a log line.

#include "platform/result.h"
#include "platform/runtime.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vl::gateway::events {

namespace asio = boost::asio;

/// Why a delivery failed.
struct WebhookError {
    enum class Kind {
        Http,     ///< the client could not build or send the request, or receive the response head
        Message,  ///< anything else: a non-2xx answer, or an envelope that cannot be written
    };
    Kind kind = Kind::Http;
    std::string text;  ///< the client's error text, or the message

    /// "webhook HTTP error: {text}" or "event serialization error: {text}".
    std::string to_string() const;
};

/// "404 Not Found": the code as three digits, a blank and its standard reason phrase, or
/// "<unknown status code>" for a code that has none.
std::string status_line_text(long code);

/// A webhook URL as it may be logged: "scheme://host" or "scheme://host:port". Webhook URLs often carry
/// tokens in their user-info, path or query, so nothing else of them is ever shown. "[redacted]" when the
/// text is not a URL with a host.
std::string loggable_url(std::string_view url);

/// What one POST got back.
struct HttpResponse {
    long status = 0;
    /// The start of the body, at most `HttpClientOptions::body_capture` bytes; empty for a 2xx answer,
    /// whose body is not read.
    std::string body;
};

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds request_timeout{10000};  ///< the whole request, connecting included
    std::size_t body_capture = 1027;                   ///< 1 KiB plus the rest of a character cut there
};

/// A shared HTTP client. Requests run one at a time on the blocking pool (never on a runtime worker) and
/// reuse one connection where the server allows. Only http and https URLs are fetched; redirects are not
/// followed (a 3xx answer is returned as it is).
class HttpClient {
public:
    /// Panics when libcurl cannot be initialised.
    static std::shared_ptr<HttpClient> create(platform::BlockingPool& pool, HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /// POSTs `body` to `url` (parsed now) with the single header Content-Type "application/json".
    /// The error is the client's own text.
    asio::awaitable<platform::Result<HttpResponse, std::string>> post_json(std::string url, std::string body);

    const HttpClientOptions& options() const { return options_; }

private:
    struct Handle;
    HttpClient(platform::BlockingPool& pool, HttpClientOptions options);
    platform::Result<HttpResponse, std::string> perform(const std::string& url, const std::string& body);

    platform::BlockingPool& pool_;
    const HttpClientOptions options_;
    std::mutex mutex_;  // one request at a time on the one handle
    std::unique_ptr<Handle> handle_;
};

/// Where events are posted.
struct WebhookTarget {
    std::string url;  ///< exactly as configured
    std::shared_ptr<HttpClient> client;

    /// POSTs the compact JSON text of `envelope`. Succeeds on 200..299; any other answer is logged (status,
    /// URL as scheme://host[:port], body cut at 1 KiB) and fails with "webhook returned {status}".
    asio::awaitable<platform::Result<void, WebhookError>> deliver(const nlohmann::json& envelope) const;
};

}  // namespace vl::gateway::events
