// Downloads and uploads against the scripted server: the bytes in both
// modes, restart and append with their one-shot settings, the counters, the
// final 226/250 check, stalls and losses of either connection, local file
// failures, the driver run by the application, and the log of a download.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/channel.h"
#include "core/settings.h"
#include "ftp/states.h"
#include "ftp/transfer.h"
#include "net/sockets.h"
#include "platform/platform.h"
#include "support/library_test_support.h"
#include "support/scripted_server.h"
#include "support/system_calls.h"
#include "support/test_sockets.h"

using xfr::State;
using namespace xfrtest;
using namespace xfr::test;

namespace {

// The data part of a download as the server plays it: the 150 reply, the bytes, then the close
// that marks the end of the file. The final reply is left out so that each caller decides what
// follows. With empty data the script still answers 150 and closes the data connection.
std::vector<Step> serve(const std::string& data) {
    return {Send("150 Opening data connection\r\n"), DataSend(Pieces(data, 1000)), DataClose()};
}

// Joins the steps in protocol order: data connection, command, data, final reply. `final` is sent
// as it stands, so it may hold several replies or one that is no 226; the FinalReply cases depend
// on that.
std::vector<Step> download(bool passive, const std::string& command, const std::string& data,
                           const std::string& final = "226 Transfer complete\r\n") {
    return joinSteps({dataSetup(passive), {Expect(command)}, serve(data), {Send(final)}});
}

// DataReceive stands between the 150 and the 226, so the script reports success only after its
// step for taking the file's bytes. The bytes are then compared through the server's
// dataReceived().
std::vector<Step> upload(bool passive, const std::string& command) {
    return joinSteps({dataSetup(passive),
                 {Expect(command), Send("150 Ok to send data\r\n"), DataReceive(),
                  Send("226 Transfer complete\r\n")}});
}

// Each test scripts a server, calls login(), and runs a transfer on channel 0 in a directory of
// its own. Tests that loop over several servers call hangUp() at the end of a round, so that the
// next login() starts without the old control connection.
class Transfer : public ::testing::Test {
protected:
    // The body runs after the members are built, so settingsGuard is already in place when the
    // waits are changed.
    Transfer() { useShortWaits(1500); }
    // This stands in SetUp because a fatal assertion returns from its function, which a
    // constructor does not allow. With the local directory set, a bare name such as "down.bin" in
    // a transfer means the file that dir.file("down.bin") names in the checks.
    void SetUp() override { ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0); }

    // Members are destroyed in reverse order, so the guard, declared first, goes last, after the
    // library and the directory. Moving it below them would end its life while they are still in
    // use.
    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;
    // Must stay below dir, since its initializer calls dir.file() and members are built in the
    // order of their declaration.
    std::string logPath = dir.file("transfer.log");

    xfr::ChannelRecord& record() { return library.record(0); }
    // A failed ASSERT here leaves only this helper, and the test goes on without a log. Most tests
    // call it after login(), so their log begins with the transfer.
    void openLog() { ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0); }
    // Gives a placeholder when the channel has no open log, so the helper can be put into any
    // failure message without first checking for a file.
    std::string log() { return record().logFile != 0 ? readFile(logPath) : std::string("(no log)"); }
    // Drops the first 13 characters of a line that carries a stamp and keeps other lines whole.
    // The log tests compare the start of each line, which would not work with a changing stamp in
    // front.
    std::vector<std::string> logTexts() {
        std::vector<std::string> texts;
        for (const std::string& line : readLogLines(logPath)) {
            texts.push_back(hasStamp(line) ? line.substr(13) : line);
        }
        return texts;
    }
    // The port has to be set before xfrConnect, which takes only the address. A failed connect
    // ends this helper but not the calling test, and the data mode is then left unset;
    // server.report() in the message shows how far the script came.
    void login(const ScriptedServer& server, bool passive) {
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << server.report();
        xfrSetInteger(0, XFR_SET_PASSIVE, passive ? 1 : 0);
    }
    // Runs an operation begun with AUTO_CALL off. A positive result means more steps, zero success
    // and a negative value an error. Starting from 1 ensures a first call, and if the 10 seconds
    // run out the last positive value comes back, which matches none of the expected results.
    int32_t drive() {
        const Deadline deadline = deadlineIn(10000);
        int32_t result = 1;
        while (result > 0 && msLeft(deadline) > 0) result = xfrDriver(0);
        return result;
    }
    // Drops the control connection at once, before the next scripted server.
    void hangUp() { xfr::closeChannelSocket(record(), 0, xfr::SocketKind::Control); }
    // What a finished, failed or aborted transfer must leave behind: no local file, no data socket
    // and no listener. The control connection is not checked, because it normally outlives the
    // transfer.
    void expectClosed() {
        EXPECT_EQ(record().transfer.fileHandle, 0);
        EXPECT_EQ(record().data.socket, 0u);
        EXPECT_EQ(record().dataSetup.listenSocket, 0u);
    }
};

// ---- the bytes, in both modes --------------------------------------------------

struct SizeCase {
    bool passive;
    size_t size;
};

// GoogleTest finds this overload by the type of its argument and uses it to print the parameter of
// a failed case in place of raw bytes.
void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << (c.passive ? "passive, " : "active, ") << c.size << " bytes";
}

// Builds names such as Passive_4096. They must be unique within the suite and free of spaces and
// punctuation; mode and size together make them unique.
std::string sizeCaseName(const ::testing::TestParamInfo<SizeCase>& info) {
    return std::string(info.param.passive ? "Passive" : "Active") + "_" + std::to_string(info.param.size);
}

// Transfer already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class TransferSizes : public Transfer, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(TransferSizes, DownloadThenUploadByteExact) {
    const auto [passive, size] = GetParam();
    // The last argument differs between the two files, 4097 and 4098 for a size of 4096, so that
    // an upload which sent the downloaded bytes would not pass.
    const std::string down = randomBytes(size, static_cast<uint32_t>(size) + 1);
    const std::string up = randomBytes(size, static_cast<uint32_t>(size) + 2);
    writeFile(dir.file("up.bin"), up);
    ScriptedServer server(joinSteps({greetAndLogin(), download(passive, "RETR down.bin", down),
                                upload(passive, "STOR up.bin")}));
    login(server, passive);
    // The totals cover more than one transfer, so they are read before the download and the checks
    // compare the growth. The two xfrDebug values are taken here as well and must be the same
    // after both transfers, which shows that each socket opened on the way was given back.
    const int32_t received = xfrGetInteger(0, XFR_GET_TOTAL_BYTES_RCVD);
    const int32_t sent = xfrGetInteger(0, XFR_GET_TOTAL_BYTES_SENT);
    const int32_t dataSockets = xfrDebug(0, 0, 0, 9903);
    const int32_t listeners = xfrDebug(0, 0, 0, 9901);

    ASSERT_EQ(xfrGetFile(0, "down.bin"), 0) << server.report();
    EXPECT_EQ(readFile(dir.file("down.bin")), down) << "download of " << size << " bytes";
    // The file counter holds this transfer alone and must equal the size, while the total must
    // have grown by the size. For an empty file the first is 0 and the second stays as it was.
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_RCVD), static_cast<int32_t>(size));
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_TOTAL_BYTES_RCVD), received + static_cast<int32_t>(size));
    expectClosed();

    ASSERT_EQ(xfrPutFile(0, "up.bin"), 0) << server.report();
    // The server runs its script beside the client, so its record is read only after the script
    // has ended. One entry is expected even for a size of 0: the data connection was made and
    // closed with nothing in it.
    ASSERT_TRUE(server.waitFinished(2000)) << server.report();
    ASSERT_EQ(server.dataReceived().size(), 1u);
    EXPECT_EQ(server.dataReceived()[0], up) << "upload of " << size << " bytes";
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_SENT), static_cast<int32_t>(size));
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_TOTAL_BYTES_SENT), sent + static_cast<int32_t>(size));
    expectClosed();
    EXPECT_EQ(xfrDebug(0, 0, 0, 9903), dataSockets);
    EXPECT_EQ(xfrDebug(0, 0, 0, 9901), listeners);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TransferSizes,
                         ::testing::ValuesIn([] {
                             // Two modes times six sizes give twelve cases. 0 covers a file with
                             // no data at all, 4095 to 4097 lie on both sides of a 4096-byte
                             // boundary, and 50000 needs many of the server's pieces.
                             std::vector<SizeCase> cases;
                             for (bool passive : {false, true}) {
                                 for (size_t size : {0, 1, 4095, 4096, 4097, 50000}) {
                                     cases.push_back({passive, size});
                                 }
                             }
                             return cases;
                         }()),
                         sizeCaseName);

