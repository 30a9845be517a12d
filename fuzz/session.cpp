// A whole session against a hostile fake server: connect and log in, one
// server command, a small download or upload, a listing, close, release;
// AUTO_CALL on and off, passive and active, blocking and non-blocking
// connect. The input scripts every byte the server sends and the faults of
// the system (refused connects, reset sends, failing file reads and writes,
// a data connection from a foreign address, resets at the end of data, data
// that never ends, a server that stops reading commands or an upload, or
// that never makes its active-mode data connection).
//
// Checked, for every input:
// - no crash and no hang: the system-call budget of the fake, a bound on
//   driver calls with AUTO_CALL off, and for each operation a bound on the
//   fake clock of its configured waits and pauses;
// - each result within the documented set of its function (its values, the
//   library's error codes and the socket errors the fake gives);
// - nothing lost reported as success: a download that returns 0 wrote
//   exactly the bytes of a data connection that ended in an orderly close,
//   an upload that returns 0 sent the whole file, a listing that returns
//   its length holds exactly what the server sent;
// - after xfrRelease no socket, file or directory search stays open, and no
//   socket was closed twice.
//
// Input: four bytes of flags, the listing buffer size, then the server's
// control replies (separated by \x1E; the first is the greeting, each
// further one answers the next command line; a \x1F inside one holds back
// its rest until the data connection is closed), \x1D, and the contents of
// the data connections (separated by \x1E).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "fuzz_support.h"
#include "xfr32.h"

