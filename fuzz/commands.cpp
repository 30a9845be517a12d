// The values taken from the replies to PASV, PWD, SIZE and MDTM, through the
// exported functions over the fake peer: xfrGetList in passive mode (whose
// data connect names the port), xfrGetServerDir, xfrGetFileSize and
// xfrGetFileTime, each on a server's reply the input gives.
//
// The reference, from the documented rules:
// - the reply: lines through LF; a line that begins with a blank continues
//   the reply; the code is up to ten leading digits; a code of 400 or more
//   fails with -18; a line of three characters (its line end counted) or
//   with a blank behind three characters ends the reply; a reply that
//   never ends times out with -22;
// - the text of the final line behind its code's digits and one character;
// - PASV: from the fifth character of the line, the first digit; from there
//   six numbers, each a run of digits and the one character behind it; the
//   port is (p1 * 256 + (p2 AND 255)) modulo 65536; no digit, a number
//   without digits or port 0 give -30; otherwise the data connect goes to
//   that port (the fake refuses it: -10061);
// - PWD: behind an opening quote up to the closing one, CR, LF or 255
//   characters; the result is the directory's length, the buffer gets at
//   most `size` characters and a zero, nothing behind;
// - SIZE: the digits of the text; 2^31 or more is -6;
// - MDTM: the first 14 characters of the text, fields of 4, 2, 2, 2, 2, 2
//   digits (each up to its first non-digit, empty is 0) as
//   "mm/dd/yyyy hh:mm:ss", 19 characters, cut to size - 1; -36 and nothing
//   sent for a size under 16.
//
// Input: the command (low two bits of byte 0), the receive chunk pattern,
// the buffer size, then the server's reply (zero bytes and the fake's
// after-data mark dropped; an LF added when the last line has none).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "fuzz_support.h"
#include "xfr32.h"

