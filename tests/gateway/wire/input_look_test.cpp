// The watch's test for a flood, on real socket pairs (Unix and loopback TCP): the test writes as the client and
// reads as gRPC would, and the looks must tell a reader that fell behind from one that has not read at all.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "gateway/src/wire/input_look.h"

namespace vl::gateway::wire::testing {
namespace {

/// Two connected ends: the client's, written to, and the server's, read from and looked at.
struct Pair {
    int client = -1;
    int server = -1;
    bool tcp = false;

    explicit Pair(bool over_tcp) : tcp(over_tcp) {
        if (!tcp) {
            int ends[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            client = ends[0];
            server = ends[1];
            return;
        }
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(addr);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    ~Pair() {
        ::close(client);
        ::close(server);
    }
    Pair(const Pair&) = delete;

    /// Sends `bytes` and waits until the server's end holds them all (loopback TCP delivers them at once, but not
    /// within the send call).
    void send(const std::string& bytes) {
        const std::size_t before = InputLook::at(server, tcp).waiting;
        ASSERT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        for (int i = 0; i < 1000 && InputLook::at(server, tcp).waiting < before + bytes.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void read(std::size_t n) {
        std::string buf(n, '\0');
        ASSERT_EQ(::recv(server, buf.data(), n, MSG_DONTWAIT), static_cast<ssize_t>(n));
    }
    InputLook look() const { return InputLook::at(server, tcp); }
    InputLook look(const InputLook& earlier) const { return InputLook::at(server, tcp, earlier); }
};

/// `n` copies of one frame-sized run of bytes (64 bytes each): reading a whole number of them leaves the same bytes at
/// the head.
std::string frames(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += std::string("\x00\x40\x00\x09\x00\x00\x00\x00\x01", 9) + std::string(55, 'a');
    return out;
}

/// `n` CONTINUATION-sized frames of one repeated byte, as a header flood sends them.
std::string big_frames(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += std::string("\x00\x40\x00\x09\x00\x00\x00\x00\x01", 9) + std::string(16384, 'a');
    return out;
}

TEST(InputLook, TellsAReaderThatFellBehindFromOneThatHasNotRead) {
    struct Case {
        const char* name;
        std::function<void(Pair&)> before;   // what happens before the first look
        std::function<void(Pair&)> between;  // what happens between the two looks
        bool floods_on_tcp;
        bool floods_on_unix;
    };
    // More than a flood needs waiting at the first look, and what an honest client's first calls bring.
    const std::size_t many = kFloodWaiting / 64 + 64;
    const std::size_t few = 8;
    const std::vector<Case> cases{
        {"nothing sent", [](Pair&) {}, [](Pair&) {}, false, false},
        {"waiting, nothing read: a reader busy elsewhere", [&](Pair& p) { p.send(frames(many)); },
         [](Pair& p) { p.send(frames(16)); }, false, false},
        {"waiting, nothing read, nothing more sent", [&](Pair& p) { p.send(frames(many)); }, [](Pair&) {}, false,
         false},
        {"part read while more came: a reader behind a flood", [&](Pair& p) { p.send(frames(many)); },
         [](Pair& p) {
             p.read(100);
             p.send(frames(16));
         },
         true, true},
        {"part read, nothing more sent", [&](Pair& p) { p.send(frames(many)); }, [](Pair& p) { p.read(100); }, true,
         true},
        {"a few calls part read while more came: a late reader catching up", [&](Pair& p) { p.send(frames(few)); },
         [](Pair& p) {
             p.read(100);
             p.send(frames(16));
         },
         false, false},
        {"all read, nothing waiting at the second look", [&](Pair& p) { p.send(frames(many)); },
         [&](Pair& p) { p.read(many * 64); }, false, false},
        {"nothing waiting at the first look", [](Pair&) {}, [&](Pair& p) { p.send(frames(many)); }, false, false},
        {"a flood of large identical frames read in pieces", [](Pair& p) { p.send(big_frames(3)); },
         [](Pair& p) {
             p.read(8192);
             p.send(big_frames(1));
         },
         true, true},
        // A Unix socket counts nothing: whole identical frames read while as many came in look like no read.
        {"whole identical frames read while as many came in", [&](Pair& p) { p.send(frames(many)); },
         [](Pair& p) {
             p.read(2 * 64);
             p.send(frames(2));
         },
         true, false},
    };
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "unix");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Pair pair(tcp);
            ASSERT_GE(pair.server, 0);
            c.before(pair);
            const InputLook first = pair.look();
            c.between(pair);
            const InputLook second = pair.look(first);
            FloodCount count;
            EXPECT_FALSE(count.add(first, false));
            EXPECT_FALSE(count.add(second, false));
            EXPECT_EQ(count.looks, (tcp ? c.floods_on_tcp : c.floods_on_unix) ? 1 : 0);
            EXPECT_EQ(second.taken.has_value(), tcp && second.waiting > 0);
        }
    }
}

/// The count of looks toward a flood, for input whose frames cannot be told, restarts at a look with progress (a call
/// started or a message arrived) or with nothing waiting, and only looks in a row close the connection.
TEST(InputLook, TheFloodCountRestartsAfterProgress) {
    struct Step {
        std::function<void(Pair&)> between;  // before the look
        bool progress;
        int count;
    };
    const std::size_t many = kFloodWaiting / 64 + 64;
    const auto flooding = [](Pair& p) {
        p.read(100);
        p.send(frames(16));
    };
    const std::vector<Step> steps{
        {[&](Pair& p) { p.send(frames(many)); }, false, 0},
        {flooding, false, 1},
        {flooding, true, 0},  // progress: the count starts again
        {flooding, false, 1},
        {[](Pair& p) { p.send(frames(1)); }, false, 1},  // nothing read: left as it was
        {[&](Pair& p) { p.read(p.look().waiting); }, false, 0},  // nothing waiting
        {[&](Pair& p) { p.send(frames(many)); }, false, 0},
        {flooding, false, 1},
        {flooding, false, 2},
    };
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "unix");
        Pair pair(tcp);
        ASSERT_GE(pair.server, 0);
        InputLook last;
        FloodCount count;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(i);
            steps[i].between(pair);
            last = pair.look(last);
            EXPECT_EQ(count.add(last, steps[i].progress), steps[i].count >= kFloodLooks);
            EXPECT_EQ(count.looks, steps[i].count);
        }
    }
}

}  // namespace
}  // namespace vl::gateway::wire::testing
