/*
 * Wraps one libcurl easy handle for test requests: each request resets the handle, applies the
 * options, gathers the body and lower-cased headers into the reply through two static callbacks,
 * and then reads curl's result code, HTTP status and count of new connections. Only options are
 * reset, so a client's open connections carry over between requests, which new_connections lets a
 * test observe. RawConnection separately opens a plain loopback socket so a test can write any
 * bytes and read until the peer closes.
 */
#pragma once
// A small libcurl client for tests that talk to the gateway's HTTP servers, plus a raw-socket
// helper for requests no well-behaved client would send.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vl::testing {

struct HttpReply {
    // The transfer's result; when no response arrived, status stays 0.
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  ///< names lower-cased; the last value wins
    // Zero means the request went over a connection the client already had open.
    long new_connections = 0;                    ///< connections opened for this request

    // Takes the lower-cased name; an absent header and an empty value both give an empty string.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct HttpOptions {
    std::string method = "GET";
    std::vector<std::string> headers;  ///< "Name: value"
    std::optional<std::string> body;
    std::string ca_file;  ///< trust this PEM file (HTTPS)
    long timeout_ms = 10'000;
    bool head = false;
    bool path_as_is = false;  ///< send "/../x" as written instead of resolving it
    bool http2 = false;       ///< plain-text HTTP/2 from the first byte (a gRPC server); trailers land in headers
};

/// One client; requests made with the same client reuse its kept-alive connections.
class HttpClient {
public:
    // call_once runs libcurl's global setup exactly once per process, before any handle is made,
    // even when several clients are constructed at the same time.
    HttpClient() {
        static std::once_flag ready;
        std::call_once(ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        curl_ = curl_easy_init();
    }
    ~HttpClient() { curl_easy_cleanup(curl_); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpReply request(const std::string& url, const HttpOptions& options = {}) {
        HttpReply reply;
        // Clears every option of the previous request (body, method, header list, HEAD) so none
        // leaks into this one, while the handle keeps its open connections.
        curl_easy_reset(curl_);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        // Bypasses any proxy named in the environment for every host; NOSIGNAL keeps libcurl from
        // using signals for its time-out.
        curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, options.timeout_ms);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &HttpClient::on_body);
        // The callbacks write straight into this call's reply through these pointers.
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &HttpClient::on_header);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
        if (options.path_as_is) curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);
        if (options.http2) curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
        // HEAD wins over method; any other method than GET is sent as written.
        if (options.head) {
            curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
        } else if (options.method != "GET") {
            curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, options.method.c_str());
        }
        // The body pointer must stay valid until perform returns, which the const reference to
        // options guarantees; the explicit size lets the body hold zero bytes.
        if (options.body) {
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, options.body->c_str());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body->size()));
        }
        if (!options.ca_file.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, options.ca_file.c_str());
        // The header list must outlive perform, so it is freed only after the transfer and the
        // info reads.
        curl_slist* list = nullptr;
        for (const auto& h : options.headers) list = curl_slist_append(list, h.c_str());
        if (list) curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        reply.code = curl_easy_perform(curl_);
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
        curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &reply.new_connections);
        if (list) curl_slist_free_all(list);
        return reply;
    }

private:
    // Returning anything other than the full size would make libcurl abort the transfer.
    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
        static_cast<std::string*>(user)->append(data, size * n);
        return size * n;
    }
    // Called once per header line; a line without a colon, such as the status line, is skipped,
    // and a repeated name overwrites the earlier value. Leading spaces and tabs and trailing CR,
    // LF and spaces are trimmed from the value.
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
        std::string line(data, size * n);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
                value.pop_back();
            }
            (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
        }
        return size * n;
    }

    // Owned by this client and released in the destructor; copying is deleted so it is cleaned up
    // once.
    CURL* curl_;
};

/// One request with a fresh client.
inline HttpReply http_request(const std::string& url, const HttpOptions& options = {}) {
    // A fresh client, so the request never reuses an earlier connection.
    HttpClient client;
    return client.request(url, options);
}

/// A blocking TCP connection to 127.0.0.1:`port` with a receive time-out, for hand-made requests.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port, int recv_timeout_ms = 5000) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 µs.
        timeval tv{recv_timeout_ms / 1000, (recv_timeout_ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The result is recorded rather than thrown, so a test can assert on connected().
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // Loops because send may write only part of the bytes; MSG_NOSIGNAL makes a closed
            // peer return an error instead of raising SIGPIPE.
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    /// Everything until the peer closes (true) or the receive time-out passes (false).
    bool read_to_close(std::string& out) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return true;
            // A reset by the peer counts as closing; a receive time-out fails with another errno
            // and gives false.
            if (n < 0) return errno == ECONNRESET;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace vl::testing