// The lengths handed to the system's send on any socket but the control
// connection's: the upload's blocks as they were sent.
xfr::platform::SocketHandle controlSocketSeen = 0;
// Filled by recordDataSends and cleared by the test before each upload. It lives at namespace
// scope, like controlSocketSeen, because the replacement call is a plain function with no object
// to keep state in.
std::vector<int32_t> dataSendLengths;

// Notes the length asked for, before the real call, so a send that takes less or nothing still
// adds an entry. controlSocketSeen must hold the current control socket beforehand, or the
// commands would be counted as data blocks.
int32_t recordDataSends(xfr::platform::SocketHandle socket, const void* data, int32_t length) {
    if (socket != controlSocketSeen) dataSendLengths.push_back(length);
    return xfr::platform::defaultSystemCalls().socketSend(socket, data, length);
}

// With AUTO_CALL off, runs the operation to its end and gives the most bytes
// that one xfrDriver call added to the counter.
uint32_t mostBytesInOneStep(xfr::ChannelRecord& record, const uint32_t xfr::TransferFields::*counter,
                            int32_t& result) {
    const Deadline deadline = deadlineIn(10000);
    // The largest growth is kept, not the sum, as the callers compare it with what a single step
    // may move.
    uint32_t most = 0;
    result = 1;
    while (result > 0 && msLeft(deadline) > 0) {
        // Reading the counter right before the call isolates one step. The subtraction is
        // unsigned: were the counter set back during a step, say from 3000 to 0, the difference
        // would wrap to 4294964296 and break the callers' upper bounds instead of passing
        // unnoticed.
        const uint32_t before = record.transfer.*counter;
        result = xfrDriver(0);
        most = std::max(most, record.transfer.*counter - before);
    }
    // The caller must also look at result: when the deadline runs out it is still positive, and
    // the maximum then covers only part of the operation.
    return most;
}

// With a data block delay, or in classic timing, each block is one send of
// the block size, and a step sends blocks while the socket takes them (one
// with a delay, as the delay stands between any two blocks). Otherwise the
// blocks are gathered into sends as large as the socket takes.
// A pipelined upload's data goes before the server has answered STOR: a
// refusal that comes instead of 150 is still the upload's result, never a
// success, and the next command takes only its own reply.
TEST_F(Transfer, PipelinedUploadRefusedByTheServerFails) {
    writeFile(dir.file("up.bin"), randomBytes(100000, 9));
    // The script has no step that reads the data: after STOR it refuses with 550 and resets the
    // data connection. The PWD pair then shows whether the control connection is still in step.
    ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(true),
                                     {Expect("STOR up.bin"), Send("550 Permission denied\r\n"), DataReset(),
                                      Expect("PWD"), Send("257 \"/home\"\r\n")}}));
    openLog();
    login(server, true);
    xfrSetInteger(0, XFR_SET_PIPELINE, 1);
    const int32_t result = xfrPutFile(0, "up.bin");
    // The refusal and the reset come close together, so either may be the first thing the client
    // meets. The test therefore takes the server error or a result below -1000, and rejects 0 and
    // other codes.
    EXPECT_TRUE(result == XFR_SERVER_ERROR || result < -1000) << result << "\n" << log();
    char dirName[64] = {};
    // Passing one byte less than the array keeps the last zero of the initializer, so dirName
    // stays terminated. If the 550 had been left unread, it would be taken as the reply to PWD and
    // the name would not be /home.
    EXPECT_GT(xfrGetServerDir(0, dirName, sizeof dirName - 1), 0) << log();
    EXPECT_STREQ(dirName, "/home");
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    expectClosed();
}

TEST_F(Transfer, UploadBlocksFollowTheBlockSize) {
    struct Case {
        int32_t blockSize;
        int32_t delayMs;
        size_t size;
        bool classic;
    };
    // Each row picks one way of sending: small and large blocks without a delay, blocks kept apart
    // by a delay, and classic timing. The sizes are no multiple of their block size, so each row
    // also has a short last block.
    for (const Case& c : {Case{128, 0, 40000, false}, Case{16384, 0, 40000, false}, Case{1000, 1, 4500, false},
                          Case{16384, 1, 40000, false}, Case{128, 0, 40000, true}, Case{16384, 0, 40000, true}}) {
        const std::string label = "block " + std::to_string(c.blockSize) + ", delay " + std::to_string(c.delayMs) +
                                  (c.classic ? ", classic timing" : "");
        // Set in every round, also to 0, so that a classic case does not carry over into a later
        // one.
        xfr::settings.classicTiming.set(c.classic ? 1 : 0);
        const std::string data = randomBytes(c.size, 7);
        writeFile(dir.file("up.bin"), data);
        ScriptedServer server(joinSteps({greetAndLogin(), upload(true, "STOR copy.bin")}));
        login(server, true);
        // The setter gives back the value in force; an equal value shows that the block size was
        // taken unchanged, on which the expected lengths below are built.
        EXPECT_EQ(xfrSetInteger(0, XFR_SET_BLOCK_SIZE, c.blockSize), c.blockSize);
        xfrSetInteger(0, XFR_SET_DATA_BLOCK_DELAY, c.delayMs);
        // With AUTO_CALL off xfrPutFile only begins the upload, and the test can then measure each
        // step. It is switched off after login(), which needs the connect to be complete on
        // return.
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
        controlSocketSeen = record().control.socket;
        dataSendLengths.clear();
        int32_t result = 0;
        uint32_t most = 0;
        {
            // The replacement is confined to this block, so only the upload is recorded. The call
            // that begins it is inside too, as no send of the transfer should be missed.
            ScopedSystemCall send(&xfr::platform::SystemCalls::socketSend, recordDataSends);
            ASSERT_EQ(xfrPutFile(0, "up.bin:copy.bin"), 0) << label;
            most = mostBytesInOneStep(record(), &xfr::TransferFields::txBytes, result);
        }
        EXPECT_EQ(result, 0) << label << "\n" << server.report();
        ASSERT_TRUE(server.waitFinished(2000)) << server.report();
        EXPECT_EQ(server.dataReceived().at(0), data) << label;
        // The lengths expected if each block goes out alone. 40000 bytes in blocks of 128 give 312
        // full blocks and one of 64; in blocks of 16384, two full ones and one of 7232; 4500 in
        // blocks of 1000, four and one of 500.
        std::vector<int32_t> blocks(c.size / static_cast<size_t>(c.blockSize), c.blockSize);
        if (c.size % static_cast<size_t>(c.blockSize) != 0) {
            blocks.push_back(static_cast<int32_t>(c.size % static_cast<size_t>(c.blockSize)));
        }
        if (c.delayMs > 0 || c.classic) {
            EXPECT_EQ(dataSendLengths, blocks) << label;
        } else {
            // 40000 bytes fit the socket's buffers: one send.
            EXPECT_EQ(dataSendLengths, std::vector<int32_t>{40000}) << label;
        }
        // With a delay the largest step must equal one block exactly: less would mean split
        // blocks, more would mean two blocks without the delay between them. Without a delay only
        // the 128-byte cases have a lower bound, and the step budget caps all of them.
        if (c.delayMs > 0) {
            EXPECT_EQ(most, static_cast<uint32_t>(c.blockSize)) << label;
        } else if (c.blockSize == 128) {
            // 40000 bytes fit the socket's buffers at once.
            EXPECT_GT(most, 128u) << label;
        }
        EXPECT_LE(most, xfr::kStepDataBudget) << label;
        // The channel lives on into the next round, whose xfrConnect has to run to its end inside
        // login() as it did in the first.
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
        xfrSetInteger(0, XFR_SET_DATA_BLOCK_DELAY, 0);
        hangUp();
    }
}

