/*
 * Gives the self-tests a scratch folder that lives as long as its object, and whole-file reading
 * and writing. Writing never blocks without limit, even on a FIFO: it retries in short steps and
 * looks at the cancellation between them. Failures to create or write are thrown as HelperError,
 * while a file that cannot be opened for reading is simply absent.
 */
#include "helper/tools/ToolFiles.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "runtime/Cancellation.h"
#include "runtime/HelperError.h"

namespace ovra {

namespace {

// How often a writer that waits for its reader looks again.
constexpr std::chrono::milliseconds kWriterRetry{50};

}  // namespace

std::string temporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. Trailing slashes go, but a lone "/" stays: "/var/tmp//"
    // becomes "/var/tmp".
    std::string path = dir && *dir ? dir : "/tmp";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

WorkingFolder::WorkingFolder(const std::string& prefix, const std::string& failureCode) {
    std::string pattern = temporaryDirectory() + "/" + prefix + "XXXXXX";
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable,
    // null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        throw HelperError(failureCode, "could not create a working folder in " +
                                           temporaryDirectory() + ": " + errnoText(errno));
    }
    path_ = buffer.data();
}

WorkingFolder::~WorkingFolder() {
    // With an error code a failed removal is ignored instead of thrown, which matters in a
    // destructor that may run during unwinding.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const Bytes& data, Cancellation& cancellation) {
    auto fail = [&](int error) {
        throw HelperError("write_failed", "could not write " + path + ": " + errnoText(error));
    };
    // Never blocking: a FIFO may have no reader yet, or one that reads slowly, and every wait
    // for it must end when the tool is interrupted.
    int fd = -1;
    for (;;) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd >= 0) break;
        if (errno == EINTR) continue;
        // Kept at once, because the stat call below can overwrite errno.
        const int error = errno;
        struct stat info {};
        // ENXIO from a FIFO: nobody has opened it for reading yet.
        if (error != ENXIO || ::stat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode))
            fail(error);
        // Cancelling ends this wait by an exception; no descriptor is open yet, so there is
        // nothing to close.
        cancellation.sleepFor(kWriterRetry);
    }
    size_t done = 0;
    try {
        while (done < data.size()) {
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                // The FIFO is full. The wait is capped at 50 ms so that a reader that has stalled
                // cannot hold off the cancellation check.
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, static_cast<int>(kWriterRetry.count()));
                cancellation.check();
                continue;
            }
            // A write of zero bytes sets no errno and would loop forever, so it is reported as
            // EIO.
            if (n <= 0) fail(n < 0 ? errno : EIO);
            done += static_cast<size_t>(n);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    // Closing can report a write error that was delayed. It stands outside the try block so that
    // the descriptor is not closed twice.
    if (::close(fd) != 0) fail(errno);
}

std::optional<Bytes> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

}  // namespace ovra