namespace {

constexpr size_t kReplyMax = 3000;
constexpr uint32_t kWait = 5000;
constexpr size_t kNameMax = 255;
constexpr char kGuard = 0x5A;

enum class Outcome { kDone, kRefused, kTimedOut };

struct ReferenceReply {
    Outcome outcome = Outcome::kTimedOut;
    std::string line;  // the final line, through its LF
    std::string tail;  // behind the code's digits and one character
};

ReferenceReply referenceReply(const std::string& bytes) {
    ReferenceReply reply;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t end = bytes.find('\n', at) + 1;
        const std::string line = bytes.substr(at, end - at);
        at = end;
        if (line[0] == ' ') continue;
        uint64_t code = 0;
        size_t digits = 0;
        while (digits < line.size() && digits < 10 && line[digits] >= '0' && line[digits] <= '9') {
            code = code * 10 + static_cast<uint64_t>(line[digits] - '0');
            ++digits;
        }
        if (code >= 400 && xfrfuzz::referenceCodeLine(line)) {
            reply.outcome = Outcome::kRefused;
            return reply;
        }
        if (xfrfuzz::referenceFinalLine(line)) {
            reply.outcome = Outcome::kDone;
            reply.line = line;
            reply.tail = line.substr(digits + (digits < line.size() ? 1 : 0));
            return reply;
        }
    }
    return reply;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

uint16_t referencePasvPort(const std::string& line) {
    size_t at = 4;
    while (at < line.size() && !isDigit(line[at])) ++at;
    uint32_t numbers[6] = {};
    for (uint32_t& number : numbers) {
        if (at >= line.size() || !isDigit(line[at])) return 0;
        for (; at < line.size() && isDigit(line[at]); ++at) {
            number = (number * 10 + static_cast<uint32_t>(line[at] - '0')) % 65536;
        }
        ++at;
    }
    return static_cast<uint16_t>((numbers[4] * 256 + (numbers[5] & 255)) % 65536);
}

std::string referenceDirectory(const std::string& tail) {
    size_t at = tail.size() > 0 && tail[0] == '"' ? 1 : 0;
    std::string directory;
    for (; at < tail.size() && directory.size() < kNameMax; ++at) {
        const char c = tail[at];
        if (c == '"' || c == '\r' || c == '\n') break;
        directory += c;
    }
    return directory;
}

int32_t referenceSize(const std::string& tail) {
    uint64_t value = 0;
    for (size_t at = 0; at < tail.size() && isDigit(tail[at]); ++at) {
        value = value * 10 + static_cast<uint64_t>(tail[at] - '0');
        if (value > INT32_MAX) return XFR_CANNOT_COMPLY;
    }
    return static_cast<int32_t>(value);
}

std::string referenceTime(const std::string& tail) {
    const std::string fields = tail.substr(0, 14);
    auto field = [&fields](size_t offset, size_t count) {
        int value = 0;
        for (size_t at = offset; at < offset + count && at < fields.size() && isDigit(fields[at]); ++at) {
            value = value * 10 + (fields[at] - '0');
        }
        return value;
    };
    char text[32];
    std::snprintf(text, sizeof text, "%02d/%02d/%4d %02d:%02d:%02d", field(4, 2), field(6, 2), field(0, 4),
                  field(8, 2), field(10, 2), field(12, 2));
    return text;
}

int32_t expectedFailure(Outcome outcome) {
    return outcome == Outcome::kRefused ? XFR_SERVER_ERROR : XFR_TIMED_OUT;
}

// The buffer holds `stored` and a zero, and nothing was written behind it.
void checkBuffer(const std::vector<char>& buffer, size_t from, const std::string& stored, const std::string& what) {
    FUZZ_CHECK(std::string(buffer.data(), stored.size()) == stored && buffer[stored.size()] == '\0',
               what + ": buffer '" + xfrfuzz::printable(std::string(buffer.data(), stored.size())) +
                   "', expected '" + xfrfuzz::printable(stored) + "'");
    for (size_t i = from; i < buffer.size(); ++i) {
        FUZZ_CHECK(buffer[i] == kGuard, what + ": written behind the buffer at " + std::to_string(i));
    }
}

void checkUntouched(const std::vector<char>& buffer, const std::string& what) {
    for (size_t i = 0; i < buffer.size(); ++i) {
        FUZZ_CHECK(buffer[i] == kGuard, what + ": buffer written at " + std::to_string(i));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xfrfuzz::Input input(data, size);
    const uint8_t command = input.byte() & 3;
    const uint8_t pattern = input.byte() & 15;
    const int8_t sizeByte = static_cast<int8_t>(input.byte());
    std::string reply;
    for (char c : input.rest().substr(0, kReplyMax)) {
        if (c != '\0' && c != xfrfuzz::kAfterData) reply += c;
    }
    if (reply.empty() || reply.back() != '\n') reply += "\r\n";

    xfrfuzz::FakePeer& peer = xfrfuzz::FakePeer::start();
    peer.replies = {"220 ready\r\n", "331 password\r\n", "230 logged in\r\n", reply, "221 bye\r\n"};
    peer.chunkPattern = pattern;
    peer.refuseDataConnect = true;
    FUZZ_CHECK(xfrfuzz::attachAndLogin(kWait) == 0, "login on the fake peer");

    const ReferenceReply expected = referenceReply(reply);
    const std::string where = "reply '" + xfrfuzz::printable(reply) + "'";
    switch (command) {
        case 0: {  // PASV, through a listing whose data connect is refused
            xfrSetInteger(0, XFR_SET_PASSIVE, 1);
            char listing[64];
            const int32_t result = xfrGetList(0, XFR_LIST_FULL, listing, sizeof listing);
            if (expected.outcome != Outcome::kDone) {
                FUZZ_CHECK(result == expectedFailure(expected.outcome), where + ": PASV " + std::to_string(result));
                break;
            }
            const uint16_t port = referencePasvPort(expected.line);
            if (port == 0) {
                FUZZ_CHECK(result == XFR_NO_PASV_PORT && peer.dataConnectPorts.empty(),
                           where + ": PASV " + std::to_string(result) + ", expected -30");
            } else {
                FUZZ_CHECK(result == xfr::platform::NetError::kConnectionRefused &&
                               peer.dataConnectPorts.size() == 1 && peer.dataConnectPorts[0] == port,
                           where + ": PASV " + std::to_string(result) + " to port " +
                               (peer.dataConnectPorts.empty() ? "none" : std::to_string(peer.dataConnectPorts[0])) +
                               ", expected " + std::to_string(port));
            }
            break;
        }
        case 1: {  // PWD into a buffer of size + 1 bytes, guards behind
            const int32_t limit = sizeByte;
            std::vector<char> buffer(static_cast<size_t>(limit < 0 ? 0 : limit) + 1 + 8, kGuard);
            const int32_t result = xfrGetServerDir(0, buffer.data(), limit);
            if (expected.outcome != Outcome::kDone) {
                FUZZ_CHECK(result == expectedFailure(expected.outcome), where + ": PWD " + std::to_string(result));
                break;
            }
            const std::string directory = referenceDirectory(expected.tail);
            FUZZ_CHECK(result == static_cast<int32_t>(directory.size()),
                       where + ": PWD " + std::to_string(result) + ", expected " + std::to_string(directory.size()));
            if (limit < 0) {
                checkUntouched(buffer, where + ": PWD with a negative size");
                break;
            }
            const std::string stored = directory.substr(0, static_cast<size_t>(limit));
            checkBuffer(buffer, stored.size() + 1, stored, where + ": PWD with size " + std::to_string(limit));
            break;
        }
        case 2: {  // SIZE
            const int32_t result = xfrGetFileSize(0, "file");
            const int32_t wanted =
                expected.outcome == Outcome::kDone ? referenceSize(expected.tail) : expectedFailure(expected.outcome);
            FUZZ_CHECK(result == wanted, where + ": SIZE " + std::to_string(result) + ", expected " +
                                             std::to_string(wanted));
            break;
        }
        default: {  // MDTM into a buffer of 10 to 41 bytes, guards behind
            const int32_t bufferSize = 10 + (static_cast<uint8_t>(sizeByte) & 31);
            std::vector<char> buffer(static_cast<size_t>(bufferSize) + 8, kGuard);
            const size_t sentBefore = peer.commands.size();
            const int32_t result = xfrGetFileTime(0, "file", buffer.data(), bufferSize);
            if (bufferSize < 16) {
                FUZZ_CHECK(result == XFR_BUFFER_SMALL && peer.commands.size() == sentBefore,
                           "MDTM with size " + std::to_string(bufferSize) + ": " + std::to_string(result));
                checkUntouched(buffer, "MDTM with a small buffer");
                break;
            }
            if (expected.outcome != Outcome::kDone) {
                FUZZ_CHECK(result == expectedFailure(expected.outcome), where + ": MDTM " + std::to_string(result));
                break;
            }
            const std::string text = referenceTime(expected.tail);
            FUZZ_CHECK(result == 19 && text.size() == 19, where + ": MDTM " + std::to_string(result));
            const std::string stored = text.substr(0, static_cast<size_t>(bufferSize) - 1);
            checkBuffer(buffer, static_cast<size_t>(bufferSize), stored,
                        where + ": MDTM with size " + std::to_string(bufferSize));
            break;
        }
    }
    xfrClose(0);
    xfrRelease();
    return 0;
}