// The seeks of the local file, counted; with seekFails every seek fails, as
// on a pipe.
int localSeeks = 0;
// Set anew for each case along with localSeeks, because both outlive the test that uses them.
bool seekFails = false;

// Counts the attempt before deciding its outcome, so failing seeks count as well. A failing one
// returns -1 without touching the file position, and reading simply continues from the start of
// the file.
int64_t countedSeek(xfr::platform::FileHandle file, int64_t offset, int origin) {
    ++localSeeks;
    return seekFails ? -1 : xfr::platform::defaultSystemCalls().fileSeek(file, offset, origin);
}

// Whether the local file can seek is found once per transfer, not once per
// step: an upload of many steps seeks no more than one of a single step.
// A download whose server announced its size ("(n bytes)") is whole only
// with that many bytes at least: an orderly close before them was a cut on
// the way, which the server's 226 cannot tell. More bytes (a file that
// grew, the line ends of ASCII mode) are no failure.
TEST_F(Transfer, DownloadShortOfItsAnnouncedSizeIsNotComplete) {
    const std::string data = randomBytes(5000, 31);
    struct Case {
        const char* what;
        const char* type;
        std::string announce;
        size_t sent;
        int32_t result;
    };
    // The announced number is only a lower limit. 5000 bytes against 6000 fail, while 5000 against
    // 5000 or 4000 succeed, and without a number there is nothing to compare. The server sends 226
    // in every case, so only the count can make the difference.
    const std::vector<Case> cases = {
        {"cut short", "I", " (6000 bytes)", 5000, XFR_NOT_COMPLETED},
        {"nothing came", "I", " (6000 bytes)", 0, XFR_NOT_COMPLETED},
        {"whole", "I", " (5000 bytes)", 5000, 0},
        {"grown meanwhile", "I", " (4000 bytes)", 5000, 0},
        {"no size announced", "I", "", 5000, 0},
        {"ASCII mode, line ends added", "A", " (4000 bytes)", 5000, 0},
        {"ASCII mode, cut short", "A", " (6000 bytes)", 5000, XFR_NOT_COMPLETED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every round begins with a file in place, so the case without data can show that an
        // existing file is not emptied before the first bytes arrive.
        writeFile(dir.file("a.bin"), "old contents");
        const std::string sent = data.substr(0, c.sent);
        ScriptedServer server(joinSteps(
            {greetAndLogin(),
             {Expect(std::string("TYPE ") + c.type), Send("200 Type set\r\n")},
             dataSetup(true),
             {Expect("RETR a.bin"), Send("150 Opening BINARY mode data connection for a.bin" + c.announce + ".\r\n"),
              DataSend(Pieces(sent, 1000)), DataClose(), Send("226 Transfer complete\r\n")}}));
        login(server, true);
        ASSERT_EQ(xfrSetMode(0, c.type[0] == 'I' ? 'B' : 'A'), 0);
        EXPECT_EQ(xfrGetFile(0, "a.bin"), c.result) << server.report();
        // After a cut the content is not compared, as the result alone marks the file as
        // incomplete. In ASCII mode the file must still hold the bytes just as the server sent
        // them.
        if (c.result == 0) {
            EXPECT_EQ(readFile(dir.file("a.bin")), sent);
        }
        if (c.sent == 0) {
            EXPECT_EQ(readFile(dir.file("a.bin")), "old contents");
        }
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
        hangUp();
    }
}

TEST_F(Transfer, UploadSeeksTheLocalFileOncePerTransfer) {
    struct Case {
        const char* label;
        int32_t delayMs;
        bool cannotSeek;
        size_t size;
    };
    // Three ways to need many steps: more data than a step may move, one 1000-byte block per step
    // because of the delay, and a file whose seeks fail. The last must still upload all 20000
    // bytes, as a plain upload starts at the beginning and needs no position.
    const Case cases[] = {
        {"a file larger than a step's budget", 0, false, 3 * xfr::kStepDataBudget},
        {"a data block delay", 1, false, 20000},
        {"a file that cannot seek", 0, true, 20000},
    };
    for (const Case& c : cases) {
        const std::string data = randomBytes(c.size, 21);
        writeFile(dir.file("up.bin"), data);
        ScriptedServer server(joinSteps({greetAndLogin(), upload(true, "STOR up.bin")}));
        login(server, true);
        xfrSetInteger(0, XFR_SET_BLOCK_SIZE, 1000);
        xfrSetInteger(0, XFR_SET_DATA_BLOCK_DELAY, c.delayMs);
        localSeeks = 0;
        seekFails = c.cannotSeek;
        // The step counter runs on across transfers, so only its growth counts. More than ten
        // steps make the seek limit meaningful: with one seek per step, localSeeks would come out
        // far above 2.
        const uint32_t stepsBefore = record().step.stepCount;
        {
            ScopedSystemCall seek(&xfr::platform::SystemCalls::fileSeek, countedSeek);
            EXPECT_EQ(xfrPutFile(0, "up.bin"), 0) << c.label;
        }
        ASSERT_TRUE(server.waitFinished(2000)) << server.report();
        EXPECT_EQ(server.dataReceived().at(0), data) << c.label;
        EXPECT_GT(record().step.stepCount - stepsBefore, 10u) << c.label << ": the upload takes many steps";
        EXPECT_LE(localSeeks, 2) << c.label;
        xfrSetInteger(0, XFR_SET_DATA_BLOCK_DELAY, 0);
        hangUp();
    }
}

// A step moves what the socket has, up to the step's budget; with a data
// block delay one receive of at most 4095 bytes, so the delay keeps the rate
// it gave before.
TEST_F(Transfer, DownloadStepsMoveWhatTheSocketHas) {
    const std::string data = randomBytes(600000, 9);
    // Without a delay the full 600000 bytes are sent, enough to fill a step. With a delay 30000
    // do: at 4095 bytes a step they already need at least eight receiving steps, and more would
    // only lengthen the test.
    for (int32_t delayMs : {0, 1}) {
        const std::string sent = delayMs == 0 ? data : data.substr(0, 30000);
        // The data is handed over as one piece, unlike in serve(), so that a good deal of it can
        // be waiting in the socket when a step begins.
        ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(true),
                                    {Expect("RETR a.bin"), Send("150 go\r\n"), DataSend({sent}), DataClose(),
                                     Send("226 done\r\n")}}));
        login(server, true);
        xfrSetInteger(0, XFR_SET_DATA_BLOCK_DELAY, delayMs);
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
        // The 0 here means that the download has begun, since AUTO_CALL is off. Its real outcome
        // is the value that mostBytesInOneStep leaves in result.
        ASSERT_EQ(xfrGetFile(0, "a.bin"), 0);
        int32_t result = 0;
        const uint32_t most = mostBytesInOneStep(record(), &xfr::TransferFields::rxBytes, result);
        EXPECT_EQ(result, 0) << "delay " << delayMs << "\n" << server.report();
        EXPECT_EQ(readFile(dir.file("a.bin")), sent) << "delay " << delayMs;
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_RCVD), static_cast<int32_t>(sent.size()));
        if (delayMs > 0) {
            EXPECT_LE(most, 4095u);
        } else {
            EXPECT_GT(most, xfr::kTransferBufferSize) << "more than one receive in a step";
            EXPECT_LE(most, xfr::kStepDataBudget);
        }
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
        xfrSetInteger(0, XFR_SET_DATA_BLOCK_DELAY, 0);
        hangUp();
    }
}

