// Failures of the system that a healthy machine never shows, put in through
// the system-call table: sockets that cannot be created, sends that move
// part of their bytes or are interrupted, a full disk, an unknown host,
// memory that runs out at attach. Each test checks what the operation
// reports, what reached the scripted server, and that nothing stays open.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/channel.h"
#include "net/queue.h"
#include "net/sockets.h"
#include "platform/platform.h"
#include "ftp/states.h"
#include "support/library_test_support.h"
#include "support/scripted_server.h"
#include "support/system_calls.h"
#include "support/test_sockets.h"

using xfr::State;
using namespace xfrtest;
using namespace xfr::test;
using xfr::platform::NetError;
using xfr::platform::SystemCalls;
using xfr::platform::defaultSystemCalls;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

std::vector<Step> download(bool passive, const std::string& name, const std::string& data) {
    return joinSteps({dataSetup(passive),
                 {Expect("RETR " + name), Send("150 Opening data connection\r\n"),
                  DataSend(Pieces(data, 1000)), DataClose(), Send("226 Transfer complete\r\n")}});
}

std::vector<Step> upload(bool passive, const std::string& name) {
    return joinSteps({dataSetup(passive),
                 {Expect("STOR " + name), Send("150 Ok to send data\r\n"), DataReceive(),
                  Send("226 Transfer complete\r\n")}});
}

// The commands of a login and one transfer, as the server must see them.
std::vector<std::string> commandsOf(bool passive, const std::string& transfer) {
    std::vector<std::string> lines = {"USER bob", "PASS secret"};
    lines.push_back(passive ? "PASV" : "PORT");
    lines.push_back(transfer);
    return lines;
}

// The lines received with a PORT command cut to its verb, for comparison.
std::vector<std::string> verbsOfPort(std::vector<std::string> lines) {
    for (std::string& line : lines) {
        if (line.rfind("PORT ", 0) == 0) line = "PORT";
    }
    return lines;
}

class SystemCallFaults : public ::testing::Test {
protected:
    SystemCallFaults() { useShortWaits(1500); }
    void SetUp() override { ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0); }

    SettingsGuard settingsGuard;
    RestoreSystemCalls systemCallsGuard;
    AttachedLibrary library{1};
    TempDir dir;
    std::string logPath = dir.file("faults.log");

    xfr::ChannelRecord& record() { return library.record(0); }
    void openLog() { ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0); }
    std::string log() {
        xfrSetInteger(0, XFR_SET_CLOSE_LOG, 0);
        return readFile(logPath);
    }
    void login(const ScriptedServer& server, bool passive) {
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << server.report();
        xfrSetInteger(0, XFR_SET_PASSIVE, passive ? 1 : 0);
    }
    // Open sockets of the three kinds (listen, control, data).
    std::vector<int32_t> openSockets() {
        return {xfrDebug(0, 0, 0, 9901), xfrDebug(0, 0, 0, 9902), xfrDebug(0, 0, 0, 9903)};
    }
    void expectTransferClosed() {
        EXPECT_EQ(record().transfer.fileHandle, 0);
        EXPECT_EQ(record().data.socket, 0u);
        EXPECT_EQ(record().dataSetup.listenSocket, 0u);
    }
    // Drops the control connection at once, before the next scripted server.
    void hangUp() { xfr::closeChannelSocket(record(), 0, xfr::SocketKind::Control); }
};

// ---- sockets that cannot be created ------------------------------------------------

bool failNextCreate = false;
int connectCalls = 0;

int32_t createFailingOnce(uint16_t family) {
    if (failNextCreate) {
        failNextCreate = false;
        return NetError::kTooManyOpenFiles;  // too many open files
    }
    return defaultSystemCalls().socketCreate(family);
}

int32_t countedConnect(xfr::platform::SocketHandle socket, const xfr::platform::SocketAddress& to) {
    ++connectCalls;
    return defaultSystemCalls().socketConnect(socket, to);
}

