// The reply reader (readReply) and the code parse (parseReplyCode) on bytes
// from a hostile server.
//
// The channel's control socket is a real loopback connection whose far end
// has closed, so it always polls readable; the receive hook hands out the
// input in chunks of a size the input chooses, then reports the close. No
// call waits, and every input ends with the reader's "connection closed".
//
// Replies are checked against a reference written from the documented
// rules: lines run through LF and are cut at 4095 characters; a line that
// begins with a blank continues a reply; the code is up to ten leading
// digits (kept at the 32-bit maximum); a code of 0 or at the error level
// goes to errorReply (255 characters), a code at the level ends the read
// with -18, a line of three characters or with a blank in the fourth place
// ends the reply with its length; replyText keeps 4095 characters; the close
// gives 1. Input with zero bytes, whose lines depend on how the bytes
// arrive, is checked for the bounds and the end only.
//
// Input: the chunk pattern, the error level choice, then the server's bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/log.h"
#include "core/settings.h"
#include "fuzz_support.h"
#include "net/control_io.h"
#include "net/queue.h"
#include "net/sockets.h"
#include "platform/platform.h"
#include "xfr32.h"

namespace {

using xfr::ChannelRecord;
using xfr::platform::SocketHandle;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr size_t kLineMax = 4095;
constexpr size_t kReplyTextMax = 4095;
constexpr size_t kErrorReplyMax = 255;
constexpr size_t kInputMax = 9000;
constexpr uint8_t kGuard = 0x5A;

// ---- the server's bytes, through the receive hook --------------------------------

struct Feed {
    const char* data = nullptr;
    size_t size = 0;
    size_t at = 0;
    uint32_t pattern = 0;  // 0: as much as asked for; n: chunks of 1 to n bytes in turn
    uint32_t chunks = 0;
} feed;

int32_t feedRecv(SocketHandle, void* buffer, int32_t length) {
    if (feed.at == feed.size || length <= 0) return 0;  // the peer's close
    size_t chunk = static_cast<size_t>(length);
    if (feed.pattern != 0) {
        const size_t piece = 1 + feed.chunks % feed.pattern;
        if (piece < chunk) chunk = piece;
    }
    if (feed.size - feed.at < chunk) chunk = feed.size - feed.at;
    std::memcpy(buffer, feed.data + feed.at, chunk);
    feed.at += chunk;
    ++feed.chunks;
    return static_cast<int32_t>(chunk);
}

void noSleep(uint32_t) {}

// ---- channel 0 with a control connection whose peer has closed -------------------

ChannelRecord* openChannel() {
    if (xfrAttach(1, 0) < 0) return nullptr;
    int32_t result = 0;
    ChannelRecord* record = xfr::lookupChannel(0, &result);
    if (record == nullptr) return nullptr;
    const int32_t listener = xfr::platform::socketCreate();
    if (listener <= 0) return nullptr;
    const SocketHandle listening = static_cast<SocketHandle>(listener);
    xfr::platform::SocketAddress address{};
    if (xfr::platform::socketBindInet(listening, kLoopback, 0) < 0 ||
        xfr::platform::socketListen(listening, 1) < 0 ||
        xfr::platform::socketLocalAddress(listening, address) < 0) {
        return nullptr;
    }
    const int32_t client = xfr::openSocket(xfr::SocketKind::Control);
    if (client <= 0) return nullptr;
    record->control.socket = static_cast<SocketHandle>(client);
    xfr::platform::SocketAddress to{};
    to.family = xfr::platform::kAddressFamilyInet;
    to.port = address.port;
    to.address = kLoopback;
    if (xfr::platform::socketConnect(record->control.socket, to) != 0) return nullptr;
    xfr::platform::SocketAddress peer{};
    const int32_t server = xfr::platform::socketAccept(listening, peer);
    if (server <= 0) return nullptr;
    xfr::platform::socketClose(static_cast<SocketHandle>(server));
    xfr::platform::socketClose(listening);
    // The reader's log lines are formatted and written too.
    if (xfr::openLog(*record, "/dev/null") <= 0) return nullptr;
    xfr::settings.responseWait.set(60000);
    xfr::platform::systemCalls.socketRecv = feedRecv;
    xfr::platform::systemCalls.sleepMs = noSleep;
    return record;
}

// ---- the reference -----------------------------------------------------------------

int32_t referenceCode(const std::string& line, size_t* digits) {
    uint64_t code = 0;
    size_t i = 0;
    while (i < line.size() && i < 10 && line[i] >= '0' && line[i] <= '9') {
        code = code * 10 + static_cast<uint64_t>(line[i] - '0');
        ++i;
    }
    *digits = i;
    return code > INT32_MAX ? INT32_MAX : static_cast<int32_t>(code);
}

std::vector<std::string> referenceLines(const std::string& bytes) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\n', at);
        end = end == std::string::npos ? bytes.size() : end + 1;
        if (end - at > kLineMax) end = at + kLineMax;
        lines.push_back(bytes.substr(at, end - at));
        at = end;
    }
    return lines;
}

