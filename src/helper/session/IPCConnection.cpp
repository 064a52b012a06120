#include "helper/session/IPCConnection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "core/IPCFrameDecoder.h"
#include "runtime/HelperError.h"

namespace ovra {

// The descriptor is closed only when the last user (connection, reader, queued write) lets
// go, so no write can ever reach a descriptor number the process has reused.
struct IPCConnection::Socket {
    int fd;
    explicit Socket(int f) : fd(f) {}
    ~Socket() { ::close(fd); }
};

std::shared_ptr<IPCConnection> IPCConnection::connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw HelperError("ipc", "socket(): " + errnoText(errno));

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() > maxPathBytes) {
        ::close(fd);
        throw HelperError("ipc",
                          "socket path longer than " + std::to_string(maxPathBytes) + " bytes");
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    addr.sun_path[path.size()] = '\0';

    int r;
    do {
        r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        const std::string text = errnoText(errno);
        ::close(fd);
        throw HelperError("ipc", "connect(" + path + "): " + text);
    }

    // Only a peer running as this same user may drive the helper.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
        const std::string text = errnoText(errno);
        ::close(fd);
        throw HelperError("ipc", "getsockopt(SO_PEERCRED): " + text);
    }
    if (cred.uid != ::geteuid()) {
        ::close(fd);
        throw HelperError("ipc", "peer of " + path + " runs as uid " + std::to_string(cred.uid) +
                                     ", not uid " + std::to_string(::geteuid()));
    }
    return std::shared_ptr<IPCConnection>(new IPCConnection(fd));
}

IPCConnection::IPCConnection(int fd) : socket_(std::make_shared<Socket>(fd)) {}

IPCConnection::~IPCConnection() {
    lifetime_.end();
    {
        std::lock_guard lock(closeLock_);
        closed_ = true;
    }
    // Wakes the reader from poll(); it finds the lifetime ended and returns.
    ::shutdown(socket_->fd, SHUT_RDWR);
    if (!reader_.joinable()) return;
    // Released from one of its own callbacks: the reader returns when that callback does,
    // touching nothing of this object.
    if (reader_.get_id() == std::this_thread::get_id()) {
        reader_.detach();
    } else {
        reader_.join();
    }
}

bool IPCConnection::isClosed() const {
    std::lock_guard lock(closeLock_);
    return closed_;
}

void IPCConnection::startReading() {
    reader_ = std::thread([this, ref = lifetime_.ref(), sock = socket_] { readLoop(ref, sock); });
}

// Touches this object only inside `ref.run`, and returns once the lifetime has ended.
void IPCConnection::readLoop(const Lifetime::Ref& ref, const std::shared_ptr<Socket>& sock) {
    pthread_setname_np(pthread_self(), "ovra.ipc.read");
    const auto closeWith = [&](const std::string& reason) { ref.run([&] { close(reason); }); };
    std::vector<uint8_t> buffer(readChunkBytes);
    IPCFrameDecoder decoder;
    for (;;) {
        // A read() blocked on the socket also wakes each time the peer takes in what we sent
        // (every uplink frame): the kernel's "writable again" notice reaches all who wait on
        // the socket. poll() for input alone is not woken by it.
        pollfd input{sock->fd, POLLIN, 0};
        if (::poll(&input, 1, -1) < 0) {
            if (errno == EINTR) continue;
            closeWith("poll failed: " + errnoText(errno));
            return;
        }
        ssize_t n = ::read(sock->fd, buffer.data(), buffer.size());
        if (n == 0) {
            closeWith("peer closed");
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            closeWith("read failed: " + errnoText(errno));
            return;
        }
        std::vector<IPCMessage> messages;
        try {
            messages = decoder.feed(buffer.data(), static_cast<size_t>(n));
        } catch (const IPCCodecError& e) {
            closeWith("protocol error: " + e.text());
            return;
        }
        for (const auto& m : messages) {
            const bool ran = ref.run([&] {
                if (onMessage) onMessage(m);
            });
            if (!ran) return;
        }
    }
}

void IPCConnection::send(Bytes frame) {
    writeQueue_.async(
        [self = shared_from_this(), frame = std::move(frame)] { self->writeFrame(frame); });
}

void IPCConnection::writeFrame(const Bytes& frame) {
    if (isClosed()) return;
    const std::shared_ptr<Socket> sock = socket_;
    size_t off = 0;
    while (off < frame.size()) {
        // MSG_NOSIGNAL: a vanished peer is an error here, never a SIGPIPE.
        ssize_t n = ::send(sock->fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        close("write failed: " + errnoText(n == 0 ? EPIPE : errno));
        return;
    }
}

void IPCConnection::close(const std::string& reason) {
    {
        std::lock_guard lock(closeLock_);
        if (closed_) return;
        closed_ = true;
    }
    // Wakes a reader blocked in read(); the descriptor itself goes with its last user.
    ::shutdown(socket_->fd, SHUT_RDWR);
    if (onClose) onClose(reason);
}

}  // namespace ovra
