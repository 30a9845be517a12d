// The parts of support/test_sockets.h that are the same on every platform;
// the socket calls are in test_sockets.cpp (POSIX) and
// win32/support/test_sockets_win32.cpp (Windows Sockets), under the names of
// support/test_sockets_native.h.
#include "support/test_sockets.h"

#include "support/test_sockets_native.h"

#include <climits>
#include <fstream>
#include <random>

namespace xfr::test {

// Supplies loopback listeners, accepted connections, line reading and the comma-separated host and
// port text of FTP to the tests. Waits run against an absolute deadline, so one limit made by
// deadlineIn covers a whole loop of retries, as in acceptOne and LineReader::readLine, and a stop
// descriptor can end them sooner. A listener or connection that cannot be had comes back as an
// empty Fd with the reason in the error string.
Deadline deadlineIn(int milliseconds) {
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

int msLeft(Deadline deadline) {
    // The cast drops fractions: 0.9 ms left counts as 0, the same as a deadline already past.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return left.count() < INT_MAX ? static_cast<int>(left.count()) : INT_MAX;
}

Fd& Fd::operator=(Fd&& other) noexcept {
    // The other object is emptied before this one takes the descriptor, so the two never both own
    // it.
    if (this != &other) reset(other.release());
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

std::string native::waitText(WaitResult result) {
    return result == WaitResult::Stopped ? "stopped" : "time-out";
}

Fd listenOn(const std::string& address, uint16_t port, std::string& error) {
    native::Family family;
    if (!native::numericFamily(address, family)) {
        error = "bad address " + address;
        return Fd();
    }
    Fd fd = native::newSocket(family, error);
    if (!fd) return fd;
    if (!native::bindAndListen(fd.get(), address, port)) {
        // The error is read while fd is still open, since closing a socket can replace the
        // system's last error.
        error = "listen on " + address + ": " + lastError();
        return Fd();
    }
    return fd;
}

Fd acceptOne(int listener, Deadline deadline, int stopFd, std::string& error) {
    for (;;) {
        WaitResult r = waitFor(listener, native::kReadable, deadline, stopFd);
        if (r != WaitResult::Ready) {
            error = "accept: " + native::waitText(r);
            return Fd();
        }
        Fd connection;
        switch (native::acceptPending(listener, connection)) {
            case native::AcceptResult::Accepted:
                native::noDelay(connection.get());
                return connection;
            case native::AcceptResult::NotYet:
                // This leaves only the switch; the loop then waits again for what remains of the
                // same deadline.
                break;
            case native::AcceptResult::Failed:
                error = "accept: " + lastError();
                return Fd();
        }
    }
}

ReadResult LineReader::readLine(int fd, std::string& line, Deadline deadline, int stopFd,
                                std::string& error) {
    for (;;) {
        // The buffer is searched before the socket is read, because one piece may carry several
        // lines. With "a\r\nb\r\n" buffered, the next two calls return one line each without
        // receiving, even past the deadline.
        size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            line = buffer_.substr(0, end + 1);
            buffer_.erase(0, end + 1);
            return ReadResult::Data;
        }
        ReadResult r = receiveSome(fd, buffer_, deadline, stopFd, error);
        if (r != ReadResult::Data) return r;
    }
}

std::string withoutLineEnd(const std::string& line) {
    size_t n = line.size();
    if (n > 0 && line[n - 1] == '\n') --n;
    // At most one of each is removed: "ab\r\n" gives "ab", "ab\r\r\n" keeps one '\r', and an empty
    // line stays empty.
    if (n > 0 && line[n - 1] == '\r') --n;
    return line.substr(0, n);
}

AutomaticPorts automaticPorts() {
    // Linux tells its range; elsewhere (and under Wine, whose sockets are
    // Linux's) the usual one is assumed.
    AutomaticPorts ports{32768, 60999};
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // Both values are set again because a failed extraction can leave a zero or only one number
    // read.
    if (!(range >> ports.low >> ports.high)) ports = {32768, 60999};
    return ports;
}

bool chosenPortsAreClear() { return automaticPorts().low >= kServerPortsHigh; }

uint16_t unusedPort() {
    std::string error;
    if (chosenPortsAreClear()) {
        std::minstd_rand pick(std::random_device{}());
        for (int attempt = 0; attempt < 50; ++attempt) {
            const auto port = static_cast<uint16_t>(kRefusedPortsLow + pick() % (kServerPortsLow - kRefusedPortsLow));
            // The listener is a temporary that closes at the end of this condition, which frees
            // the port before it is returned.
            if (listenOn("127.0.0.1", port, error)) return port;  // free now, and nothing here binds it later
        }
    }
    // Automatic ports reach down here: one that was free a moment ago.
    Fd fd = listenOn("127.0.0.1", 0, error);
    // Port 0 lets the system choose; the number is read before fd closes on return. A result of 0
    // means no port was found.
    return fd ? localPort(fd.get()) : 0;
}

std::string hostPortText(const std::string& address, uint16_t port) {
    std::string text = address;
    for (char& c : text) {
        if (c == '.') c = ',';
    }
    return text + "," + std::to_string(port >> 8) + "," + std::to_string(port & 0xff);
}

bool parseHostPort(std::string_view text, std::string& address, uint16_t& port) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t start = 0; start < text.size(); ++start) {
        // A match may begin only at the start of a digit run; otherwise "1127,0,0,1,4,5" would be
        // read from its second digit.
        if (!isDigit(text[start]) || (start > 0 && isDigit(text[start - 1]))) continue;
        unsigned values[6];
        size_t i = start;
        int count = 0;
        for (; count < 6; ++count) {
            if (count > 0) {
                if (i >= text.size() || text[i] != ',') break;
                ++i;
            }
            size_t digits = 0;
            unsigned value = 0;
            // Four digits are enough to exceed 255 and keep a long run of digits from overflowing
            // value.
            while (i < text.size() && isDigit(text[i]) && digits < 4) {
                value = value * 10 + static_cast<unsigned>(text[i] - '0');
                ++i;
                ++digits;
            }
            if (digits == 0 || value > 255) break;
            values[count] = value;
        }
        // In "227 Mode (127,0,0,1,19,137)" the 227 has no comma behind it, so count stops at 1 and
        // the search moves on. The outputs are written only after six values.
        if (count < 6) continue;
        address = std::to_string(values[0]) + "." + std::to_string(values[1]) + "." +
                  std::to_string(values[2]) + "." + std::to_string(values[3]);
        port = static_cast<uint16_t>(values[4] * 256 + values[5]);
        return true;
    }
    return false;
}

}  // namespace xfr::test