// ---- names -----------------------------------------------------------------------

TEST_F(Transfer, NamesAreSplitAtTheFirstSeparator) {
    struct Case {
        uint8_t separator;
        const char* names;
        const char* first;
        const char* second;
    };
    // Only the first separator splits, so "a:b:c" gives "a" and "b:c", and either side may be
    // empty. A line break ends the name it stands in, but the separator is still found behind it:
    // "a\r\nb:c" gives "a" and "c". That keeps line ends out of the command built from the name.
    const Case cases[] = {
        {':', "a.txt", "a.txt", ""},
        {':', "remote.txt:local.txt", "remote.txt", "local.txt"},
        {':', "a:b:c", "a", "b:c"},
        {':', ":b", "", "b"},
        {':', "a:", "a", ""},
        {'|', "x:y|z", "x:y", "z"},
        {':', "a\r\nb:c", "a", "c"},
        {0, "a:b", "a:b", ""},  // a separator of 0 never matches
        {0, "", "", ""},
    };
    for (const Case& c : cases) {
        xfrSetInteger(0, XFR_SET_NAME_SEPARATOR, c.separator);
        xfr::splitNames(record(), c.names);
        EXPECT_STREQ(record().fileName, c.first) << "'" << c.names << "' with '" << c.separator << "'";
        EXPECT_STREQ(record().fileName2, c.second) << "'" << c.names << "' with '" << c.separator << "'";
    }
    // A null pointer is accepted and counts as an empty string: both names come out empty.
    xfr::splitNames(record(), nullptr);
    EXPECT_STREQ(record().fileName, "");
    EXPECT_STREQ(record().fileName2, "");
    // Each name keeps at most 255 characters.
    xfrSetInteger(0, XFR_SET_NAME_SEPARATOR, ':');
    // Each name has 300 characters and is cut on its own. The second one is still found, so the
    // split goes by the separator in the full text and not by what fits into the first field.
    const std::string longName(300, 'n');
    xfr::splitNames(record(), (longName + ":" + longName).c_str());
    EXPECT_EQ(std::strlen(record().fileName), 255u);
    EXPECT_EQ(std::strlen(record().fileName2), 255u);
}

TEST_F(Transfer, FirstNameIsTheSourceSecondTheDestination) {
    writeFile(dir.file("local-up.txt"), "up");
    // The order of the names follows the direction of the data: for a download the remote name
    // comes first, for an upload the local one. The commands in the script prove the remote side,
    // the files in the directory the local one.
    ScriptedServer server(joinSteps({greetAndLogin(), download(true, "RETR remote.txt", "down"),
                                upload(true, "STOR remote-up.txt")}));
    login(server, true);
    ASSERT_EQ(xfrGetFile(0, "remote.txt:local.txt"), 0) << server.report();
    EXPECT_EQ(readFile(dir.file("local.txt")), "down");
    // No file may appear under the remote name; the second name replaces it locally and is not an
    // extra copy.
    EXPECT_FALSE(std::ifstream(dir.file("remote.txt")).good());
    ASSERT_EQ(xfrPutFile(0, "local-up.txt:remote-up.txt"), 0) << server.report();
    ASSERT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_EQ(server.dataReceived().at(0), "up");
}

// ---- restart and append ------------------------------------------------------------

TEST_F(Transfer, RestartedDownloadWritesAtTheLocalOffset) {
    struct Case {
        uint32_t fileOffset;
        const char* expected;
    };
    // REST tells the server where to start reading, and the local offset says where the bytes are
    // written; neither is derived from the other. "ABC" at offset 5 turns 0123456789 into
    // 01234ABC89, at offset 0 into ABC3456789. The old tail stays, so a restarted download does
    // not truncate the file.
    for (const Case& c : {Case{5, "01234ABC89"}, Case{0, "ABC3456789"}}) {
        writeFile(dir.file("a.txt"), "0123456789");
        ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(true),
                                    {Expect("REST 5"), Send("350 Restarting at 5\r\n"), Expect("RETR a.txt")},
                                    serve("ABC"), {Send("226 done\r\n")},
                                    // The next download is a plain one again.
                                    download(true, "RETR a.txt", "new")}));
        login(server, true);
        xfrSetInteger(0, XFR_SET_RESTART_APPEND, 1);
        xfrSetInteger(0, XFR_SET_RESTART_OFFSET, 5);
        xfrSetInteger(0, XFR_SET_LOCAL_FILE_OFFSET, static_cast<int32_t>(c.fileOffset));
        ASSERT_EQ(xfrGetFile(0, "a.txt"), 0) << server.report();
        EXPECT_EQ(readFile(dir.file("a.txt")), c.expected) << "file offset " << c.fileOffset;
        // The sum checks both flags at once. Together with the two offsets this shows that nothing
        // of the restart remains set for the next transfer.
        EXPECT_EQ(record().transfer.restartDownload + record().transfer.appendUpload, 0);
        EXPECT_EQ(record().transfer.restartOffset, 0u);
        EXPECT_EQ(record().transfer.fileOffset, 0u);
        // Only the bytes of this transfer count, not the 5 that were skipped.
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_RCVD), 3);

        // No setting is touched in between. The script has no REST here, and the ten-byte file
        // must shrink to "new", which shows that a plain download replaces the content.
        ASSERT_EQ(xfrGetFile(0, "a.txt"), 0) << server.report();
        EXPECT_EQ(readFile(dir.file("a.txt")), "new");
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
        hangUp();
    }
}

