#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/Bytes.h"
#include "core/IPCMessage.h"
#include "runtime/Lifetime.h"
#include "runtime/SerialQueue.h"

namespace ovra {

// Client end of the application's Unix stream socket: a reader thread that decodes frames,
// a serial write queue that writes whole frames, and a close that happens once. Shared: a
// queued write holds the connection, so what was sent still goes out after its senders let go.
class IPCConnection : public std::enable_shared_from_this<IPCConnection> {
public:
    static constexpr size_t maxPathBytes = 103;
    static constexpr size_t readChunkBytes = 65536;

    // Throws HelperError "ipc" when the socket cannot be made, the path is too long, the
    // connect fails or the peer runs as another user.
    static std::shared_ptr<IPCConnection> connect(const std::string& path);

    // Stops the reader (without onClose) and waits for it.
    ~IPCConnection();
    IPCConnection(const IPCConnection&) = delete;
    IPCConnection& operator=(const IPCConnection&) = delete;

    // Set both before startReading(); they are not changed afterwards.
    std::function<void(const IPCMessage&)> onMessage;
    std::function<void(const std::string& reason)> onClose;

    void startReading();
    // Queues an encoded frame; returns at once. Frames sent after the close are dropped.
    void send(Bytes frame);
    // The one-time close: shuts the socket down and calls onClose on this thread.
    void close(const std::string& reason);
    bool isClosed() const;

    struct Socket;

private:
    explicit IPCConnection(int fd);
    void readLoop(const Lifetime::Ref& ref, const std::shared_ptr<Socket>& sock);
    void writeFrame(const Bytes& frame);

    std::shared_ptr<Socket> socket_;
    SerialQueue writeQueue_{"ovra.ipc.write"};
    mutable std::mutex closeLock_;
    bool closed_ = false;
    std::thread reader_;
    // The reader calls back from its own thread; the release may come from any.
    Lifetime lifetime_;
};

}  // namespace ovra
