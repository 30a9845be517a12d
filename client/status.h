// Exit statuses, and the messages that go with failures.
#pragma once

#include <cstdint>
#include <string>

namespace xfrclient {

// What the process returns; docs/client.md and --help list them.
enum ExitStatus : int {
    kExitDone = 0,
    kExitFailed = 1,       // anything else: nothing matched, a server error outside the classes below
    kExitUsage = 2,        // unknown command or option, a missing argument, no password
    kExitConnect = 3,      // no session: refused, unknown host, time-out, no greeting
    kExitLogin = 4,        // the server refused the user name or the password
    kExitRemote = 5,       // the server refused a command on a file or directory
    kExitLocal = 6,        // a local file or directory could not be read or written
    kExitIncomplete = 7,   // a transfer or the connection broke off, or a size check failed
    kExitInterrupted = 130 // Ctrl-C
};

// What a driven operation returns when Ctrl-C stopped it; no library code is this low.
constexpr int32_t kInterrupted = -1000000;

// Bad usage, thrown while the command line or a script command is read.
class UsageError {
public:
    explicit UsageError(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The library's text for a code with the code behind it:
// "Socket timed out. (error -22)".
std::string libraryText(int32_t channel, int32_t code);

// The first error line of the channel's latest reply, without its line end
// and escaped for the terminal; empty when there was none.
std::string serverLine(int32_t channel);

// Why the channel's last TLS failure happened, escaped; empty for none.
std::string tlsFailure(int32_t channel);

// The message for a failed library operation: for a refusal the server's
// own line first, for a broken TLS connection the TLS layer's reason, then
// the library's text and code. Every part from the server is escaped.
std::string failureText(int32_t channel, int32_t code);

// The exit status for a code from an operation after the login. A refusal
// with 530 (not logged in) counts as a refused login.
int statusForCode(int32_t channel, int32_t code);

// Prints "xfr: WHAT: TEXT" for the failed operation and returns its status.
int reportFailure(int32_t channel, const std::string& what, int32_t code);

// Prints "xfr: MESSAGE" for a local problem and returns kExitLocal.
int reportLocal(const std::string& message);

// strerror's text with a small first letter: "permission denied".
std::string systemError(int error);

// Remembers the first failure of a run of commands or files.
inline void keepFirst(int& status, int next) {
    if (status == kExitDone) status = next;
}

}  // namespace xfrclient