TEST_F(Transfer, RestartPast2GiBUsesTheUnsignedOffsets) {
    // A sparse local file: the offsets do not fit a signed 32-bit number.
    const uint32_t offset = 3000000000u;
    // The file has to exist, since a restarted download does not create it.
    writeFile(dir.file("big.bin"), "");
    ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(true),
                                {Expect("REST 3000000000"), Send("350 Restarting\r\n"), Expect("RETR big.bin")},
                                serve("tail"), {Send("226 done\r\n")}}));
    login(server, true);
    xfrSetInteger(0, XFR_SET_RESTART_APPEND, 1);
    xfrSetInteger(0, XFR_SET_RESTART_OFFSET, static_cast<int32_t>(offset));
    xfrSetInteger(0, XFR_SET_LOCAL_FILE_OFFSET, static_cast<int32_t>(offset));
    ASSERT_EQ(xfrGetFile(0, "big.bin"), 0) << server.report();
    // Opened at its end, the stream's position is the file's length: 3000000004, the offset plus
    // the four bytes of "tail". The sum is done in 64 bits. Only the end is then read back, as
    // reading the whole file would be slow.
    std::ifstream in(dir.file("big.bin"), std::ios::binary | std::ios::ate);
    ASSERT_EQ(static_cast<uint64_t>(in.tellg()), uint64_t{offset} + 4);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string tail(4, '\0');
    in.read(&tail[0], 4);
    EXPECT_EQ(tail, "tail");
}

TEST_F(Transfer, RetrWaitsForALateRestReply) {
    // The REST reply comes late: RETR goes out only then, so that its own
    // reply is not REST's and the final check meets the 226 at once.
    writeFile(dir.file("a.txt"), "0123456789");
    ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(true),
                                {Expect("REST 2"), Delay(400), Send("350 Restarting\r\n"), Expect("RETR a.txt")},
                                serve("xy"), {Send("226 done\r\n")}}));
    login(server, true);
    openLog();
    xfrSetInteger(0, XFR_SET_RESTART_APPEND, 1);
    xfrSetInteger(0, XFR_SET_RESTART_OFFSET, 2);
    xfrSetInteger(0, XFR_SET_LOCAL_FILE_OFFSET, 2);
    ASSERT_EQ(xfrGetFile(0, "a.txt"), 0) << log();
    EXPECT_EQ(readFile(dir.file("a.txt")), "01xy456789");
    EXPECT_EQ(log().find("226/250 not seen"), std::string::npos) << log();
}

TEST_F(Transfer, RestartedDownloadNeedsTheLocalFile) {
    // After the 150 the script offers neither data nor a final reply, so the expected error can
    // come only from opening the local file. The REST and RETR steps show that this happens after
    // both commands have been sent.
    ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(true),
                                {Expect("REST 5"), Send("350 Restarting\r\n"), Expect("RETR gone.txt"),
                                 Send("150 go\r\n"), Silence()}}));
    login(server, true);
    openLog();
    xfrSetInteger(0, XFR_SET_RESTART_APPEND, 1);
    xfrSetInteger(0, XFR_SET_RESTART_OFFSET, 5);
    EXPECT_EQ(xfrGetFile(0, "gone.txt"), XFR_CANNOT_OPEN) << log();
    EXPECT_FALSE(std::ifstream(dir.file("gone.txt")).good()) << "no local file is created";
    EXPECT_NE(log().find("Cannot open '" + dir.file("gone.txt") + "'\r\n"), std::string::npos) << log();
    EXPECT_EQ(record().transfer.restartDownload + record().transfer.appendUpload, 0);  // cleared before the open
}

// The one-shot settings belong to the transfer they were set for, also when
// it fails before it could use them: the next upload is a plain STOR.
TEST_F(Transfer, FailedRestartedDownloadLeavesNoOneShotSettings) {
    struct Case {
        const char* failure;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // Before REST went out, and after it (the restart flag not yet used).
        {"PASV refused", {Expect("PASV"), Send("500 No passive mode\r\n")}},
        {"RETR refused",
         {Expect("PASV"), PassiveReply(), Expect("REST 5"), Send("350 Restarting at 5\r\n"),
          Expect("RETR a.txt"), Send("550 No such file\r\n")}},
    };
    writeFile(dir.file("up.txt"), "0123456789");
    // Time for the REST reply to arrive before the step that takes it if it
    // is there, so that RETR's own reply is the refusal.
    xfr::settings.responseDelay.set(50);
    for (const Case& c : cases) {
        // The upload follows on the same control connection, so a failed download must also leave
        // that connection in step with the server.
        ScriptedServer server(joinSteps({greetAndLogin(), c.steps, upload(true, "STOR up.txt")}));
        login(server, true);
        xfrSetInteger(0, XFR_SET_RESTART_APPEND, 1);
        xfrSetInteger(0, XFR_SET_RESTART_OFFSET, 5);
        // An offset that survived the failure would show in the upload: starting at 5 it would
        // send "56789" instead of all ten digits. A surviving append flag would bring APPE where
        // the script expects STOR.
        xfrSetInteger(0, XFR_SET_LOCAL_FILE_OFFSET, 5);
        EXPECT_EQ(xfrGetFile(0, "a.txt"), XFR_SERVER_ERROR) << c.failure << "\n" << server.report();
        EXPECT_EQ(record().transfer.restartDownload + record().transfer.appendUpload, 0) << c.failure;
        EXPECT_EQ(record().transfer.restartOffset, 0u) << c.failure;
        EXPECT_EQ(record().transfer.fileOffset, 0u) << c.failure;
        ASSERT_EQ(xfrPutFile(0, "up.txt"), 0) << c.failure << "\n" << server.report();
        ASSERT_TRUE(server.waitFinished(2000)) << server.report();
        // The failed download may have used a data connection of its own, so the upload is looked
        // up as the last entry and not by a fixed index.
        EXPECT_EQ(server.dataReceived().back(), "0123456789") << c.failure;
        hangUp();
    }
}

TEST_F(Transfer, AppendingUploadFromALocalOffset) {
    writeFile(dir.file("up.txt"), "0123456789");
    // The same upload runs twice: APPE while the one-shot flag is set, then STOR once it has been
    // used up.
    ScriptedServer server(joinSteps({greetAndLogin(), upload(false, "APPE log.txt"), upload(false, "STOR log.txt")}));
    login(server, false);
    xfrSetInteger(0, XFR_SET_RESTART_APPEND, 1);
    // A value that must have no effect on the upload. The script has no REST step, so sending one
    // would not match it.
    xfrSetInteger(0, XFR_SET_RESTART_OFFSET, 99);
    // The upload skips the first four of ten bytes, so "456789" goes out and six bytes are
    // counted. The second upload begins at 0 again.
    xfrSetInteger(0, XFR_SET_LOCAL_FILE_OFFSET, 4);
    ASSERT_EQ(xfrPutFile(0, "up.txt:log.txt"), 0) << server.report();
    EXPECT_EQ(record().transfer.restartDownload + record().transfer.appendUpload, 0);
    EXPECT_EQ(record().transfer.restartOffset, 0u);  // an upload never sends REST
    EXPECT_EQ(record().transfer.fileOffset, 0u);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_SENT), 6);
    ASSERT_EQ(xfrPutFile(0, "up.txt:log.txt"), 0) << server.report();
    ASSERT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_EQ(server.dataReceived(), (std::vector<std::string>{"456789", "0123456789"}));
}

// ---- the final reply -----------------------------------------------------------------

struct FinalCase {
    // One kind of ending. The replies are sent as a single text after the data, and each entry of
    // logged must occur somewhere in the log, in no particular order.
    const char* name;
    const char* replies;
    int32_t result;
    std::vector<std::string> logged;
};

void PrintTo(const FinalCase& c, std::ostream* out) { *out << c.name; }

class FinalReply : public Transfer, public ::testing::WithParamInterface<FinalCase> {};

