#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/IPCCodec.h"
#include "core/IPCFrameDecoder.h"
#include "fakes/SocketPeer.h"
#include "helper/session/IPCConnection.h"
#include "runtime/HelperError.h"

using namespace ovra;
using namespace std::chrono_literals;

namespace {

// Collects callbacks from the connection's threads.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> closes;
    std::vector<IPCMessage> messages;

    void attach(IPCConnection& c) {
        c.onMessage = [this](const IPCMessage& msg) {
            std::lock_guard l(m);
            messages.push_back(msg);
            cv.notify_all();
        };
        c.onClose = [this](const std::string& r) {
            std::lock_guard l(m);
            closes.push_back(r);
            cv.notify_all();
        };
    }
    bool waitFor(const std::function<bool()>& pred) {
        std::unique_lock l(m);
        return cv.wait_for(l, 5s, pred);
    }
};

std::string connectError(const std::string& path) {
    try {
        IPCConnection::connect(path);
    } catch (const HelperError& e) {
        EXPECT_EQ(e.code(), "ipc");
        return e.message();
    }
    return "connected";
}

void writeAll(int fd, const Bytes& b) {
    ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

// The times this process's thread named `name` went to sleep on its own, or -1 if there is no
// such thread.
long sleepsOf(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

}  // namespace

// A connection to a fresh peer socket, with its callbacks recorded.
class Connected : public ::testing::Test {
protected:
    void SetUp() override {
        c = IPCConnection::connect(l.path());
        ASSERT_GE(l.accept(), 0);
        r.attach(*c);
    }
    SocketPeer l;
    std::shared_ptr<IPCConnection> c;
    Recorder r;
};

TEST(IPCConnection, PathLengthLimit) {
    // 103 bytes is accepted (a real socket at that path); 104 and 180 are refused by length.
    char tmpl[] = "/tmp/ovra-len-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string exact = dir + "/" + std::string(103 - dir.size() - 1, 'p');
    ASSERT_EQ(exact.size(), 103u);
    {
        SocketPeer l(dir + "/unused", exact);
        auto c = IPCConnection::connect(exact);
        EXPECT_FALSE(c->isClosed());
    }
    const std::string expected = "socket path longer than 103 bytes";
    EXPECT_EQ(connectError(exact + "q"), expected);
    std::string wide;
    for (int i = 0; i < 60; ++i) wide += "\xe4\xb8\xad";  // 60 three-byte characters
    EXPECT_EQ(connectError(wide), expected);
    std::filesystem::remove_all(dir);
}

TEST(IPCConnection, MissingSocketFile) {
    EXPECT_EQ(connectError("/tmp/ovra-no-such-dir/sock"),
              "connect(/tmp/ovra-no-such-dir/sock): No such file or directory");
}

TEST_F(Connected, ReadsFramesInOrderAndClosesOnceWhenPeerCloses) {
    c->startReading();
    Bytes all;
    for (uint8_t t : {1, 3, 2}) {
        Bytes f = IPCCodec::encode(t, Bytes(t * 1000u, t));
        all.insert(all.end(), f.begin(), f.end());
    }
    // Split across writes at an awkward point.
    writeAll(l.fd(), Bytes(all.begin(), all.begin() + 1003));
    std::this_thread::sleep_for(10ms);
    writeAll(l.fd(), Bytes(all.begin() + 1003, all.end()));
    ASSERT_TRUE(r.waitFor([&] { return r.messages.size() == 3; }));
    EXPECT_EQ(r.messages[0].type, 1);
    EXPECT_EQ(r.messages[1].payload.size(), 3000u);
    EXPECT_EQ(r.messages[2].type, 2);
    l.closePeer();
    ASSERT_TRUE(r.waitFor([&] { return !r.closes.empty(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r.closes, (std::vector<std::string>{"peer closed"}));
    EXPECT_TRUE(c->isClosed());
}

TEST_F(Connected, OversizedHeaderIsAProtocolError) {
    c->startReading();
    writeAll(l.fd(), Bytes{0x00, 0x80, 0x00, 0x01, 1});
    ASSERT_TRUE(r.waitFor([&] { return !r.closes.empty(); }));
    EXPECT_EQ(r.closes[0], "protocol error: payloadTooLarge(8388609)");
    // The socket was shut down: the peer reads end of file.
    char b;
    EXPECT_EQ(read(l.fd(), &b, 1), 0);
}

TEST_F(Connected, CloseWakesReaderOnceAndLaterSendsAreDropped) {
    c->startReading();
    std::this_thread::sleep_for(20ms);  // reader is blocked in read()
    std::thread a([&] { c->close("signal 15"); });
    std::thread b([&] { c->close("signal 2"); });
    a.join();
    b.join();
    ASSERT_TRUE(r.waitFor([&] { return !r.closes.empty(); }));
    c->send(IPCCodec::encode(1, Bytes{'x'}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r.closes.size(), 1u);
    EXPECT_TRUE(r.closes[0] == "signal 15" || r.closes[0] == "signal 2");
    char buf[16];
    EXPECT_EQ(read(l.fd(), buf, sizeof buf), 0);
}

// The uplink sends some 25 frames a second: the reader, with nothing to read, must not wake as
// the peer takes each of them in.
TEST_F(Connected, ReaderSleepsWhileThePeerTakesInWhatIsSent) {
    c->startReading();
    for (int i = 0; i < 2000 && sleepsOf("ovra.ipc.read") < 1; ++i)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // reader is blocked waiting for input
    const long before = sleepsOf("ovra.ipc.read");
    ASSERT_GE(before, 1);
    IPCFrameDecoder d;
    for (int i = 0; i < 50; ++i) {
        c->send(IPCCodec::encodeAudio(AudioOrigin::microphone, Bytes(2560, 1)));
        std::vector<IPCMessage> got;
        char buf[4096];
        while (got.empty()) {
            const ssize_t n = read(l.fd(), buf, sizeof buf);
            ASSERT_GT(n, 0);
            got = d.feed(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n));
        }
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_LT(sleepsOf("ovra.ipc.read") - before, 5);
    // It still wakes for input.
    writeAll(l.fd(), IPCCodec::encode(1, Bytes{'x'}));
    EXPECT_TRUE(r.waitFor([&] { return r.messages.size() == 1; }));
    // Closed before the recorder goes: the reader outlives the test's objects.
    c->close("done");
    EXPECT_TRUE(r.waitFor([&] { return !r.closes.empty(); }));
}

TEST_F(Connected, ConcurrentSendsArriveWhole) {
    constexpr int perThread = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                c->send(IPCCodec::encodeAudio(AudioOrigin::microphone,
                                              Bytes(2560, static_cast<uint8_t>(t * 50 + i % 50))));
        });
    }
    IPCFrameDecoder d;
    std::vector<IPCMessage> got;
    char buf[65536];
    while (got.size() < 4 * perThread) {
        ssize_t n = read(l.fd(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        auto m = d.feed(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n));
        got.insert(got.end(), m.begin(), m.end());
    }
    for (auto& s : senders) s.join();
    for (const auto& m : got) {
        ASSERT_EQ(m.payload.size(), 2561u);
        // Every frame is uniform: no frame was interleaved with another.
        EXPECT_EQ(std::count(m.payload.begin() + 1, m.payload.end(), m.payload[1]), 2560);
    }
}

TEST_F(Connected, WriteToVanishedPeerClosesWithoutSignal) {
    l.closePeer();
    for (int i = 0; i < 50; ++i) c->send(IPCCodec::encode(1, Bytes(65536, 1)));
    ASSERT_TRUE(r.waitFor([&] { return !r.closes.empty(); }));
    EXPECT_EQ(r.closes[0].rfind("write failed: ", 0), 0u) << r.closes[0];
}

// The release stops the reader and waits for it, with no close notice: from another thread while
// the reader sleeps in poll(), and from the reader's own callback.
TEST_F(Connected, ReleaseStopsTheReaderAndWaitsForIt) {
    c->startReading();
    for (int i = 0; i < 2000 && sleepsOf("ovra.ipc.read") < 1; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(sleepsOf("ovra.ipc.read"), 1);
    c.reset();
    EXPECT_EQ(sleepsOf("ovra.ipc.read"), -1) << "the reader outlived its connection";
    EXPECT_TRUE(r.closes.empty());
}

TEST_F(Connected, ReleasedFromItsOwnMessageCallback) {
    std::atomic<bool> released{false};
    c->onMessage = [this, &released](const IPCMessage&) {
        // Only locals after the release: this callback goes with the connection.
        auto* flag = &released;
        c.reset();
        flag->store(true);
    };
    c->startReading();
    writeAll(l.fd(), IPCCodec::encode(1, Bytes{'a'}));
    writeAll(l.fd(), IPCCodec::encode(2, Bytes{'b'}));
    for (int i = 0; i < 5000 && !released; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(released);
    for (int i = 0; i < 5000 && sleepsOf("ovra.ipc.read") != -1; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(sleepsOf("ovra.ipc.read"), -1);
    EXPECT_TRUE(r.closes.empty());
}