struct Reference {
    std::vector<std::string> lines;
    size_t next = 0;
    int32_t level = 400;
    int32_t replyCode = 0;
    std::string recvText, replyText, errorReply;

    static void append(std::string& text, const std::string& line, size_t max) {
        if (text.size() < max) text += line.substr(0, max - text.size());
    }

    int32_t readReply() {
        replyText.clear();
        errorReply.clear();
        for (;;) {
            if (next == lines.size()) {
                recvText.clear();
                return 1;
            }
            const std::string& line = lines[next++];
            recvText = line;
            // The close cut this line before its LF: no reply came whole.
            if (next == lines.size() && line.back() != '\n' && line.size() < kLineMax) return 1;
            append(replyText, line, kReplyTextMax);
            if (line[0] == ' ') continue;
            size_t digits = 0;
            const int32_t code = referenceCode(line, &digits);
            replyCode = code;
            if (code == 0 || code >= level) append(errorReply, line, kErrorReplyMax);
            if (code >= level && xfrfuzz::referenceCodeLine(line)) return XFR_SERVER_ERROR;
            if (xfrfuzz::referenceFinalLine(line)) return static_cast<int32_t>(line.size());
        }
    }
};

void checkParse(ChannelRecord& record, const std::string& bytes) {
    const std::string line = bytes.substr(0, std::min(bytes.find('\0'), kLineMax));
    std::memcpy(record.recvText, line.c_str(), line.size() + 1);
    size_t digits = 0;
    const int32_t expected = referenceCode(line, &digits);
    const int32_t code = xfr::parseReplyCode(record);
    const char* tail = record.recvText + digits + (digits < line.size() ? 1 : 0);
    FUZZ_CHECK(code == expected && record.replies.replyTail == tail,
               "code of '" + xfrfuzz::printable(line) + "': " + std::to_string(code) + ", expected " +
                   std::to_string(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ChannelRecord* const record = openChannel();
    FUZZ_CHECK(record != nullptr, "no channel with a loopback control connection");

    xfrfuzz::Input input(data, size);
    const uint32_t pattern = input.byte();
    static const int32_t kLevels[] = {400, 600, 0, 1, 300, 100, 1000, INT32_MAX};
    const int32_t level = kLevels[input.byte() & 7];
    const std::string bytes = input.rest().substr(0, kInputMax);
    xfr::settings.errorReplyLevel.set(level);

    checkParse(*record, bytes);

    xfr::resetQueue(record->control);
    feed = Feed{bytes.data(), bytes.size(), 0, pattern, 0};
    record->listing.listOverflow = kGuard;  // the field right behind errorReply
    const bool modelled = bytes.find('\0') == std::string::npos;
    Reference reference;
    reference.lines = referenceLines(bytes);
    reference.level = level;
    reference.replyCode = record->replies.replyCode;

    for (size_t calls = 0;; ++calls) {
        FUZZ_CHECK(calls <= bytes.size() + 1, "more replies than bytes");
        const int32_t result = xfr::readReply(*record);
        const std::string recvText = record->recvText;
        const std::string replyText = record->replyText;
        const std::string errorReply = record->replies.errorReply;
        FUZZ_CHECK(record->listing.listOverflow == kGuard, "written behind errorReply");
        FUZZ_CHECK(replyText.size() <= kReplyTextMax && errorReply.size() <= kErrorReplyMax &&
                       recvText.size() <= kLineMax,
                   "reply texts beyond their sizes");
        FUZZ_CHECK(result == 1 || result == XFR_SERVER_ERROR || (result > 1 && result <= 4095),
                   "result " + std::to_string(result));
        if (modelled) {
            const int32_t expected = reference.readReply();
            // Built only for a message: the input can be long.
            const auto where = [&] {
                return "reply " + std::to_string(calls) + " of '" + xfrfuzz::printable(bytes) + "' at level " +
                       std::to_string(level);
            };
            FUZZ_CHECK(result == expected,
                       where() + ": result " + std::to_string(result) + ", expected " + std::to_string(expected));
            FUZZ_CHECK(recvText == reference.recvText, where() + ": recvText '" + xfrfuzz::printable(recvText) +
                                                           "', expected '" +
                                                           xfrfuzz::printable(reference.recvText) + "'");
            FUZZ_CHECK(replyText == reference.replyText, where() + ": replyText '" +
                                                             xfrfuzz::printable(replyText) + "', expected '" +
                                                             xfrfuzz::printable(reference.replyText) + "'");
            FUZZ_CHECK(errorReply == reference.errorReply,
                       where() + ": errorReply '" + xfrfuzz::printable(errorReply) + "', expected '" +
                           xfrfuzz::printable(reference.errorReply) + "'");
            FUZZ_CHECK(record->replies.replyCode == reference.replyCode,
                       where() + ": code " + std::to_string(record->replies.replyCode) + ", expected " +
                           std::to_string(reference.replyCode));
        }
        if (result == 1) break;
    }
    FUZZ_CHECK(feed.at == feed.size, "bytes left unread after the close was reported");
    return 0;
}