TEST_P(FinalReply, MustBring226Or250) {
    const FinalCase& c = GetParam();
    ScriptedServer server(joinSteps({greetAndLogin(), download(true, "RETR a.txt", "abc", c.replies), {Silence()}}));
    login(server, true);
    openLog();
    EXPECT_EQ(xfrGetFile(0, "a.txt"), c.result) << log();
    // Checked for failing cases too: the data had arrived in full, and a bad final reply does not
    // remove it from the disk.
    EXPECT_EQ(readFile(dir.file("a.txt")), "abc");
    const std::string text = log();
    for (const std::string& line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // A success may leave the warning in the log, as in OneMiss, but not the error line, which
    // belongs to the second miss.
    if (c.result == 0) {
        EXPECT_EQ(text.find("[ERROR: 226/250 not seen]"), std::string::npos) << text;
    }
}

// The final check forgives one reply that is neither 226 nor 250: the first 200 gives a warning
// and another read, a second 200 ends in XFR_NOT_COMPLETED. An error code such as 451 fails with
// the server's error. In MultiLine226 both lines form one reply, so the opening "226-" is no miss.
INSTANTIATE_TEST_SUITE_P(
    Replies, FinalReply,
    ::testing::Values(
        FinalCase{"Code226", "226 Transfer complete\r\n", 0, {}},
        FinalCase{"Code250", "250 Requested file action okay\r\n", 0, {}},
        FinalCase{"MultiLine226", "226-Transfer complete\r\n226 Bye for now\r\n", 0, {}},
        FinalCase{"OneMiss", "200 Something else\r\n226 Transfer complete\r\n", 0,
                  {"[WARNING: 226/250 not seen]\r\n"}},
        FinalCase{"TwoMisses", "200 Something\r\n200 Something else\r\n", XFR_NOT_COMPLETED,
                  {"[WARNING: 226/250 not seen]\r\n", "[ERROR: 226/250 not seen]\r\n", "ServerCode=200\r\n",
                   "[200 Something else\r\n]\n", "LIST/GET/PUT not completed."}},
        FinalCase{"ErrorReply", "451 Local error\r\n", XFR_SERVER_ERROR, {"FTP server returned error. 451"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- stalls and lost connections --------------------------------------------------------

TEST_F(Transfer, StalledDataConnectionEndsWithTheDataWait) {
    for (bool passive : {true, false}) {
        ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(passive),
                                    {Expect("RETR a.txt"), Send("150 go\r\n"), DataSend({"abc"}), DataStall(3000)}}));
        login(server, passive);
        openLog();
        // The data wait is set well below the other waits so that the two can be told apart by
        // time: about 300 ms after the last byte against the 1500 given to useShortWaits(). The
        // server's stall of 3000 ms outlasts the limit, so it cannot be what ends the transfer.
        xfr::settings.dataWait.set(300);
        const Deadline limit = deadlineIn(2500);
        EXPECT_EQ(xfrGetFile(0, "a.txt"), XFR_TIMED_OUT) << log();
        EXPECT_GT(msLeft(limit), 0) << "the data wait, not the response wait, ended the download";
        // A timeout keeps what came before it: the three bytes are counted and stay in the local
        // file.
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_RCVD), 3);
        EXPECT_EQ(readFile(dir.file("a.txt")), "abc");
        EXPECT_NE(log().find("TimeStop exceeded"), std::string::npos) << log();
        EXPECT_EQ(record().transfer.fileHandle, 0);
        EXPECT_EQ(record().dataSetup.listenSocket, 0u);
        hangUp();
    }
}

// Servers reset a data connection they close with bytes unread and still
// report success: the file lacks its end, so the download fails, in either
// mode and whoever drives the steps.
TEST_F(Transfer, ResetDataConnectionFailsTheDownload) {
    const std::string data = randomBytes(300000, 11);
    for (bool passive : {true, false}) {
        for (int32_t autoCall : {1, 0}) {
            const std::string label = std::string(passive ? "passive" : "active") + ", AUTO_CALL " +
                                      std::to_string(autoCall);
            // The pause leaves the client time to take data before the reset, which can discard
            // bytes still waiting in the socket. The 226 is sent all the same, and must not turn
            // the broken download into a success.
            ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(passive),
                                        {Expect("RETR a.bin"), Send("150 go\r\n"), DataSend({data}),
                                         Delay(100), DataReset(), Send("226 Transfer complete\r\n"),
                                         Silence()}}));
            login(server, passive);
            xfrSetInteger(0, XFR_SET_AUTO_CALL, autoCall);
            int32_t result = xfrGetFile(0, "a.bin");
            // With AUTO_CALL off the call only reports that the download has begun, and the
            // failure appears while it is driven.
            if (autoCall == 0) {
                EXPECT_EQ(result, 0) << label;
                result = drive();
            }
            // The skip depends on the outcome as well as on the platform: a result other than 0 on
            // Win32 still has to be XFR_CONNECTION_RESET.
            if (result == 0 && std::string(xfr::platform::kPlatformName) == "Win32") {
                GTEST_SKIP() << "Wine passes a reset on as an orderly close: nothing tells it from the end of the data";
            }
            EXPECT_EQ(result, XFR_CONNECTION_RESET) << label << "\n" << server.report();
            expectClosed();
            // Whatever arrived before the reset is in the file and counted.
            const std::string kept = readFile(dir.file("a.bin"));
            // How much arrives is left open, but it must be an unbroken beginning of the data. If
            // the file were longer than the data, substr would return all of the data and the
            // comparison would fail.
            EXPECT_EQ(kept, data.substr(0, kept.size())) << label;
            EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_RCVD), static_cast<int32_t>(kept.size())) << label;
            xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
            hangUp();
        }
    }
}

// A server that stops reading an upload: once the socket is full the send
// state repeats without sending, and the data wait ends the upload, in either
// driving mode; no step waits for the socket.
TEST_F(Transfer, UploadToAServerThatStopsReadingEndsWithTheDataWait) {
    // More than the system's socket buffers on both sides hold.
    writeFile(dir.file("big.bin"), std::string(48u << 20, 'u'));
    // Either way the data wait has to end the upload: once with the library running the steps,
    // once with drive() calling them.
    for (int32_t autoCall : {1, 0}) {
        ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(true),
                                    {Expect("STOR big.bin"), Send("150 ok\r\n"), DataStall(4000)}}));
        login(server, true);
        xfr::settings.dataWait.set(400);
        xfrSetInteger(0, XFR_SET_BLOCK_SIZE, 16384);
        xfrSetInteger(0, XFR_SET_AUTO_CALL, autoCall);
        // 1400 ms lies above the data wait of 400 and below the 1500 given to useShortWaits(), so
        // finishing within it points to the data wait. The server's stall of 4000 ms is longer
        // than all of these.
        const Deadline limit = deadlineIn(1400);
        int32_t result = xfrPutFile(0, "big.bin");
        if (autoCall == 0) result = drive();
        EXPECT_EQ(result, XFR_TIMED_OUT) << "AUTO_CALL " << autoCall;
        EXPECT_GT(msLeft(limit), 0) << "the data wait, not the response wait, ended the upload";
        const int32_t sent = xfrGetInteger(0, XFR_GET_FILE_BYTES_SENT);
        // Some bytes must have gone into the socket buffers, but not all 50331648. That shows the
        // upload stopped on a full socket and neither failed at its start nor ran to its end.
        EXPECT_GT(sent, 0);
        EXPECT_LT(sent, 48 << 20);
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
        hangUp();
    }
}