TEST_F(SystemCallFaults, ControlSocketThatCannotBeCreatedEndsTheConnect) {
    openLog();
    const std::vector<int32_t> before = openSockets();
    failNextCreate = true;
    connectCalls = 0;
    ScopedSystemCall create(&SystemCalls::socketCreate, createFailingOnce);
    ScopedSystemCall connect(&SystemCalls::socketConnect, countedConnect);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, unusedPort());
    EXPECT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), XFR_INVALID_SOCKET);
    EXPECT_EQ(connectCalls, 0);
    EXPECT_EQ(record().control.socket, 0u);
    EXPECT_EQ(record().step.nextState, stateNumber(State::Idle));
    EXPECT_EQ(openSockets(), before);
    EXPECT_NE(log().find("Cannot create socket."), std::string::npos) << log();
}

// The control socket is made; the transfer's own socket is not.
TEST_F(SystemCallFaults, DataOrListeningSocketThatCannotBeCreatedEndsTheTransfer) {
    for (bool passive : {true, false}) {
        ScriptedServer server(joinSteps({greetAndLogin(), passive ? dataSetup(true) : std::vector<Step>{}, {Silence()}}));
        login(server, passive);
        const std::vector<int32_t> before = openSockets();
        failNextCreate = true;
        {
            ScopedSystemCall create(&SystemCalls::socketCreate, createFailingOnce);
            EXPECT_EQ(xfrGetFile(0, "a.txt"), XFR_INVALID_SOCKET) << (passive ? "passive" : "active");
        }
        EXPECT_EQ(record().step.nextState, stateNumber(State::Idle));
        expectTransferClosed();
        EXPECT_EQ(openSockets(), before) << (passive ? "passive" : "active");
        EXPECT_FALSE(std::filesystem::exists(dir.file("a.txt")));
        ASSERT_TRUE(server.waitFinished(2000)) << server.report();
        // No RETR went out, and in active mode no PORT: the listener comes first.
        std::vector<std::string> expected = {"USER bob", "PASS secret"};
        if (passive) expected.push_back("PASV");
        EXPECT_EQ(server.received(), expected);
        hangUp();
    }
}

// ---- sends that move part of their bytes ----------------------------------------------

int32_t sendLimit = 0;

// The system takes at most sendLimit bytes per call, as a non-blocking or
// interrupted send may.
int32_t shortSend(xfr::platform::SocketHandle socket, const void* data, int32_t length) {
    return defaultSystemCalls().socketSend(socket, data, length < sendLimit ? length : sendLimit);
}

TEST_F(SystemCallFaults, ShortSendsDeliverEveryCommandAndBlockWholeAndOnce) {
    const std::string down = randomBytes(3000, 1);
    const std::string up = randomBytes(5000, 2);
    writeFile(dir.file("up.bin"), up);
    for (bool passive : {true, false}) {
        for (int32_t limit : {1, 7}) {
            const std::string label = std::string(passive ? "passive" : "active") + ", sends of " +
                                      std::to_string(limit) + " bytes";
            ScriptedServer server(
                joinSteps({greetAndLogin(), download(passive, "down.bin", down), upload(passive, "up.bin")}));
            sendLimit = limit;
            ScopedSystemCall send(&SystemCalls::socketSend, shortSend);
            login(server, passive);
            xfrSetInteger(0, XFR_SET_BLOCK_SIZE, 1000);
            ASSERT_EQ(xfrGetFile(0, "down.bin"), 0) << label << "\n" << server.report();
            ASSERT_EQ(xfrPutFile(0, "up.bin"), 0) << label << "\n" << server.report();
            ASSERT_TRUE(server.waitFinished(2000)) << server.report();
            std::vector<std::string> expected = commandsOf(passive, "RETR down.bin");
            const std::vector<std::string> second = commandsOf(passive, "STOR up.bin");
            expected.insert(expected.end(), second.begin() + 2, second.end());
            EXPECT_EQ(verbsOfPort(server.received()), expected) << label;
            EXPECT_EQ(readFile(dir.file("down.bin")), down) << label;
            ASSERT_EQ(server.dataReceived().size(), 1u) << label;
            EXPECT_EQ(server.dataReceived()[0], up) << label;
            EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_SENT), static_cast<int32_t>(up.size()));
            hangUp();
        }
    }
}

int sendCalls = 0;
int32_t brokenAfter = 0;

