/*
 * Binds a Unix stream socket, takes a connection through accept() and exchanges encoded frames
 * over it. Received bytes pass through decoder_ into inbox_, from which next() hands out one
 * message at a time and nextControl() picks the JSON ones. accept() has to come before sending or
 * reading, since both use peer_.
 */
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/IPCCodec.h"
#include "core/IPCFrameDecoder.h"

namespace ovra {

// The application's end of the socket for in-process tests: listens in a fresh folder,
// accepts the helper's connection, and reads and writes frames with time limits.
class SocketPeer {
public:
    SocketPeer() {
        char tmpl[] = "/tmp/ovra-peer-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/s";
        listen();
    }
    // Listens at a given path (its folder is removed at the end).
    SocketPeer(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {
        listen();
    }
    ~SocketPeer() {
        if (peer_ >= 0) ::close(peer_);
        ::close(fd_);
        std::filesystem::remove_all(dir_);
    }
    SocketPeer(const SocketPeer&) = delete;
    SocketPeer& operator=(const SocketPeer&) = delete;

    const std::string& path() const { return path_; }
    int accept() {
        // Blocks with no time limit. A connection made earlier waits in the listening socket's
        // backlog, so one thread can connect first and accept afterwards.
        peer_ = ::accept(fd_, nullptr, nullptr);
        return peer_;
    }
    int fd() const { return peer_; }
    void closePeer() {
        ::close(peer_);
        // Keeps the destructor from closing the same number again, which could by then belong to
        // another descriptor.
        peer_ = -1;
    }

    void send(const Bytes& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // closed far end into an error return instead of a SIGPIPE that would end the test
            // program.
            ssize_t n = ::send(peer_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    void sendControl(const nlohmann::json& object) { send(IPCCodec::encodeControl(object)); }

    // The next frame, or absent on time-out or end of file.
    std::optional<IPCMessage> next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (inbox_.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{peer_, POLLIN, 0};
            // A time-out and an interrupted poll both go back to the deadline check, which decides
            // whether to give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            uint8_t buf[65536];
            ssize_t n = ::read(peer_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            // One read can complete several frames or none. Extra ones wait in inbox_ for later
            // calls, and with none the loop reads again.
            for (auto& m : decoder_.feed(buf, static_cast<size_t>(n)))
                inbox_.push_back(std::move(m));
        }
        IPCMessage m = std::move(inbox_.front());
        inbox_.pop_front();
        return m;
    }

    // The next control object, skipping audio frames; absent on time-out or end of file.
    std::optional<nlohmann::json> nextControl(
        std::chrono::milliseconds timeout = std::chrono::seconds(5), bool skipLevels = true) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // One deadline covers the skipped frames too: with a 5000 ms limit and a frame skipped
            // after 2000 ms, next() gets 3000 ms. The floor of 1 ms matters because next() with
            // zero gives up before it polls.
            auto m = next(std::max(left, std::chrono::milliseconds(1)));
            if (!m) return std::nullopt;
            if (m->type != 1) continue;
            auto j = nlohmann::json::parse(m->payload.begin(), m->payload.end());
            // An object without "event" yields the empty default here, so plain replies are
            // returned.
            if (skipLevels && j.value("event", "") == "level") continue;
            return j;
        }
    }

private:
    void listen() {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // The zeros supply the terminator after the copied path.
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path_.data(), path_.size());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
        ::listen(fd_, 4);
    }
    std::string dir_, path_;
    int fd_ = -1, peer_ = -1;
    IPCFrameDecoder decoder_;
    std::deque<IPCMessage> inbox_;
};

}  // namespace ovra
