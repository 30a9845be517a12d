/*
 * Turns result codes into messages on stderr and exit statuses. failureText prefers the most
 * specific source, the server's reply line or the TLS layer's reason, and falls back to the
 * library's text. The reply and the TLS reason belong to the channel, not to the code, so a
 * failure is reported before the channel runs anything else.
 */
#include "status.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "terminal.h"
#include "xfr32.h"

namespace xfrclient {
namespace {

void trimEnd(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
}

}  // namespace

std::string libraryText(int32_t channel, int32_t code) {
    // This code is the client's own, so the library is not asked for its text.
    if (code == kInterrupted) return "interrupted";
    char text[512];
    std::string message;
    // -18 and -9 come with the reply line appended: the text alone is wanted.
    if (xfrErrorText(channel, code, text, static_cast<int32_t>(sizeof text)) >= 0) {
        message = text;
        if (code == XFR_SERVER_ERROR || code == XFR_CONNECT_ERROR) {
            // Cuts after the first full stop that a space follows: in "Refused. 550 No file" it is
            // found at 7, and 8 characters stay.
            const size_t end = message.find(". ");
            if (end != std::string::npos) message.resize(end + 1);
        }
        trimEnd(message);
    }
    // Reached with no text from the library or only blanks and line ends: the result is then like
    // "error (error -22)".
    if (message.empty()) message = "error";
    return escapeServerText(message) + " (error " + std::to_string(code) + ")";
}

std::string serverLine(int32_t channel) {
    char text[4097];
    if (xfrGetString(channel, XFR_GET_ERROR_REPLY, text, 4096) <= 0) return "";
    std::string line = text;
    // The line ends at its LF; a CR elsewhere is the server's and is shown.
    const size_t end = line.find('\n');
    if (end != std::string::npos) line.resize(end);
    // Only the CR at the end goes: "550 a\rb\r\n" becomes "550 a\rb", and the escaping shows the
    // inner CR as \x0d.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return escapeServerText(line);
}

std::string tlsFailure(int32_t channel) {
    char text[512];
    if (xfrGetString(channel, XFR_GET_TLS_FAILURE, text, static_cast<int32_t>(sizeof text) - 1) <= 0) return "";
    std::string reason = text;
    trimEnd(reason);
    return escapeServerText(reason);
}

std::string failureText(int32_t channel, int32_t code) {
    if (code == XFR_SERVER_ERROR || code == XFR_NOT_COMPLETED || code == XFR_TLS_REFUSED ||
        code == XFR_TLS_PROT_REFUSED) {
        const std::string line = serverLine(channel);
        // Without a reply line the code falls through to the library's text.
        if (!line.empty()) return "server said: " + line + " [" + libraryText(channel, code) + "]";
    }
    // A protected connection that broke says why: a data connection that
    // ended without close_notify is a read error whose cause is the TLS
    // layer's, not the socket's.
    if (code == XFR_READ_ERROR || code == XFR_TLS_HANDSHAKE || code == XFR_TLS_UNTRUSTED ||
        code == XFR_TLS_HOST_MISMATCH || code == XFR_TLS_DATA_NOT_PROTECTED || code == XFR_TLS_SETUP) {
        const std::string reason = tlsFailure(channel);
        // A read error can also come without a TLS reason, and then gets the plain text.
        if (!reason.empty()) return "TLS: " + reason + " [" + libraryText(channel, code) + "]";
    }
    return libraryText(channel, code);
}

int statusForCode(int32_t channel, int32_t code) {
    if (code >= 0) return kExitDone;
    switch (code) {
    case kInterrupted: return kExitInterrupted;
    case XFR_SERVER_ERROR:
        // The code alone does not tell a refused login from a refused file, so the reply decides:
        // 530 gives status 4, 550 gives 5.
        return xfrGetInteger(channel, XFR_GET_REPLY_CODE) == 530 ? kExitLogin : kExitRemote;
    case XFR_CANNOT_OPEN:
    case XFR_FILE_IO: return kExitLocal;
    case XFR_LIST_OVERFLOW:
    case XFR_BUFFER_SMALL:
    case XFR_CANNOT_COMPLY: return kExitFailed;
    default: return kExitIncomplete;  // time-outs, lost connections, unconfirmed transfers
    }
}

int reportFailure(int32_t channel, const std::string& what, int32_t code) {
    std::fprintf(stderr, "xfr: %s: %s\n", what.c_str(), failureText(channel, code).c_str());
    return statusForCode(channel, code);
}

int reportLocal(const std::string& message) {
    std::fprintf(stderr, "xfr: %s\n", message.c_str());
    return kExitLocal;
}

std::string systemError(int error) {
    std::string text = std::strerror(error);
    // Lowers the first letter only when a small one follows: "Permission denied" changes, a text
    // opening with capitals such as "RPC" does not. The casts keep negative char values out of the
    // ctype calls, where they are undefined.
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1]))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

}  // namespace xfrclient