// The first call sends brokenAfter bytes; every later call fails as after a
// reset. A retry of the whole buffer would show as duplicated bytes.
int32_t sendBrokenOff(xfr::platform::SocketHandle socket, const void* data, int32_t length) {
    if (++sendCalls > 1) return NetError::kConnectionReset;
    return defaultSystemCalls().socketSend(socket, data, length < brokenAfter ? length : brokenAfter);
}

TEST_F(SystemCallFaults, BlockBrokenOffMidwayFailsTheUploadWithoutRepeatingIt) {
    const std::string up = randomBytes(1000, 3);
    writeFile(dir.file("up.bin"), up);
    ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(true),
                                {Expect("STOR up.bin"), Send("150 Ok to send data\r\n"), DataReceive(),
                                 Silence()}}));
    login(server, true);
    xfrSetInteger(0, XFR_SET_BLOCK_SIZE, 1000);
    // The upload's first data block is the first send after STOR.
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
    ASSERT_EQ(xfrPutFile(0, "up.bin"), 0);
    int32_t result = 1;
    const Deadline ready = deadlineIn(5000);
    while (result > 0 && record().step.nextState != stateNumber(State::PutSend) && msLeft(ready) > 0) {
        result = xfrDriver(0);
    }
    ASSERT_EQ(record().step.nextState, stateNumber(State::PutSend)) << server.report();
    sendCalls = 0;
    brokenAfter = 300;
    {
        ScopedSystemCall send(&SystemCalls::socketSend, sendBrokenOff);
        const Deadline deadline = deadlineIn(5000);
        while (result > 0 && sendCalls == 0 && msLeft(deadline) > 0) result = xfrDriver(0);
    }
    EXPECT_EQ(result, NetError::kConnectionReset);
    EXPECT_EQ(sendCalls, 2) << "the broken-off block was sent again";
    EXPECT_EQ(record().step.nextState, stateNumber(State::Idle));
    // The counter has the bytes that went out.
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_SENT), 300);
    // The server sees the part that went out, once.
    xfr::closeTransfer(record(), 0);
    ASSERT_TRUE(server.waitFinished(2000)) << server.report();
    ASSERT_EQ(server.dataReceived().size(), 1u);
    EXPECT_EQ(server.dataReceived()[0], up.substr(0, 300));
    hangUp();
}

// ---- interrupted calls ------------------------------------------------------------------

// Every other call fails as interrupted before it moved anything.
int32_t sendInterruptedEveryOtherCall(xfr::platform::SocketHandle socket, const void* data,
                                      int32_t length) {
    if (++sendCalls % 2 == 1) return NetError::kInterrupted;
    return defaultSystemCalls().socketSend(socket, data, length);
}

TEST_F(SystemCallFaults, InterruptedSendsAreRepeatedAndArriveOnce) {
    const std::string down = randomBytes(2000, 4);
    const std::string up = randomBytes(2500, 5);
    writeFile(dir.file("up.bin"), up);
    for (bool passive : {true, false}) {
        ScriptedServer server(
            joinSteps({greetAndLogin(), download(passive, "down.bin", down), upload(passive, "up.bin")}));
        sendCalls = 0;
        ScopedSystemCall send(&SystemCalls::socketSend, sendInterruptedEveryOtherCall);
        login(server, passive);
        xfrSetInteger(0, XFR_SET_BLOCK_SIZE, 1000);
        ASSERT_EQ(xfrGetFile(0, "down.bin"), 0) << server.report();
        ASSERT_EQ(xfrPutFile(0, "up.bin"), 0) << server.report();
        ASSERT_TRUE(server.waitFinished(2000)) << server.report();
        std::vector<std::string> expected = commandsOf(passive, "RETR down.bin");
        const std::vector<std::string> second = commandsOf(passive, "STOR up.bin");
        expected.insert(expected.end(), second.begin() + 2, second.end());
        EXPECT_EQ(verbsOfPort(server.received()), expected);
        EXPECT_EQ(readFile(dir.file("down.bin")), down);
        ASSERT_EQ(server.dataReceived().size(), 1u);
        EXPECT_EQ(server.dataReceived()[0], up);
        // Six commands and the upload's one gathered send, each interrupted once.
        EXPECT_EQ(sendCalls, 2 * (6 + 1));
        hangUp();
    }
}