TEST_F(Transfer, ServerClosingTheControlConnectionMidTransfer) {
    ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(true),
                                {Expect("RETR a.txt"), Send("150 go\r\n"), DataSend({"abc"}), Close()}}));
    login(server, true);
    // Shortens the case in which the client waits for a reply that cannot come any more.
    xfr::settings.responseWait.set(500);
    openLog();
    const int32_t result = xfrGetFile(0, "a.txt");
    // Found dead by the final check, or its reply read sees the close and no
    // 226 comes (-31), or the wait for the reply runs out: never success.
    EXPECT_TRUE(result == XFR_SOCKET_CLOSED || result == XFR_NOT_COMPLETED || result == XFR_TIMED_OUT)
        << result << "\n" << log();
    // Whichever of the three errors came up, the channel must be back in the idle state with
    // nothing open.
    EXPECT_EQ(record().step.nextState, stateNumber(State::Idle));
    expectClosed();
}

// ---- local file failures -------------------------------------------------------------------

TEST_F(Transfer, DownloadWriteFailureClosesTheTransfer) {
    ScriptedServer server(joinSteps({greetAndLogin(), download(true, "RETR a.txt", "abc"), {Silence()}}));
    login(server, true);
    {
        // Fails the write of every file while it is in place, which is why this test opens no log.
        ScopedSystemCall failingWrite(&xfr::platform::SystemCalls::fileWrite,
                                      [](xfr::platform::FileHandle, const void*, uint32_t) { return -1; });
        EXPECT_EQ(xfrGetFile(0, "a.txt"), XFR_FILE_IO);
    }
    expectClosed();
    // Three bytes came in through the socket but none reached the disk: the counter stands for
    // what was written, not for what was received.
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_RCVD), 0);
}

// The writes to channel 0's local file, the one numbered failAt taking half
// its bytes (a short write) and any after it failing; other files (a log)
// are written as usual.
struct WriteScript {
    // The number of the write, counted from 1, that takes only half its bytes.
    int failAt;
    int calls;
    int32_t taken;  // bytes of the writes before the short one
};
// Filled anew for each round, since the counts must start at zero for failAt to mean the same
// write.
WriteScript writeScript;

int32_t scriptedWrite(xfr::platform::FileHandle file, const void* data, uint32_t count) {
    // The real function is fetched from the default table; calling through the active table would
    // lead back into this replacement.
    const auto& write = xfr::platform::defaultSystemCalls().fileWrite;
    // The handle is compared at each call because it is known only once the transfer has opened
    // its file.
    if (file != xfr::library.channelTable[0]->transfer.fileHandle) return write(file, data, count);
    ++writeScript.calls;
    // With failAt 2 the first write is passed on whole and added to taken, the second writes half
    // and is not added, and a third would fail. Its call would still be counted, which is how the
    // test notices a write after the short one.
    if (writeScript.calls > writeScript.failAt) return -1;
    const uint32_t put = writeScript.calls == writeScript.failAt ? count / 2 : count;
    const int32_t result = write(file, data, put);
    if (result > 0 && put == count) writeScript.taken += result;
    return result;
}

// Data that fills the download's buffer several times: a short write, the
// first or a later one, ends the download at once. Nothing is written again
// or after it, and the count received is what the earlier writes took.
TEST_F(Transfer, DownloadEndsAtTheFirstShortFileWrite) {
    // Three full buffers and a rest need more than two writes, so the third write, the last one to
    // be cut short, is really reached.
    const std::string data = randomBytes(3 * xfr::kDataBufferSize + 5000, 13);
    for (int failAt : {1, 2, 3}) {
        ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(true),
                                    {Expect("RETR a.bin"), Send("150 go\r\n"), DataSend({data}), DataClose(),
                                     Silence()}}));
        login(server, true);
        writeScript = {failAt, 0, 0};
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
        {
            ScopedSystemCall shortWrite(&xfr::platform::SystemCalls::fileWrite, scriptedWrite);
            EXPECT_EQ(xfrGetFile(0, "a.bin"), 0);
            // The server's data waits in the sockets, so that one step finds
            // more than the buffer holds.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(drive(), XFR_FILE_IO) << "write " << failAt;
        }
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
        expectClosed();
        EXPECT_EQ(writeScript.calls, failAt) << "no write after the short one";
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_RCVD), writeScript.taken) << "write " << failAt;
        const std::string kept = readFile(dir.file("a.bin"));
        // Half of the short write is on the disk though it is not counted, so the file must be
        // longer than the counter says.
        EXPECT_GT(kept.size(), static_cast<size_t>(writeScript.taken)) << "the short write's part";
        EXPECT_EQ(kept, data.substr(0, kept.size())) << "write " << failAt;
        hangUp();
    }
}

// What the upload's reads of the local file return, one entry per read.
std::vector<int32_t> scriptedReads;
// The index of the next entry, counted on past the end of the list; it has to be set to 0 together
// with a new list.
size_t readsDone = 0;

// Plays the reads without touching the real file. Zero and negative entries are returned as they
// are, end of file and failure, and after the last entry each further read reports the end of the
// file.
int32_t scriptedRead(xfr::platform::FileHandle, void* buffer, uint32_t count) {
    const int32_t result = readsDone < scriptedReads.size() ? scriptedReads[readsDone] : 0;
    ++readsDone;
    if (result <= 0) return result;
    // Limits the entry to the room in the caller's buffer, so a list with large numbers cannot
    // write beyond it.
    const uint32_t n = static_cast<uint32_t>(result) < count ? static_cast<uint32_t>(result) : count;
    std::memset(buffer, 'y', n);
    return static_cast<int32_t>(n);
}

TEST_F(Transfer, UploadSendsWhatWasReadAndStopsOnAReadFailure) {
    struct Case {
        std::vector<int32_t> reads;
        int32_t result;
        size_t bytes;
    };
    // The entries match reads of at most 128 bytes, the block size set below. 128 and 7 give 135
    // bytes and success, while 128 followed by -1 gives an error with the 128 bytes already sent
    // still counted.
    const Case cases[] = {
        {{10, 0}, 0, 10},                 // a short read sends a short block
        {{128, 7, 0}, 0, 135},
        {{128, -1}, XFR_FILE_IO, 128},    // a failed read is no end of file
        {{-1}, XFR_FILE_IO, 0},
    };
    // The file must exist because only reading is replaced, not opening. Its text contains other
    // letters than 'y', so real content in the upload would show.
    writeFile(dir.file("up.bin"), "real bytes are not read");
    for (const Case& c : cases) {
        // A failed read resets the data connection: the server must not take
        // the bytes so far for the whole file.
        std::vector<Step> tail = {Expect("STOR up.bin"), Send("150 ok\r\n"),
                                  c.result == 0 ? DataReceive() : DataReceiveReset()};
        // Only a complete upload gets its 226. After a failed read the script ends with the reset,
        // and the client has to return its own error without a reply.
        if (c.result == 0) tail.push_back(Send("226 done\r\n"));
        ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(true), tail}));
        login(server, true);
        xfrSetInteger(0, XFR_SET_BLOCK_SIZE, 128);
        scriptedReads = c.reads;
        readsDone = 0;
        {
            ScopedSystemCall reads(&xfr::platform::SystemCalls::fileRead, scriptedRead);
            EXPECT_EQ(xfrPutFile(0, "up.bin"), c.result) << "reads " << c.reads.size();
        }
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
        // Even when the very first read fails there is one data connection with nothing in it,
        // because STOR had been accepted by then.
        ASSERT_EQ(server.dataReceived().size(), 1u) << server.report();
        EXPECT_EQ(server.dataReceived()[0], std::string(c.bytes, 'y'));
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_SENT), static_cast<int32_t>(c.bytes));
        expectClosed();
        hangUp();
    }
}

