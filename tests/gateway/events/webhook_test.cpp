// One webhook POST against a loopback receiver: success and failure answers, transport failures, time-outs,
// and what reaches the log.

#include "gateway/src/events/webhook.h"

#include "gateway/src/events/envelope.h"
#include "http_receiver.h"
#include "platform/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>

namespace vl::gateway::events {
namespace {

using testing::HttpReceiver;
namespace log = platform::log;

TEST(WebhookStatus, StatusLineTexts) {
    const std::pair<long, const char*> cases[] = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {404, "404 Not Found"},
        {500, "500 Internal Server Error"},
        {300, "300 Multiple Choices"},
        {418, "418 I'm a teapot"},
        {199, "199 <unknown status code>"},
        {299, "299 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(status_line_text(code), text);
}

TEST(WebhookStatus, ErrorTexts) {
    EXPECT_EQ((WebhookError{WebhookError::Kind::Http, "Could not resolve host: x"}.to_string()),
              "webhook HTTP error: Could not resolve host: x");
    EXPECT_EQ((WebhookError{WebhookError::Kind::Message, "webhook returned 404 Not Found"}.to_string()),
              "event serialization error: webhook returned 404 Not Found");
}

TEST(WebhookStatus, LoggableUrlKeepsSchemeHostAndPortOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://hooks.example.com/services/T000/B000/XXXXSECRET", "https://hooks.example.com"},
        {"https://user:pass@hooks.example.com:8443/p?token=SECRET#frag", "https://hooks.example.com:8443"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"http://[::1]:8080/x", "http://[::1]:8080"},
        {"   ", "[redacted]"},
        {"", "[redacted]"},
        {"not a url", "[redacted]"},
        {"mailto:someone@example.com", "[redacted]"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(loggable_url(url), shown) << url;
}

class WebhookDeliver : public ::testing::Test {
protected:
    WebhookDeliver() { runtime_.start(); }
    ~WebhookDeliver() override {
        runtime_.stop();
        runtime_.join();
    }

    platform::Result<void, WebhookError> deliver(const std::string& url, std::shared_ptr<HttpClient> client = nullptr) {
        if (!client) client = HttpClient::create(runtime_.blocking(), fast_);
        WebhookTarget target{url, client};
        auto run = [](WebhookTarget t, nlohmann::json e) -> asio::awaitable<platform::Result<void, WebhookError>> {
            auto op = t.deliver(e);
            auto r = co_await std::move(op);
            co_return r;
        };
        return asio::co_spawn(runtime_.executor(), run(target, envelope_), asio::use_future).get();
    }

    // Shorter time-outs keep the test quick (the production values are 5 s and 10 s), yet leave a loaded
    // machine room for the requests that are answered.
    HttpClientOptions fast_{std::chrono::milliseconds(3000), std::chrono::milliseconds(3000)};
    nlohmann::json envelope_ = nlohmann::json{{"b", 1}, {"a", "caf\xc3\xa9"}};
    platform::Runtime runtime_{2, 2};
    HttpReceiver receiver_{{
        {"/204", HttpReceiver::answer(204, "No Content")},
        {"/200-body", HttpReceiver::answer(200, "OK", std::string(100000, 'z'))},
        {"/199", "HTTP/1.1 199 Odd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"/300", HttpReceiver::answer(300, "Multiple Choices")},
        {"/500", HttpReceiver::answer(500, "Internal Server Error", "oops")},
        {"/hook/SECRET-PATH?key=SECRET-QUERY", HttpReceiver::answer(403, "Forbidden", "no")},
        {"/long",
         HttpReceiver::answer(502, "Bad Gateway", std::string(1023, 'a') + "\xe2\x82\xac" + std::string(3000, 'b'))},
        {"/bad-utf8", HttpReceiver::answer(500, "Internal Server Error",
                                           "a\xff"
                                           "b")},
    }};
};

TEST_F(WebhookDeliver, PostsCompactJsonWithOneContentType) {
    ASSERT_TRUE(deliver(receiver_.url("/204")));
    const auto got = receiver_.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/204");
    EXPECT_EQ(got[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(got[0].body, "{\"a\":\"caf\xc3\xa9\",\"b\":1}");
    // A success with a long body is still a success; its body is not read.
    EXPECT_TRUE(deliver(receiver_.url("/200-body")));
}

TEST_F(WebhookDeliver, AnswersOutside2xxFailWithTheirStatusLine) {
    struct Case {
        const char* path;
        std::string error;   // prefix of the error's display text
        std::string status;  // "status" field of the warning, empty when none is logged
        std::string body;
    };
    const Case cases[] = {
        // libcurl reads a 1xx head as interim and then finds the connection closed: a transport failure.
        {"/199", "webhook HTTP error: ", "", ""},
        {"/300", "event serialization error: webhook returned 300 Multiple Choices", "\"300 Multiple Choices\"", ""},
        {"/500", "event serialization error: webhook returned 500 Internal Server Error",
         "\"500 Internal Server Error\"", "body=oops"},
        {"/bad-utf8", "event serialization error: webhook returned 500", "",
         "body=a\xef\xbf\xbd"
         "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        log::CaptureForTest capture;
        auto r = deliver(receiver_.url(c.path));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
        if (!c.status.empty()) {
            EXPECT_TRUE(capture.contains("webhook delivery received non-2xx response")) << capture.lines().size();
            EXPECT_TRUE(capture.contains("status=" + c.status));
            EXPECT_TRUE(capture.contains("url=http://127.0.0.1:" + std::to_string(receiver_.port())));
        }
        if (!c.body.empty()) {
            EXPECT_TRUE(capture.contains(c.body));
        }
    }
}

TEST_F(WebhookDeliver, ALongBodyIsCutAt1KiBOnACharacterBoundary) {
    log::CaptureForTest capture;
    auto r = deliver(receiver_.url("/long"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "event serialization error: webhook returned 502 Bad Gateway");
    ASSERT_TRUE(capture.contains("body=" + std::string(1023, 'a')));
    EXPECT_FALSE(capture.contains("\xe2\x82\xac"));
    EXPECT_FALSE(capture.contains("ab"));
}

TEST_F(WebhookDeliver, UrlSecretsNeverReachTheLog) {
    log::CaptureForTest capture;
    const std::string url =
        "http://user:SECRET-PASS@127.0.0.1:" + std::to_string(receiver_.port()) + "/hook/SECRET-PATH?key=SECRET-QUERY";
    auto r = deliver(url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "event serialization error: webhook returned 403 Forbidden");
    EXPECT_TRUE(capture.contains("url=http://127.0.0.1:" + std::to_string(receiver_.port())));
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

TEST_F(WebhookDeliver, TransportFailuresAreHttpErrors) {
    const std::string cases[] = {
        "   ",
        "not a url",
        "ftp://127.0.0.1:" + std::to_string(receiver_.port()) + "/x",
        "http://127.0.0.1:1/nobody-listens",
    };
    for (const auto& url : cases) {
        SCOPED_TRACE(url);
        auto r = deliver(url);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, WebhookError::Kind::Http);
        EXPECT_EQ(r.error().to_string().rfind("webhook HTTP error: ", 0), 0u) << r.error().to_string();
        EXPECT_GT(r.error().to_string().size(), std::string("webhook HTTP error: ").size());
    }
}

TEST_F(WebhookDeliver, AnEndpointThatNeverAnswersTimesOutAndTheNextEventGoesThrough) {
    auto client = HttpClient::create(runtime_.blocking(), fast_);
    auto stuck = deliver(receiver_.url("/never-answers"), client);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().kind, WebhookError::Kind::Http);
    EXPECT_NE(stuck.error().text.find("imed out"), std::string::npos) << stuck.error().text;
    EXPECT_TRUE(deliver(receiver_.url("/204"), client));
    EXPECT_EQ(receiver_.wait_for(2).size(), 2u);
}

}  // namespace
}  // namespace vl::gateway::events