int acceptCalls = 0;

int32_t acceptInterruptedOnce(xfr::platform::SocketHandle socket, xfr::platform::SocketAddress& peer) {
    if (++acceptCalls == 1) return NetError::kInterrupted;
    return defaultSystemCalls().socketAccept(socket, peer);
}

// The accept step hands the interruption to the application and stays where
// it is; the next call of the driver accepts the connection.
TEST_F(SystemCallFaults, InterruptedAcceptIsRepeatedByTheNextDriverCall) {
    const std::string down = randomBytes(5000, 6);
    ScriptedServer server(joinSteps({greetAndLogin(), download(false, "down.bin", down)}));
    login(server, false);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
    acceptCalls = 0;
    ScopedSystemCall accept(&SystemCalls::socketAccept, acceptInterruptedOnce);
    ASSERT_EQ(xfrGetFile(0, "down.bin"), 0);
    std::vector<int32_t> negatives;
    int32_t result = 1;
    const Deadline deadline = deadlineIn(10000);
    while (result != 0 && negatives.size() < 2 && msLeft(deadline) > 0) {
        result = xfrDriver(0);
        if (result < 0) negatives.push_back(result);
    }
    EXPECT_EQ(negatives, std::vector<int32_t>{NetError::kInterrupted});
    EXPECT_EQ(result, 0);
    EXPECT_EQ(acceptCalls, 2);
    EXPECT_EQ(readFile(dir.file("down.bin")), down);
    expectTransferClosed();
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

int32_t acceptFails(xfr::platform::SocketHandle, xfr::platform::SocketAddress&) {
    return NetError::kTooManyOpenFiles;
}

// Any other failure of the accept ends the transfer through the error exit:
// the channel is idle, its listener closed, the local file not made.
TEST_F(SystemCallFaults, FailedAcceptEndsTheTransferWithTheChannelIdle) {
    for (bool autoCall : {true, false}) {
        ScriptedServer server(joinSteps({greetAndLogin(), download(false, "down.bin", "data")}));
        login(server, false);
        xfrSetInteger(0, XFR_SET_AUTO_CALL, autoCall ? 1 : 0);
        const std::vector<int32_t> before = openSockets();
        ScopedSystemCall accept(&SystemCalls::socketAccept, acceptFails);
        int32_t result = xfrGetFile(0, "down.bin");
        const Deadline deadline = deadlineIn(10000);
        if (!autoCall) {
            do {
                result = xfrDriver(0);
            } while (result > 0 && msLeft(deadline) > 0);
        }
        EXPECT_EQ(result, NetError::kTooManyOpenFiles) << "AUTO_CALL " << autoCall;
        EXPECT_EQ(record().step.nextState, stateNumber(State::Idle));
        EXPECT_EQ(record().dataSetup.listenSocket, 0u);
        EXPECT_EQ(openSockets(), before) << "the listener stays open";
        EXPECT_EQ(xfrDriver(0), 0) << "the channel is not idle";
        EXPECT_FALSE(std::filesystem::exists(dir.file("down.bin")));
        hangUp();
    }
}

// ---- a control connection that takes no bytes ------------------------------------

xfr::platform::SocketHandle fullSocket = 0;
int notWritableLeft = 0;

// The control socket has no room to send for the next notWritableLeft
// looks, a poll for room or a send each (all of them while it is negative).
bool fullNow() {
    if (notWritableLeft == 0) return false;
    if (notWritableLeft > 0) --notWritableLeft;
    return true;
}

bool pollWithFullControl(xfr::platform::SocketHandle socket, int mode) {
    constexpr int kWritable = 2;
    if (socket == fullSocket && mode == kWritable && fullNow()) return false;
    return defaultSystemCalls().socketPoll(socket, mode);
}

int32_t sendWithFullControl(xfr::platform::SocketHandle socket, const void* data, int32_t length) {
    if (socket == fullSocket && fullNow()) return NetError::kWouldBlock;
    return defaultSystemCalls().socketSend(socket, data, length);
}

// Outside classic timing no step waits for a control connection to take a
// command: the command waits, the state due repeats, and the command goes
// once the socket takes bytes, bounded by the state's time stop.
TEST_F(SystemCallFaults, CommandIntoAFullControlConnectionWaitsAcrossSteps) {
    ScriptedServer server(joinSteps({greetAndLogin(), {Expect("CWD later"), Send("250 ok\r\n"),
                                                       Expect("CWD next"), Send("250 ok\r\n")}}));
    openLog();
    login(server, true);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
    fullSocket = record().control.socket;
    ScopedSystemCall poll(&SystemCalls::socketPoll, pollWithFullControl);
    ScopedSystemCall send(&SystemCalls::socketSend, sendWithFullControl);

    notWritableLeft = 3;
    ASSERT_EQ(xfrSetServerDir(0, "later"), 0);
    std::vector<int32_t> results;
    const Deadline deadline = deadlineIn(10000);
    int32_t result = 1;
    while (result > 0 && msLeft(deadline) > 0) {
        result = xfrDriver(0);
        results.push_back(result);
    }
    EXPECT_EQ(result, 0) << log();
    EXPECT_EQ(notWritableLeft, 0);
    EXPECT_GE(std::count(results.begin(), results.end(), stateNumber(State::CwdReply)), 3);

    // Never room: the time stop ends it, and the command that never went is
    // owed no reply.
    notWritableLeft = -1;
    ASSERT_EQ(xfrSetServerDir(0, "never"), 0);
    result = 1;
    while (result > 0 && msLeft(deadline) > 0) result = xfrDriver(0);
    EXPECT_EQ(result, XFR_TIMED_OUT);

    notWritableLeft = 0;
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
    EXPECT_EQ(xfrSetServerDir(0, "next"), 0) << log();
    const std::string text = log();
    EXPECT_EQ(text.find("Awaiting"), std::string::npos) << text;
    // Logged once, when it was formatted, though it went steps later.
    const size_t first = text.find("S: CWD later");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("S: CWD later", first + 1), std::string::npos) << text;
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_EQ(server.received().size(), 4u) << server.report();
}