TEST_F(Transfer, UploadOfAMissingFileSendsNothing) {
    for (int32_t autoCall : {1, 0}) {
        ScriptedServer server(joinSteps({greetAndLogin(), {Silence()}}));
        login(server, true);
        openLog();
        xfrSetInteger(0, XFR_SET_AUTO_CALL, autoCall);
        // The error comes from xfrPutFile itself in both driving modes; with AUTO_CALL off it is
        // not put off until the first step.
        EXPECT_EQ(xfrPutFile(0, "missing.txt"), XFR_CANNOT_OPEN) << "AUTO_CALL " << autoCall;
        EXPECT_EQ(record().step.nextState, stateNumber(State::Idle));
        EXPECT_EQ(xfrDriver(0), 0);
        ASSERT_TRUE(server.waitFinished(2000));
        // Nothing beyond the login reached the server, not even PASV or PORT: the local file is
        // opened before any command of the upload is sent.
        EXPECT_EQ(server.received(), (std::vector<std::string>{"USER bob", "PASS secret"}));
        EXPECT_NE(log().find("Cannot open '" + dir.file("missing.txt") + "'\r\n"), std::string::npos) << log();
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
        hangUp();
    }
}

// ---- the application drives ------------------------------------------------------------------

TEST_F(Transfer, AbortInTheMiddleOfADrivenDownload) {
    ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(false),
                                {Expect("RETR a.txt"), Send("150 go\r\n"), DataSend({"abc"}), DataStall(3000)}}));
    login(server, false);
    const int32_t dataSockets = xfrDebug(0, 0, 0, 9903);
    const int32_t listeners = xfrDebug(0, 0, 0, 9901);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
    // The call returns 0 once the first state is set, before any step has run. The next check
    // names that state.
    ASSERT_EQ(xfrGetFile(0, "a.txt"), 0);
    EXPECT_EQ(record().step.nextState, stateNumber(State::GetChooseData));

    const Deadline deadline = deadlineIn(5000);
    int32_t result = 1;
    while (result > 0 && record().transfer.rxBytes < 3 && msLeft(deadline) > 0) result = xfrDriver(0);
    // The loop above stops as soon as the three bytes are counted, which leaves the download open
    // in its receiving state with the server silent. Reaching an error or the deadline instead
    // would make the checks below pointless, hence the ASSERT.
    ASSERT_EQ(record().transfer.rxBytes, 3u) << "last result " << result;
    EXPECT_EQ(record().step.nextState, stateNumber(State::GetReceive));
    EXPECT_NE(record().transfer.fileHandle, 0);
    // A step that finds nothing polls twice, and both polls count as idle.
    const int32_t idle = xfrGetInteger(0, XFR_GET_DATA_IDLE_POLLS);
    // While an operation goes on, xfrDriver returns the number of its next state, here the same
    // one again because no data came.
    EXPECT_EQ(xfrDriver(0), stateNumber(State::GetReceive));
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_DATA_IDLE_POLLS), idle + 2);

    // The abort must release everything at once, without further steps. The driver then finds
    // nothing to do and returns 0, and the bytes already written stay in the file.
    EXPECT_EQ(xfrAbort(0), 1);
    expectClosed();
    EXPECT_EQ(xfrDriver(0), 0);
    EXPECT_EQ(readFile(dir.file("a.txt")), "abc");
    EXPECT_EQ(xfrDebug(0, 0, 0, 9903), dataSockets);
    EXPECT_EQ(xfrDebug(0, 0, 0, 9901), listeners);
}

// ---- the log ------------------------------------------------------------------------------------

TEST_F(Transfer, LogOfAnActiveDownload) {
    ScriptedServer server(joinSteps({greetAndLogin(), download(false, "RETR a.txt", "abcde")}));
    login(server, false);
    openLog();
    ASSERT_EQ(xfrGetFile(0, "a.txt"), 0) << log();
    // The port is chosen at run time, so the expected texts are built from it after the transfer.
    // PORT carries it as two numbers: 50000 would appear as 195,80, since 195 * 256 + 80 = 50000.
    const int32_t port = record().dataSetup.dataPort;
    const std::string portText = std::to_string(port);
    const std::string path = dir.file("a.txt");
    // In this order, other lines between them.
    const std::vector<std::string> wanted = {
        "*** xfrGetFile", "<301:", "<910:", "DataPort = " + portText, "Listener sock ",
        "Listening...", "S: PORT 127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port & 255),
        "<911:", "R: 200 PORT command successful", "<302:", "<304:", "S: RETR a.txt", "<920:", "<921:",
        "Listening...", "Accepting connection.", "Data sock ", "<305:", "'" + path + "' opened (file ",
        "R: 150 Opening data connection", "<307:", "<308:", "Closing file ", "Closing listen socket ",
        "Closing data socket ", "5 bytes received", "<350:", "R: 226 Transfer complete"};
    size_t at = 0;
    for (const std::string& line : logTexts()) {
        // Moves on by one entry when a line begins with the entry now due, and passes over other
        // lines. Each line serves at most one entry, so "Listening...", wanted twice, needs two
        // lines. At the end, at is the index of the first entry not found in order.
        if (at < wanted.size() && line.rfind(wanted[at], 0) == 0) ++at;
    }
    // The index is checked before use in the message, as at equals the size of the list when
    // everything was found.
    EXPECT_EQ(at, wanted.size()) << "missing or out of order: '" << (at < wanted.size() ? wanted[at] : "")
                                 << "'\n" << log();
    const std::string text = log();
    EXPECT_NE(text.find(" created /N\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
}

TEST_F(Transfer, LogOfAnUpload) {
    // With an empty file the log has no data blocks of varying number, and the end of the file
    // must still be noted along with "0 bytes transmitted".
    writeFile(dir.file("empty.txt"), "");
    ScriptedServer server(joinSteps({greetAndLogin(), upload(true, "STOR empty.txt")}));
    login(server, true);
    openLog();
    ASSERT_EQ(xfrPutFile(0, "empty.txt"), 0) << log();
    const std::vector<std::string> wanted = {
        "*** xfrPutFile", "'" + dir.file("empty.txt") + "' opened (file ", "<401:", "<900:", "S: PASV",
        "<901:", "DataPort = ", "Data sock ", "<902:", "DataSock is connected.", "<403:", "S: STOR empty.txt",
        "<404:", "R: 150 Ok to send data", "<407:", "[EOF]", "<408:", "0 bytes transmitted", "Closing file ",
        "Closing data socket ", "<350:", "R: 226 Transfer complete"};
    size_t at = 0;
    // The same walk as in the download's log. The order shows that the local file is opened before
    // PASV goes out, and that the file and the data socket are closed before the final 226 is
    // read.
    for (const std::string& line : logTexts()) {
        if (at < wanted.size() && line.rfind(wanted[at], 0) == 0) ++at;
    }
    EXPECT_EQ(at, wanted.size()) << "missing or out of order: '" << (at < wanted.size() ? wanted[at] : "")
                                 << "'\n" << log();
}

}  // namespace
