#include "stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "status.h"
#include "terminal.h"

namespace xfrclient {
namespace {

constexpr size_t kChunk = 65536;
// The library reads up to one block (16 KiB) per step: the pipe is kept at
// least that full while the source has more.
constexpr int kLowWater = 16384;

bool writeAll(int fd, const char* bytes, size_t count, int64_t offset) {
    size_t done = 0;
    while (done < count) {
        const ssize_t put = offset >= 0 ? pwrite(fd, bytes + done, count - done, offset + static_cast<int64_t>(done))
                                        : write(fd, bytes + done, count - done);
        if (put < 0) {
            if (errno == EINTR && !interruptRequested()) continue;
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

StreamPipe::~StreamPipe() {
    if (readEnd_ >= 0) close(readEnd_);
    if (writeEnd_ >= 0) close(writeEnd_);
    if (!path_.empty()) unlink(path_.c_str());
    if (!directory_.empty()) rmdir(directory_.c_str());
    if (!directory_.empty()) setEmergencyCleanup("", "");
}

bool StreamPipe::fail(const std::string& what, int error) {
    why_ = what + ": " + systemError(error);
    return false;
}

bool StreamPipe::create(std::string& why) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/xfr-stream-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        why = "cannot make a temporary directory in " + pattern.substr(0, pattern.rfind('/')) + ": " +
              systemError(errno);
        return false;
    }
    directory_ = pattern;
    path_ = directory_ + "/" + name();
    setEmergencyCleanup(path_, directory_);
    if (mkfifo(path_.c_str(), 0600) != 0) {
        why = "cannot make a pipe in " + directory_ + ": " + systemError(errno);
        path_.clear();
        return false;
    }
    return true;
}

bool StreamPipe::openForDownload(int sink, int64_t offset, std::string& why) {
    // A reader that does not wait for the writer: the library opens the
    // pipe for writing when the server has accepted RETR.
    readEnd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (readEnd_ < 0) {
        why = "cannot open " + path_ + ": " + systemError(errno);
        return false;
    }
    peer_ = sink;
    offset_ = offset;
    return true;
}

bool StreamPipe::drain() {
    char buffer[kChunk];
    for (;;) {
        const ssize_t got = read(readEnd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;  // empty for now (EAGAIN), or no writer
        if (!writeAll(peer_, buffer, static_cast<size_t>(got), offset_ >= 0 ? offset_ + static_cast<int64_t>(moved_) : -1)) {
            return fail("cannot write", errno);
        }
        moved_ += static_cast<uint64_t>(got);
    }
}

bool StreamPipe::openForUpload(int source, int64_t offset, std::string& why) {
    // Opening for writing needs a reader: one is held until the library has
    // opened its own end, which then finds a writer and does not wait.
    readEnd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (readEnd_ >= 0) writeEnd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (readEnd_ < 0 || writeEnd_ < 0) {
        why = "cannot open " + path_ + ": " + systemError(errno);
        return false;
    }
    peer_ = source;
    offset_ = offset;
    return true;
}

void StreamPipe::libraryOpened() {
    if (readEnd_ >= 0) close(readEnd_);
    readEnd_ = -1;
}

bool StreamPipe::feed() {
    while (writeEnd_ >= 0) {
        int queued = 0;
        if (ioctl(writeEnd_, FIONREAD, &queued) != 0) queued = 0;
        if (queued >= kLowWater) return true;
        if (pendingAt_ >= pending_.size()) {
            if (sourceEnded_) {
                // Everything is in the pipe: closing it is the end of the file.
                close(writeEnd_);
                writeEnd_ = -1;
                return true;
            }
            // Waits for the source only when the library would find nothing.
            if (queued > 0) {
                pollfd ready{peer_, POLLIN, 0};
                if (poll(&ready, 1, 0) <= 0) return true;
            }
            pending_.resize(kChunk);
            const ssize_t got = offset_ >= 0 ? pread(peer_, pending_.data(), kChunk, offset_ + static_cast<int64_t>(moved_))
                                             : read(peer_, pending_.data(), kChunk);
            if (got < 0) {
                pending_.clear();
                if (errno == EINTR) {
                    if (interruptRequested()) return true;
                    continue;
                }
                return fail("cannot read", errno);
            }
            pending_.resize(static_cast<size_t>(got));
            pendingAt_ = 0;
            moved_ += static_cast<uint64_t>(got);
            if (got == 0) sourceEnded_ = true;
            continue;
        }
        const ssize_t put = write(writeEnd_, pending_.data() + pendingAt_, pending_.size() - pendingAt_);
        if (put < 0) {
            if (errno == EINTR) continue;
            // Full: the library has enough for its next step. Closed: the
            // upload has ended, and the loop learns why from the library.
            if (errno == EAGAIN || errno == EPIPE) return true;
            return fail("cannot write to " + path_, errno);
        }
        pendingAt_ += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace xfrclient