// ---- a full disk ---------------------------------------------------------------------------

int64_t writableBytes = 0;
bool shortWrites = false;

// The disk takes writableBytes more bytes, then fails (ENOSPC), or with
// shortWrites it takes what fits and reports that count.
int32_t writeToFullDisk(xfr::platform::FileHandle file, const void* buffer, uint32_t count) {
    if (writableBytes <= 0) return -1;
    const uint32_t fits = static_cast<int64_t>(count) <= writableBytes ? count : static_cast<uint32_t>(writableBytes);
    if (fits < count && !shortWrites) return -1;
    writableBytes -= fits;
    return defaultSystemCalls().fileWrite(file, buffer, fits);
}

TEST_F(SystemCallFaults, FullDiskFailsTheDownloadAndClosesIt) {
    struct Case {
        int64_t room;
        bool shortWrite;
    };
    const std::string data = randomBytes(20000, 7);
    for (const Case& c : {Case{0, false}, Case{6000, false}, Case{6000, true}}) {
        const std::string label = "room " + std::to_string(c.room) + (c.shortWrite ? ", short write" : "");
        for (bool passive : {true, false}) {
            ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(passive),
                                        {Expect("RETR big.bin"), Send("150 go\r\n"),
                                         DataSend(Pieces(data, 1000)), Silence()}}));
            login(server, passive);
            const std::vector<int32_t> before = openSockets();
            writableBytes = c.room;
            shortWrites = c.shortWrite;
            {
                ScopedSystemCall write(&SystemCalls::fileWrite, writeToFullDisk);
                EXPECT_EQ(xfrGetFile(0, "big.bin"), XFR_FILE_IO) << label;
            }
            expectTransferClosed();
            EXPECT_EQ(openSockets(), before) << label;
            // The counter holds the bytes that reached the file, never more.
            const std::string kept = readFile(dir.file("big.bin"));
            EXPECT_EQ(kept, data.substr(0, kept.size())) << label;
            EXPECT_LE(kept.size(), static_cast<size_t>(c.room)) << label;
            EXPECT_LE(xfrGetInteger(0, XFR_GET_FILE_BYTES_RCVD), static_cast<int32_t>(kept.size())) << label;
            hangUp();
        }
    }
}

