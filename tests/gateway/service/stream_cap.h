#pragma once
// The cap on one agent's open server streams of one method, driven over the real server: `cap` streams open and
// each is shown open by an item it receives; the next one is refused with status 8; another agent still opens
// one; and once one of the first agent's streams is cancelled, a new one opens again.

#include <gtest/gtest.h>

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace vl::gateway::service::testing {

/// One open stream that the server writes items of type M on: a server stream, or (S a ClientReaderWriter) a
/// bidirectional one.
template <class M, class S = grpc::ClientReader<M>>
struct OpenStream {
    grpc::ClientContext context;
    std::unique_ptr<S> reader;

    /// The next item; false once the stream has ended (a refusal ends it at once).
    bool read_one() {
        M item;
        return reader->Read(&item);
    }
};

/// Starts a stream with `start(context)` (which adds the caller's credentials, makes the call and sends what the
/// server waits for before it answers) and waits for the response head: an accepted stream is open on the server
/// by then, a refused one has its status.
template <class M, class Start, class S = typename std::invoke_result_t<Start, grpc::ClientContext&>::element_type>
std::unique_ptr<OpenStream<M, S>> open_stream(Start start) {
    auto stream = std::make_unique<OpenStream<M, S>>();
    stream->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    stream->reader = start(stream->context);
    stream->reader->WaitForInitialMetadata();
    return stream;
}

/// How the test drives one streaming method.
template <class M, class S = grpc::ClientReader<M>>
struct StreamMethod {
    std::string refusal;  ///< the status 8 text
    /// Opens a stream (open_stream) as agent `who` (0: the agent held to the cap, 1: another agent).
    std::function<std::unique_ptr<OpenStream<M, S>>(int who)> open;
    /// Sends every open stream of both agents one item.
    std::function<void()> one_item_to_all;
};

template <class M, class S>
void expect_stream_cap(const StreamMethod<M, S>& method, std::size_t cap) {
    using namespace std::chrono_literals;
    std::vector<std::unique_ptr<OpenStream<M, S>>> open;
    for (std::size_t i = 0; i < cap; ++i) open.push_back(method.open(0));
    method.one_item_to_all();
    for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(open[i]->read_one()) << "stream " << i << " is not open";

    // One more for the same agent: refused, with nothing to read.
    auto refused = method.open(0);
    EXPECT_FALSE(refused->read_one());
    const grpc::Status status = refused->reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), method.refusal);

    // The cap is the agent's own: another agent opens one.
    auto other = method.open(1);
    method.one_item_to_all();
    EXPECT_TRUE(other->read_one());

    // A closed stream gives its place back once the server has seen it go.
    open.front()->context.TryCancel();
    EXPECT_EQ(open.front()->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    open.erase(open.begin());
    bool reopened = false;
    for (int attempt = 0; attempt < 1000 && !reopened; ++attempt) {
        auto again = method.open(0);
        method.one_item_to_all();
        if (again->read_one()) {
            reopened = true;
            open.push_back(std::move(again));
        } else {
            EXPECT_EQ(again->reader->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(reopened) << "no place came back after a stream was cancelled";

    open.push_back(std::move(other));
    for (auto& stream : open) {
        stream->context.TryCancel();
        (void)stream->reader->Finish();
    }
}

}  // namespace vl::gateway::service::testing
