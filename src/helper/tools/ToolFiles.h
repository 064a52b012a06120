#pragma once

#include <optional>
#include <string>

#include "core/Bytes.h"

namespace ovra {

// A private folder of the self-tests in the temporary directory, made with mkdtemp so that no
// other user can place files in it first, and removed with its contents on every way out.
class WorkingFolder {
public:
    // Throws HelperError(failureCode, ...) when the folder cannot be made.
    WorkingFolder(const std::string& prefix, const std::string& failureCode);
    ~WorkingFolder();
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// $TMPDIR when set, else /tmp.
std::string temporaryDirectory();

class Cancellation;

// Replaces the file's contents. Throws HelperError("write_failed", <path and the system's
// reason>). A FIFO is waited for until it has a reader and has taken everything; the waits end
// with Cancellation::Cancelled once `cancellation` is cancelled.
void writeFile(const std::string& path, const Bytes& data, Cancellation& cancellation);
// Absent when the file cannot be read.
std::optional<Bytes> readFile(const std::string& path);

}  // namespace ovra