// A file system that reports the loss only when the file is closed (a
// network file system, a quota checked late) fails the download too.
TEST_F(SystemCallFaults, DownloadWhoseFileFailsToCloseIsNoSuccess) {
    ScriptedServer server(joinSteps({greetAndLogin(), download(true, "a.txt", "abc"), {Silence()}}));
    login(server, true);
    ScopedSystemCall close(&SystemCalls::fileClose, [](xfr::platform::FileHandle file) -> int32_t {
        defaultSystemCalls().fileClose(file);
        return -1;
    });
    openLog();
    EXPECT_EQ(xfrGetFile(0, "a.txt"), XFR_FILE_IO);
    expectTransferClosed();
    EXPECT_NE(log().find("Cannot close file!\r\n"), std::string::npos) << log();
}

// ---- a data connection that breaks -------------------------------------------------------

xfr::platform::SocketHandle brokenSocket = 0;

// Receives on brokenSocket fail as on a connection aborted on this side.
int32_t recvBrokenOnOneSocket(xfr::platform::SocketHandle socket, void* buffer, int32_t length) {
    if (socket == brokenSocket) return NetError::kConnectionAborted;
    return defaultSystemCalls().socketRecv(socket, buffer, length);
}

int32_t acceptAndBreak(xfr::platform::SocketHandle socket, xfr::platform::SocketAddress& peer) {
    const int32_t accepted = defaultSystemCalls().socketAccept(socket, peer);
    if (accepted > 0) brokenSocket = static_cast<xfr::platform::SocketHandle>(accepted);
    return accepted;
}

// The server has sent everything and its 226 before it could notice that
// the data never arrived; a failed receive must not pass for the end of data.
TEST_F(SystemCallFaults, DownloadWhoseDataReceiveFailsIsNoSuccess) {
    const std::string data = randomBytes(3000, 8);
    ScriptedServer server(joinSteps({greetAndLogin(), download(false, "a.bin", data), {Silence()}}));
    login(server, false);
    brokenSocket = 0;
    ScopedSystemCall accept(&SystemCalls::socketAccept, acceptAndBreak);
    ScopedSystemCall recv(&SystemCalls::socketRecv, recvBrokenOnOneSocket);
    EXPECT_EQ(xfrGetFile(0, "a.bin"), NetError::kConnectionAborted);
    ASSERT_NE(brokenSocket, 0u) << server.report();
    expectTransferClosed();
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_RCVD), 0);
}

// A failed receive on the control connection is its end: no reply can come,
// so the command ends at once rather than waiting for its time to run out,
// and the session counts as closed.
TEST_F(SystemCallFaults, ControlReceiveFailureEndsTheCommandWithAFailure) {
    ScriptedServer server(joinSteps({greetAndLogin(), {Expect("NOOP"), Send("200 NOOP ok\r\n"), Silence()}}));
    login(server, true);
    xfr::settings.responseWait.set(3000);
    brokenSocket = record().control.socket;
    ScopedSystemCall recv(&SystemCalls::socketRecv, recvBrokenOnOneSocket);
    const auto start = Clock::now();
    EXPECT_EQ(xfrHello(0), XFR_SOCKET_CLOSED);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_SOCKET_STATUS), XFR_SOCKET_CLOSED);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    hangUp();
}

// A server that stops reading: the control connection never takes more
// bytes. xfrClose must not wait for it longer than the response wait. The
// clock is a fake one that sleeps move on, so the wait costs nothing; past
// 20 response waits the connection takes bytes again, so that a fault fails
// the test instead of hanging it.
uint32_t fakeNow = 0;
uint32_t unwritableUntil = 0;