namespace {

using xfr::platform::NetError;

constexpr size_t kInputMax = 6000;
constexpr int kDriverCallsMax = 400000;
constexpr char kGuard = 0x5A;
constexpr uint32_t kWaits[] = {300, 1000, 250, 600};
// Pauses that no setting shortens: the PASS reply (200 ms and the sleep
// time per look), the transfer's second chance at 226 (250 ms), socket
// closes (up to 250 ms each), the accept arm (50 ms).
constexpr uint32_t kFixedPausesMs = 3000;
constexpr uint32_t kWaitsPerOperation = 8;
// Scenarios the input can ask for, each on a switch (off holds one back
// while the library does not survive it):
// - A data connection the server resets, before or after a 226 (the
//   download or listing must end with an error, never 0 with part of it).
// - A server that stops reading commands or an upload (sends bounded as a
//   whole by the response wait).
// - An active-mode server that never connects, so that the reply that comes
//   instead is peeked at for its code (ten digits and more overflowed a
//   signed 32-bit value; the seed never-connects-ten-digit-code shows it).
constexpr bool kDataResets = true;
constexpr bool kServersThatStopReading = true;
constexpr bool kServersThatNeverConnect = true;

struct Run {
    bool autoCall = true;
    uint32_t wait = 300;
    std::string what;  // the scenario, for messages
};

// The library's own codes that an operation over the network can end with,
// and the socket errors the fake gives.
const std::set<int32_t>& operationErrors() {
    static const std::set<int32_t> errors = {
        XFR_SOCKET_CLOSED, XFR_CANNOT_CREATE_SOCKET, XFR_CONNECT_ERROR, XFR_INVALID_SOCKET,
        XFR_SERVER_ERROR, XFR_READ_ERROR, XFR_WRITE_ERROR, XFR_TIMED_OUT, XFR_LISTEN_ERROR,
        XFR_CANNOT_OPEN, XFR_FILE_IO, XFR_NO_PASV_PORT, XFR_NOT_COMPLETED, XFR_NO_GREETING,
        NetError::kConnectionRefused, NetError::kConnectionReset, NetError::kTimedOut, NetError::kNotConnected,
        NetError::kNotSocket};
    return errors;
}

// Runs one operation: with AUTO_CALL on its call, with AUTO_CALL off its call
// (which must return 0 or fail at once) and then the driver to its end.
template <typename Call>
int32_t operate(const Run& run, const char* name, Call call) {
    xfrfuzz::FakePeer& peer = xfrfuzz::FakePeer::instance();
    const uint32_t started = peer.now;
    int32_t result = call();
    if (!run.autoCall && result == 0) {
        int calls = 0;
        do {
            FUZZ_CHECK(++calls < kDriverCallsMax, run.what + ": " + name + ": the driver does not end");
            result = xfrDriver(0);
        } while (result > 0);
    }
    const uint32_t spent = peer.now - started;
    const uint32_t bound = kWaitsPerOperation * run.wait + kFixedPausesMs;
    FUZZ_CHECK(spent <= bound, run.what + ": " + name + " took " + std::to_string(spent) + " ms, more than " +
                                   std::to_string(bound) + " ms for waits of " + std::to_string(run.wait) + " ms");
    return result;
}

void checkResult(const Run& run, const char* name, int32_t result, std::initializer_list<int32_t> successes,
                 std::initializer_list<int32_t> moreErrors = {}) {
    const bool success = std::find(successes.begin(), successes.end(), result) != successes.end();
    const bool error = operationErrors().count(result) != 0 ||
                       std::find(moreErrors.begin(), moreErrors.end(), result) != moreErrors.end();
    FUZZ_CHECK(success || error, run.what + ": " + name + " returned " + std::to_string(result));
}

void serverCommand(const Run& run, int choice) {
    const bool on = run.autoCall;
    switch (choice) {
        case 0: {
            const int32_t r = operate(run, "xfrGetFileSize", [] { return xfrGetFileSize(0, "file.bin"); });
            FUZZ_CHECK(r >= 0 || operationErrors().count(r) != 0 || r == XFR_CANNOT_COMPLY,
                       run.what + ": xfrGetFileSize returned " + std::to_string(r));
            break;
        }
        case 1: {
            char directory[300];
            std::memset(directory, kGuard, sizeof directory);
            const int32_t r = operate(run, "xfrGetServerDir", [&] { return xfrGetServerDir(0, directory, 40); });
            FUZZ_CHECK((r >= 0 && r <= 255) || operationErrors().count(r) != 0,
                       run.what + ": xfrGetServerDir returned " + std::to_string(r));
            if (on && r >= 0) {
                const size_t copied = std::min<size_t>(static_cast<size_t>(r), 40);
                FUZZ_CHECK(directory[copied] == '\0' && std::strlen(directory) == copied &&
                               directory[copied + 1] == kGuard,
                           run.what + ": xfrGetServerDir copy");
            }
            break;
        }
        case 2: {
            char time[20];
            std::memset(time, kGuard, sizeof time);
            const int32_t r = operate(run, "xfrGetFileTime", [&] { return xfrGetFileTime(0, "file.bin", time, 18); });
            checkResult(run, "xfrGetFileTime", r, {0, 19});
            if (on && r == 19) FUZZ_CHECK(std::strlen(time) == 17 && time[18] == kGuard, run.what + ": time text");
            break;
        }
        case 3:
            checkResult(run, "xfrSetServerDir", operate(run, "xfrSetServerDir", [] { return xfrSetServerDir(0, "/pub"); }), {0});
            break;
        case 4:
            checkResult(run, "xfrDelFile", operate(run, "xfrDelFile", [] { return xfrDelFile(0, "old.log"); }), {0});
            break;
        case 5:
            checkResult(run, "xfrCommand", operate(run, "xfrCommand", [] { return xfrCommand(0, "SITE CHMOD 644 a"); }), {0});
            break;
        case 6:
            checkResult(run, "xfrHello", operate(run, "xfrHello", [] { return xfrHello(0); }), {0});
            break;
        default:
            checkResult(run, "xfrSetMode", operate(run, "xfrSetMode", [] { return xfrSetMode(0, 'B'); }), {0});
            break;
    }
}

// The data connections made since `before`, as the peer handed them out.
bool oneCleanConnection(const xfrfuzz::FakePeer& peer, size_t before, std::string* carried) {
    if (peer.dataGiven.size() != before + 1) return false;
    *carried = peer.dataGiven[before];
    return !peer.resetGiven[before];
}

void download(const Run& run) {
    xfrfuzz::FakePeer& peer = xfrfuzz::FakePeer::instance();
    const size_t connections = peer.dataGiven.size();
    const size_t files = peer.created.size();
    const int32_t r = operate(run, "xfrGetFile", [] { return xfrGetFile(0, "remote.bin:local.bin"); });
    checkResult(run, "xfrGetFile", r, {0});
    if (r != 0) return;
    if (peer.dataGiven.size() == connections) {
        // A 226 instead of the server's connection: nothing to send.
        FUZZ_CHECK(peer.created.size() == files, run.what + ": a file without a data connection");
        return;
    }
    std::string carried;
    FUZZ_CHECK(oneCleanConnection(peer, connections, &carried),
               run.what + ": xfrGetFile returned 0 after a reset data connection");
    FUZZ_CHECK(peer.created.size() == files + 1 && peer.created.back() == carried,
               run.what + ": xfrGetFile returned 0, the file holds " +
                   (peer.created.size() == files + 1 ? std::to_string(peer.created.back().size()) : "no") +
                   " bytes of " + std::to_string(carried.size()));
}

void upload(const Run& run) {
    xfrfuzz::FakePeer& peer = xfrfuzz::FakePeer::instance();
    const size_t sentBefore = peer.uploaded.size();
    const int32_t r = operate(run, "xfrPutFile", [] { return xfrPutFile(0, "local.bin:remote.bin"); });
    checkResult(run, "xfrPutFile", r, {0});
    if (r != 0) return;
    FUZZ_CHECK(!peer.failFileRead && peer.uploaded.substr(sentBefore) == peer.uploadSource,
               run.what + ": xfrPutFile returned 0 having sent " +
                   std::to_string(peer.uploaded.size() - sentBefore) + " of " +
                   std::to_string(peer.uploadSource.size()) + " bytes");
}

void listing(const Run& run, size_t size, int32_t listType) {
    xfrfuzz::FakePeer& peer = xfrfuzz::FakePeer::instance();
    const size_t connections = peer.dataGiven.size();
    const std::unique_ptr<char[]> buffer(new char[size]);
    std::memset(buffer.get(), kGuard, size);
    int32_t r = operate(run, "xfrGetList",
                              [&] { return xfrGetList(0, listType, buffer.get(), static_cast<int32_t>(size)); });
    FUZZ_CHECK((r >= 0 && static_cast<size_t>(r) < size) || r == XFR_LIST_OVERFLOW || operationErrors().count(r) != 0,
               run.what + ": xfrGetList returned " + std::to_string(r));
    if (r < 0) return;
    if (peer.dataGiven.size() == connections) {
        FUZZ_CHECK(r == 0, run.what + ": a listing without a data connection");
        return;
    }
    std::string carried;
    FUZZ_CHECK(oneCleanConnection(peer, connections, &carried),
               run.what + ": xfrGetList returned " + std::to_string(r) + " after a reset data connection");
    if (!run.autoCall) {
        // The driver's 0 tells no overflow: only a listing that fits is known whole.
        if (carried.size() >= size) return;
        r = static_cast<int32_t>(carried.size());
    }
    FUZZ_CHECK(static_cast<size_t>(r) == carried.size() && std::memcmp(buffer.get(), carried.data(), carried.size()) == 0 &&
                   (carried.empty() || buffer[carried.size()] == '\0'),
               run.what + ": xfrGetList returned " + std::to_string(r) + " for " + std::to_string(carried.size()) +
                   " bytes sent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xfrfuzz::Input input(data, size);
    const uint8_t a = input.byte();
    const uint8_t b = input.byte();
    const uint8_t c = input.byte();
    const uint8_t d = input.byte();
    const size_t listSize = 1 + input.byte() * 8;
    const std::string rest = input.rest().substr(0, kInputMax);
    const size_t split = rest.find('\x1D');
    const std::string controlPart = rest.substr(0, split);
    const std::string dataPart = split == std::string::npos ? "" : rest.substr(split + 1);

    Run run;
    run.autoCall = (a & 1) == 0;
    const bool passive = (a & 2) != 0;
    const bool nonBlocking = (a & 4) != 0;
    const int command = (a >> 4) & 7;
    const bool uploading = (a & 0x80) != 0;
    run.wait = kWaits[(c >> 4) & 3];

    xfrfuzz::FakePeer& peer = xfrfuzz::FakePeer::start();
    peer.replies = xfrfuzz::splitAt(controlPart, '\x1E');
    peer.data = dataPart.empty() ? std::vector<std::string>{} : xfrfuzz::splitAt(dataPart, '\x1E');
    peer.closeAtScriptEnd = (a & 8) != 0;
    peer.refuseControlConnect = (b & 1) != 0;
    peer.refuseDataConnect = (b & 2) != 0;
    peer.foreignDataPeer = (b & 4) != 0;
    peer.failDataSend = (b & 8) != 0;
    peer.failFileRead = (b & 0x10) != 0;
    peer.failFileWrite = (b & 0x20) != 0;
    if (kDataResets) peer.dataResets = {(b & 0x40) != 0, (b & 0x80) != 0};
    peer.dataStalls = {(d & 1) != 0, (d & 2) != 0};
    peer.neverConnects = kServersThatNeverConnect && (d & 0x40) != 0;
    if (kServersThatStopReading) {
        if ((d & 4) != 0) peer.controlStallAfter = 2 + ((d >> 4) & 7);
        peer.dataUnwritable = (d & 8) != 0;
    }
    peer.chunkPattern = c & 15;
    for (int i = 0; i < 300; ++i) peer.uploadSource += static_cast<char>('a' + i % 26);
    run.what = std::string(run.autoCall ? "AUTO_CALL on" : "AUTO_CALL off") + (passive ? ", passive" : ", active") +
               (nonBlocking ? ", non-blocking connect" : "");

    FUZZ_CHECK(xfrAttach(1, 0) == 1, "attach");
    xfrfuzz::setWaits(run.wait);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, xfrfuzz::kControlPort);
    xfrSetInteger(0, XFR_SET_PASSIVE, passive ? 1 : 0);
    xfrSetInteger(0, XFR_SET_BLOCKING_CONNECT, nonBlocking ? 0 : 1);
    xfrSetInteger(0, XFR_SET_BLOCK_SIZE, 128);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, run.autoCall ? 1 : 0);
    xfrfuzz::openDebugLog();

    // A host name goes through the (fake) resolver, a dotted address does not.
    const char* const server = (c & 0x80) != 0 ? "ftp.fuzzhost" : "127.0.0.1";
    const int32_t connected = operate(run, "xfrConnect", [&] { return xfrConnect(0, server, "user", "secret"); });
    checkResult(run, "xfrConnect", connected, {0});
    serverCommand(run, command);
    if (uploading) {
        upload(run);
    } else {
        download(run);
    }
    listing(run, listSize, (c & 0x40) != 0 ? XFR_LIST_NAMES : XFR_LIST_FULL);
    const int32_t closed = operate(run, "xfrClose", [] { return xfrClose(0); });
    FUZZ_CHECK(closed == 1 || closed == 0 || operationErrors().count(closed) != 0,
               run.what + ": xfrClose returned " + std::to_string(closed));
    xfrRelease();

    FUZZ_CHECK(peer.openSockets() == 0, run.what + ": " + std::to_string(peer.openSockets()) +
                                            " sockets open after xfrRelease");
    FUZZ_CHECK(peer.openFiles() == 0, run.what + ": local files open after xfrRelease");
    FUZZ_CHECK(peer.doubleCloses == 0, run.what + ": a socket closed that was not open");
    return 0;
}
