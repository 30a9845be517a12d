// Plain POSIX socket helpers for the test fixtures and for tests that talk to
// a server without the library. Every wait takes a deadline, and most take a
// "stop" descriptor too, so that a fixture can be torn down at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace xfr::test {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

Deadline deadlineIn(int milliseconds);
// Milliseconds until the deadline, 0 once it has passed.
int msLeft(Deadline deadline);

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

enum class WaitResult { Ready, TimedOut, Stopped };

// Waits for `events` (POLLIN, POLLOUT) on fd; a readable stopFd ends the wait.
WaitResult waitFor(int fd, short events, Deadline deadline, int stopFd = -1);

// The errno text of the last failed call, e.g. "Connection refused".
std::string lastError();

// Sockets are non-blocking and close-on-exec (so servers started as child
// processes do not inherit them). On failure they are empty and `error` says why.
// Addresses are numeric, of either family ("127.0.0.1", "::1"), on both platforms.
Fd listenOn(const std::string& address, uint16_t port, std::string& error);
Fd acceptOne(int listener, Deadline deadline, int stopFd, std::string& error);
// Binds the source address first when it is not empty.
Fd connectTo(const std::string& address, uint16_t port, Deadline deadline, int stopFd,
             std::string& error, const std::string& sourceAddress = "");

uint16_t localPort(int fd);
std::string peerAddress(int fd);  // "127.0.0.1:40000", "[::1]:40000"

// Sends everything, false on error, time-out or stop.
bool sendAll(int fd, std::string_view bytes, Deadline deadline, int stopFd,
             std::string& error);

enum class ReadResult { Data, Closed, TimedOut, Stopped, Failed };

// Appends what one receive brings to `out`.
ReadResult receiveSome(int fd, std::string& out, Deadline deadline, int stopFd,
                       std::string& error);

// Splits a byte stream into lines ending in LF.
class LineReader {
public:
    // Returns Data with the raw line in `line` (terminator included).
    ReadResult readLine(int fd, std::string& line, Deadline deadline, int stopFd,
                        std::string& error);
    // Bytes received after the last complete line.
    const std::string& pending() const { return buffer_; }

private:
    std::string buffer_;
};

// The line without its trailing CR LF or LF.
std::string withoutLineEnd(const std::string& line);

// Ports that tests choose themselves lie below the range from which the
// system hands out ports for bind(0) and connect(), and below the channels'
// own active-mode ranges (from 16384 up), so that no listener or connection
// of a test running beside can take one between its choice and its use.
// Servers take theirs from [kServerPortsLow, kServerPortsHigh), reserved
// across processes (support/real_servers.cpp), and keep their passive ports
// inside the system's automatic range; refused ports come from
// [kRefusedPortsLow, kServerPortsLow), which nothing binds. Ports from
// kServerPortsHigh up to the channels' ranges are for tests that set a
// channel's active-mode range themselves.
constexpr uint16_t kRefusedPortsLow = 4000;
constexpr uint16_t kServerPortsLow = 5000;
constexpr uint16_t kServerPortsHigh = 12288;

// The range from which the system hands out ports by itself (read from the
// system where it tells; the usual one where it does not).
struct AutomaticPorts {
    unsigned low;
    unsigned high;
};
AutomaticPorts automaticPorts();
// Whether the system's automatic ports begin above kServerPortsHigh.
bool chosenPortsAreClear();

// A port on 127.0.0.1 on which nothing listens, for "connection refused"
// cases.
uint16_t unusedPort();

// "h1,h2,h3,h4,p1,p2" for PORT and 227 replies.
std::string hostPortText(const std::string& address, uint16_t port);
// Parses the first "h1,h2,h3,h4,p1,p2" found in text.
bool parseHostPort(std::string_view text, std::string& address, uint16_t& port);

}  // namespace xfr::test