TEST_F(SystemCallFaults, CloseOnAConnectionThatTakesNoMoreEndsWithinTheResponseWait) {
    ScriptedServer server(joinSteps({greetAndLogin(), {Silence()}}));
    login(server, true);
    const uint32_t wait = 300;
    xfr::settings.responseWait.set(wait);
    fakeNow = 1000;
    unwritableUntil = fakeNow + 20 * wait;
    ScopedSystemCall tick(&SystemCalls::tickCount, [] { return fakeNow; });
    ScopedSystemCall sleep(&SystemCalls::sleepMs, [](uint32_t ms) { fakeNow += ms == 0 ? 1 : ms; });
    ScopedSystemCall poll(&SystemCalls::socketPoll, [](xfr::platform::SocketHandle socket, int mode) {
        if (mode == 2 && fakeNow < unwritableUntil) return false;
        return defaultSystemCalls().socketPoll(socket, mode);
    });
    // A wait for the socket lasts its whole time on the fake clock, as the
    // socket never becomes writable there.
    ScopedSystemCall waits(&SystemCalls::socketWait,
                          [](const xfr::platform::SocketWaitEntry* entries, int count, uint32_t timeoutMs) {
                              fakeNow += timeoutMs == 0 ? 1 : timeoutMs;
                              return defaultSystemCalls().socketWait(entries, count, 0) && fakeNow >= unwritableUntil;
                          });
    const uint32_t started = fakeNow;
    EXPECT_EQ(xfrClose(0), 1);
    EXPECT_LE(fakeNow - started, wait + 1000);
    EXPECT_EQ(record().control.socket, 0u);
}

// ---- names ---------------------------------------------------------------------------------

std::string resolvedName;
std::vector<uint32_t> resolverAnswer;
int32_t resolverResult = 0;

int32_t scriptedResolver(const char* name, uint16_t, xfr::platform::SocketAddress* addresses, int32_t maxAddresses) {
    resolvedName = name;
    if (resolverResult < 0) return resolverResult;
    int32_t count = 0;
    for (uint32_t address : resolverAnswer) {
        if (count < maxAddresses) addresses[count++] = xfr::platform::inetAddress(address, 0);
    }
    return count;
}

TEST_F(SystemCallFaults, ResolverAnswersDecideTheConnect) {
    struct Case {
        const char* what;
        int32_t failure;
        std::vector<uint32_t> addresses;
        uint32_t index;
        int32_t result;
    };
    const Case cases[] = {
        {"unknown host", NetError::kHostNotFound, {}, 0, NetError::kHostNotFound},
        {"no answer yet", NetError::kTryAgain, {}, 0, NetError::kTryAgain},
        {"name without an address", NetError::kNoData, {}, 0, NetError::kNoData},
        {"index past the list", 0, {kLoopback}, 1, XFR_CANNOT_COMPLY},
        {"an address 0.0.0.0 before the index", 0, {0, kLoopback}, 1, XFR_CANNOT_COMPLY},
        // 127.0.0.2 is not the server's address: only the second entry connects.
        {"second address chosen", 0, {0x7F000002, kLoopback}, 1, 0},
        // With index 0 the addresses are tried in turn: the first refuses.
        {"first address refuses, the next is tried", 0, {0x7F000002, kLoopback}, 0, 0},
        {"every address refuses", 0, {0x7F000002, 0x7F000003}, 0, NetError::kConnectionRefused},
    };
    for (const Case& c : cases) {
        ScriptedServer server(greetAndLogin());
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        xfrSetInteger(0, XFR_SET_HOST_ADDRESS_INDEX, static_cast<int32_t>(c.index));
        resolverResult = c.failure;
        resolverAnswer = c.addresses;
        resolvedName.clear();
        const int32_t controlSockets = xfrDebug(0, 0, 0, 9902);
        {
            ScopedSystemCall resolve(&SystemCalls::resolveHost, scriptedResolver);
            EXPECT_EQ(xfrConnect(0, "ftp.example.test", "bob", "secret"), c.result) << c.what;
        }
        EXPECT_EQ(resolvedName, "ftp.example.test") << c.what;
        if (c.result == 0) {
            EXPECT_EQ(record().session.serverAddress, kLoopback) << c.what;
            EXPECT_TRUE(server.waitFinished(2000)) << server.report();
        } else {
            EXPECT_EQ(xfrGetInteger(0, XFR_GET_SOCKET_STATUS), c.result) << c.what;
            // The session counts as closed; closing it releases its socket.
            EXPECT_EQ(xfrClose(0), c.result) << c.what;
            EXPECT_EQ(record().control.socket, 0u) << c.what;
            EXPECT_EQ(xfrDebug(0, 0, 0, 9902), controlSockets) << c.what;
        }
        hangUp();
    }
}

