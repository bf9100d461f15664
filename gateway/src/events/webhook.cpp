#include "gateway/src/events/webhook.h"

#include "platform/http_status.h"
#include "platform/log.h"
#include "platform/utf8.h"

#include <boost/url/parse.hpp>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vl::gateway::events {

using log = platform::log::Module<"vl_gateway::events::webhook">;

namespace {

// The largest part of an answer's body that reaches a log line.
constexpr std::size_t kLoggedBodyBytes = 1024;

void ensure_curl_initialised() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ok) {
        std::fputs("libcurl initialisation failed\n", stderr);
        std::abort();
    }
}

// What one transfer collects. The body is only kept for an answer outside 2xx, and only its start.
struct Transfer {
    CURL* curl = nullptr;
    std::size_t capture = 0;
    std::string body;
    bool stopped_on_purpose = false;  // we ended the transfer once we had what we need
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code <= 299) {
        // A success needs nothing of its body: stop here rather than let a long body hold the loop.
        t.stopped_on_purpose = true;
        return 0;
    }
    const std::size_t room = t.capture - t.body.size();
    t.body.append(data, n < room ? n : room);
    if (t.body.size() >= t.capture) {
        t.stopped_on_purpose = true;
        return 0;
    }
    return n;
}

}  // namespace

std::string WebhookError::to_string() const {
    return (kind == Kind::Http ? "webhook HTTP error: " : "event serialization error: ") + text;
}

std::string status_line_text(long code) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%03ld", code);
    const auto phrase = platform::http_reason_phrase(code);
    return std::string(digits) + " " + (phrase ? std::string(*phrase) : std::string("<unknown status code>"));
}

std::string loggable_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return "[redacted]";
    std::string out(parsed->scheme());
    out += "://";
    out += std::string_view(parsed->encoded_host_and_port());
    return out;
}

// ---------------------------------------------------------------------------------------------
// HttpClient

struct HttpClient::Handle {
    CURL* curl = nullptr;
    ~Handle() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

std::shared_ptr<HttpClient> HttpClient::create(platform::BlockingPool& pool, HttpClientOptions options) {
    return std::shared_ptr<HttpClient>(new HttpClient(pool, options));
}

HttpClient::HttpClient(platform::BlockingPool& pool, HttpClientOptions options)
    : pool_(pool), options_(options), handle_(std::make_unique<Handle>()) {
    ensure_curl_initialised();
    handle_->curl = curl_easy_init();
    if (handle_->curl == nullptr) {
        std::fputs("libcurl could not create a handle\n", stderr);
        std::abort();
    }
}

HttpClient::~HttpClient() = default;

platform::Result<HttpResponse, std::string> HttpClient::perform(const std::string& url, const std::string& body) {
    std::lock_guard lock(mutex_);
    CURL* curl = handle_->curl;
    // Reset clears the options of the previous request but keeps its connection for reuse.
    curl_easy_reset(curl);
    Transfer transfer{curl, options_.body_capture == 0 ? 1 : options_.body_capture, {}, false};
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (headers == nullptr) return std::string("out of memory");

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    const CURLcode rc = curl_easy_perform(curl);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    // The handle keeps no pointer into this frame once the request is over.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);

    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.stopped_on_purpose)) {
        std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
        // libcurl's texts name hosts and ports, not whole URLs; should one ever quote the URL, only its loggable
        // form is kept.
        if (!url.empty()) {
            for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at)) {
                const std::string shown = loggable_url(url);
                text.replace(at, url.size(), shown);
                at += shown.size();
            }
        }
        return text;
    }
    return HttpResponse{code, std::move(transfer.body)};
}

asio::awaitable<platform::Result<HttpResponse, std::string>> HttpClient::post_json(std::string url, std::string body) {
    auto call = [this, &url, &body] { return perform(url, body); };
    auto op = platform::offload(pool_, std::move(call));
    auto result = co_await std::move(op);
    co_return result;
}

// ---------------------------------------------------------------------------------------------
// WebhookTarget

asio::awaitable<platform::Result<void, WebhookError>> WebhookTarget::deliver(const nlohmann::json& envelope) const {
    using Result = platform::Result<void, WebhookError>;
    // Texts are copied from requests and agent records; a byte that is not UTF-8 is sent as U+FFFD rather than
    // failing the event.
    std::string body = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string target = url;
    auto sent = client->post_json(std::move(target), std::move(body));
    auto answer = co_await std::move(sent);
    if (!answer) co_return Result(WebhookError{WebhookError::Kind::Http, answer.error()});
    const HttpResponse& response = *answer;
    if (response.status >= 200 && response.status <= 299) {
        // Parsing the url down to scheme and host is only worth it when the line is written.
        if (log::enabled(log::Level::debug)) log::debug("webhook delivery succeeded", {{"url", loggable_url(url)}});
        co_return Result();
    }
    const std::string status = status_line_text(response.status);
    const std::string text = platform::to_utf8_lossy(response.body);
    log::warn(
        "webhook delivery received non-2xx response",
        {{"status", status}, {"url", loggable_url(url)}, {"body", platform::utf8_prefix(text, kLoggedBodyBytes)}});
    co_return Result(WebhookError{WebhookError::Kind::Message, "webhook returned " + status});
}

}  // namespace vl::gateway::events