// The family setting holds for address literals as for names.
TEST_F(SystemCallFaults, AFamilySettingRefusesALiteralOfTheOther) {
    const int32_t controlSockets = xfrDebug(0, 0, 0, 9902);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, unusedPort());
    ASSERT_EQ(xfrSetInteger(0, XFR_SET_ADDRESS_FAMILY, XFR_FAMILY_IPV6), XFR_FAMILY_IPV6);
    EXPECT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), NetError::kNoData);
    ASSERT_EQ(xfrSetInteger(0, XFR_SET_ADDRESS_FAMILY, XFR_FAMILY_IPV4), XFR_FAMILY_IPV4);
    EXPECT_EQ(xfrConnect(0, "::1", "bob", "secret"), NetError::kNoData);
    EXPECT_EQ(xfrConnect(0, "[::1]", "bob", "secret"), NetError::kNoData);
    xfrClose(0);
    EXPECT_EQ(xfrDebug(0, 0, 0, 9902), controlSockets);
}

TEST_F(SystemCallFaults, LocalHostNameFailureOnlyEmptiesItsLogLine) {
    ScriptedServer server(greetAndLogin());
    openLog();
    ScopedSystemCall hostName(&SystemCalls::localHostName, [](char* buffer, int32_t size) -> int32_t {
        if (size > 0) std::memcpy(buffer, "junk", size < 5 ? size : 5);
        return NetError::kNetworkDown;
    });
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    EXPECT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << server.report();
    EXPECT_NE(log().find("LocalHost: ''\r\n"), std::string::npos) << log();
    hangUp();
}

// ---- memory and the network at attach -----------------------------------------------------

int allocationsBeforeFailure = 0;
int blocksHeld = 0;

xfr::platform::MemoryHandle allocFailingInTurn(size_t bytes) {
    if (allocationsBeforeFailure-- == 0) return 0;
    const xfr::platform::MemoryHandle handle = defaultSystemCalls().memoryAlloc(bytes);
    if (handle != 0) ++blocksHeld;
    return handle;
}

void countedFree(xfr::platform::MemoryHandle handle) {
    if (handle != 0) --blocksHeld;
    defaultSystemCalls().memoryFree(handle);
}

TEST(AttachFaults, MemoryThatRunsOutFailsTheAttachAndFreesEveryBlock) {
    RestoreSystemCalls systemCallsGuard;
    ScopedSystemCall alloc(&SystemCalls::memoryAlloc, allocFailingInTurn);
    ScopedSystemCall release(&SystemCalls::memoryFree, countedFree);
    // How many blocks an attach of three channels takes.
    allocationsBeforeFailure = -1;
    blocksHeld = 0;
    ASSERT_EQ(xfrAttach(3, 0), 1);
    const int blocks = blocksHeld;
    ASSERT_GT(blocks, 3);
    xfrRelease();
    ASSERT_EQ(blocksHeld, 0);

    for (int failing = 0; failing < blocks; ++failing) {
        allocationsBeforeFailure = failing;
        EXPECT_EQ(xfrAttach(3, 0), XFR_NO_MEMORY) << "allocation " << failing + 1 << " failed";
        EXPECT_EQ(blocksHeld, 0) << "allocation " << failing + 1 << " failed";
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_SOCKET_STATUS), XFR_NOT_ATTACHED);
    }
    allocationsBeforeFailure = -1;
    EXPECT_EQ(xfrAttach(3, 0), 1) << "a failed attach left something behind";
    xfrRelease();
    EXPECT_EQ(blocksHeld, 0);
}

TEST(AttachFaults, NetworkThatDoesNotStartFailsTheAttach) {
    {
        ScopedSystemCall startup(&SystemCalls::netStartup, [](char* description, size_t size) -> int32_t {
            if (description != nullptr && size > 0) description[0] = '\0';
            return 10091;  // the network is not ready
        });
        EXPECT_EQ(xfrAttach(2, 0), NetError::kSystemNotReady);
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_SOCKET_STATUS), XFR_NOT_ATTACHED);
    }
    EXPECT_EQ(xfrAttach(2, 0), 1);
    xfrRelease();
}

}  // namespace
