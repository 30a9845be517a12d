// xfrSetInteger, xfrGetInteger, xfrSetString, xfrGetString.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/settings.h"
#include "net/queue.h"
#include "support/library_test_support.h"

using namespace xfrtest;

// Drives the four public parameter calls against an attached library of two channels, then checks
// both the returned number and what landed in the global settings or in the record of channel 0.
// The tests write values straight into that record to prepare the getters, so no server takes
// part. The guard is declared before the library and therefore outlives it: members are destroyed
// in reverse order.
class Parameters : public ::testing::Test {
protected:
    SettingsGuard settingsGuard;
    AttachedLibrary library{2};
    xfr::ChannelRecord& record() { return library.record(0); }
};

// The rows run in order on one channel, so the checks behind the loop see what the last accepted
// row for a code left. The refused ports 1023 and 65536 come before the accepted limits 1024 and
// 65535 for that reason.
TEST_F(Parameters, SetIntegerResultsAndStoredValues) {
    struct Case {
        int32_t code;
        int32_t value;
        int32_t result;
    };
    const Case cases[] = {
        {XFR_SET_CONNECT_WAIT, 5000, 5000},  {XFR_SET_BLOCK_SIZE, 100, 128},
        {XFR_SET_BLOCK_SIZE, 20000, 16384},  {XFR_SET_BLOCK_SIZE, 4096, 4096},
        {XFR_SET_MIN_DATA_PORT, 1023, -35},  {XFR_SET_MAX_DATA_PORT, 65536, -35},
        {XFR_SET_MIN_DATA_PORT, 1024, 1024}, {XFR_SET_MAX_DATA_PORT, 65535, 65535},
        {XFR_SET_AUTO_CALL, 2, 0},           {XFR_SET_AUTO_CALL, 3, 1},
        {XFR_SET_HOST_ADDRESS_INDEX, 9, 1},  {XFR_SET_SERVER_PORT, 0x12345, 0x12345},
        {7, 1, -1},                          {20, 1, -1},
        {21, 1, -1},                         {30, 1, -1},
        {XFR_SET_CLOSE_LOG, 77, 77},         {XFR_SET_FIELD_TRACE, 0x12345, 0x12345},
    };
    // The returned number need not be the argument: a block size of 100 comes back as 128 and
    // 20000 as 16384, while auto call answers with the low bit, 2 giving 0 and 3 giving 1.
    for (const Case& c : cases) {
        EXPECT_EQ(xfrSetInteger(0, c.code, c.value), c.result) << "code " << c.code << " value " << c.value;
    }
    auto& s = xfr::settings;
    EXPECT_EQ(s.connectWait.get(), 5000u);
    EXPECT_EQ(s.blockSize.get(), 4096u);  // 100 and 20000 stored nothing
    EXPECT_EQ(record().dataSetup.dataPortLow, 1024);
    EXPECT_EQ(record().dataSetup.dataPortHigh, 65535);
    EXPECT_EQ(record().options.autoCall, 1u);
    EXPECT_EQ(s.hostAddressIndex.get(), 1u);
    // The call returns 0x12345 whole, but the port keeps 16 bits, so 0x2345 is stored.
    EXPECT_EQ(record().session.serverPort, 0x2345);
    EXPECT_EQ(s.fieldTrace.get(), 0x2345u);
    // Per-channel values stay on their channel.
    EXPECT_EQ(library.record(1).session.serverPort, 21);
}

// The seconds codes return the argument in seconds and store milliseconds, 30 becoming 30000. The
// first call names channel 1 and still changes the shared setting.
TEST_F(Parameters, SecondsCodesAndGlobalScope) {
    EXPECT_EQ(xfrSetInteger(1, XFR_SET_MAX_RESPONSE_WAIT_SECS, 30), 30);
    EXPECT_EQ(xfr::settings.responseWait.get(), 30000u);
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_CONNECT_WAIT_SECS, 2), 2);
    EXPECT_EQ(xfr::settings.connectWait.get(), 2000u);
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_MAX_DATA_WAIT_SECS, 3), 3);
    EXPECT_EQ(xfr::settings.dataWait.get(), 3000u);
}

TEST_F(Parameters, ChannelFlags) {
    // The code and the field have opposite senses: 0 sets nonBlockingConnect to 1, and a nonzero
    // value such as 5 clears it.
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_BLOCKING_CONNECT, 0), 0);
    EXPECT_EQ(record().session.nonBlockingConnect, 1u);
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_BLOCKING_CONNECT, 5), 5);
    EXPECT_EQ(record().session.nonBlockingConnect, 0u);
    // The values with a bit above the low byte show what is kept: 0x101 stores 1, 0x100 stores 0
    // and 0x17C stores 0x7C, which is '|'. The result is still the full argument.
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_NO_OTP, 0x101), 0x101);
    EXPECT_EQ(record().options.otpDisabled, 1);
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_NO_WRITE_TEST, 0x100), 0x100);
    EXPECT_EQ(xfr::settings.skipWriteTest.get(), 0u);
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_NAME_SEPARATOR, 0x17C), 0x17C);
    EXPECT_EQ(xfr::settings.nameSeparator.get(), '|');
    // Nonzero times are planted first, because setting auto call must clear both, even when the
    // value set is 0.
    record().step.notBefore = 5;
    record().step.timeStop = 6;
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_AUTO_CALL, 0), 0);
    EXPECT_EQ(record().step.notBefore, 0u);
    EXPECT_EQ(record().step.timeStop, 0u);
}

TEST_F(Parameters, NextDataPortBecomesTheTopOfTheRange) {
    // The sum is 52768; without its top bit 0x8000 it is 20000, which becomes the upper end, and
    // the current port is put one below it, at 19999.
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_NEXT_DATA_PORT, 20000 + 0x8000), 20000 + 0x8000);
    EXPECT_EQ(record().dataSetup.dataPort, 19999);
    EXPECT_EQ(record().dataSetup.dataPortHigh, 20000);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_DATA_PORT), 19999);
    // Port 0 wraps in 16 bits.
    xfrSetInteger(0, XFR_SET_NEXT_DATA_PORT, 0);
    EXPECT_EQ(record().dataSetup.dataPort, 65535);
}

TEST_F(Parameters, GetInteger) {
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_VERSION), 800);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_BUILD), 5);
    EXPECT_EQ(xfrGetInteger(0, 1), -1);
    // Different numbers go into the fields, so a code that read its neighbour would return a
    // visibly wrong one.
    record().replies.replyCode = 226;
    record().transfer.rxBytes = 10;
    record().transfer.rxTotal = 20;
    record().transfer.txBytes = 30;
    record().transfer.txTotal = 40;
    record().step.stepCount = 7;
    record().data.queue.emptyLoads = 9;
    record().session.otpChallengeSeen = 1;
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 226);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_RCVD), 10);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_TOTAL_BYTES_RCVD), 20);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_SENT), 30);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_TOTAL_BYTES_SENT), 40);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_STEP_COUNT), 7);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_DATA_IDLE_POLLS), 9);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_OTP_SEEN), 1);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_CONTROL_SOCKET), 0);
    // No control connection: not connected, and the session counts as closed.
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_CONNECTED), 0);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_SOCKET_STATUS), -1);
}

TEST_F(Parameters, GetStringTexts) {
    char buffer[64];
    std::strcpy(record().recvText, "250 OK\r\n");
    // The line end is copied but not counted: the buffer receives 8 characters and the result is
    // 6. The same holds below for the two-line reply, 16 characters giving 14, where the inner
    // line end does count.
    EXPECT_EQ(xfrGetString(0, XFR_GET_REPLY_LINE, buffer, 63), 6);
    EXPECT_STREQ(buffer, "250 OK\r\n");
    std::strcpy(record().replyText, "230-Hi\r\n230 OK\r\n");
    EXPECT_EQ(xfrGetString(0, XFR_GET_REPLY_TEXT, buffer, 63), 14);
    // The length leaves out the terminator: 3 yields "230" plus a null byte. A 64-byte buffer is
    // therefore passed as 63.
    EXPECT_EQ(xfrGetString(0, XFR_GET_REPLY_TEXT, buffer, 3), 3);
    EXPECT_STREQ(buffer, "230");

    record().session.serverAddress = (192u << 24) | (168u << 16) | (1u << 8) | 10u;
    std::memset(buffer, '#', sizeof buffer);
    // The address needs a length of at least 17, however short the text is; with 16 the buffer
    // stays untouched.
    EXPECT_EQ(xfrGetString(0, XFR_GET_SERVER_IP, buffer, 16), 0);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(xfrGetString(0, XFR_GET_SERVER_IP, buffer, 17), 12);
    EXPECT_STREQ(buffer, "192.168.1.10");

    char lines[] = "a\r\nb\r\nc\r\n";
    // Here the buffer is input: its three line ends are counted, the text is left alone and a
    // length of 0 is accepted.
    EXPECT_EQ(xfrGetString(0, XFR_GET_LINE_COUNT, lines, 0), 3);
    EXPECT_STREQ(lines, "a\r\nb\r\nc\r\n");

    std::strcpy(record().replies.errorReply, "550 No\r\n");
    // Unlike the reply line, the error reply counts its line end, so the result is 6 + 2 = 8.
    EXPECT_EQ(xfrGetString(0, XFR_GET_ERROR_REPLY, buffer, 63), 8);
    EXPECT_EQ(xfrGetString(0, XFR_GET_LOCAL_IP, buffer, 63), XFR_CANNOT_COMPLY);

    EXPECT_EQ(xfrGetString(0, 99, buffer, 63), 0);
    EXPECT_STREQ(buffer, "?");
    EXPECT_EQ(xfrGetString(0, XFR_GET_REPLY_LINE, nullptr, 63), 0);
}

TEST_F(Parameters, LocalAddressText) {
    EXPECT_EQ(xfrSetString(0, XFR_SET_LOCAL_ADDRESS, "127.0.0.5"), 1);
    EXPECT_EQ(xfr::settings.localAddress.get(), (127u << 24) | 5u);
    EXPECT_EQ(xfrSetString(0, XFR_SET_LOCAL_ADDRESS, "not an address"), XFR_CANNOT_COMPLY);
    EXPECT_EQ(xfrSetString(0, XFR_SET_LOCAL_ADDRESS, "1.2.3.256"), XFR_CANNOT_COMPLY);
    EXPECT_EQ(xfr::settings.localAddress.get(), (127u << 24) | 5u);
    EXPECT_EQ(xfrSetString(0, XFR_SET_LOCAL_ADDRESS, "0.0.0.0"), 1);
    EXPECT_EQ(xfr::settings.localAddress.get(), 0u);
    EXPECT_EQ(xfrSetString(0, 99, "x"), -1);
}

TEST_F(Parameters, CallsAreLogged) {
    TempDir dir;
    const std::string path = dir.file("p.log");
    ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, path.c_str()), 0);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 3);
    xfrGetInteger(0, XFR_GET_VERSION);
    char buffer[8];
    xfrGetString(0, XFR_GET_REPLY_LINE, buffer, 7);
    xfrSetInteger(0, XFR_SET_CLOSE_LOG, 0);
    const std::vector<std::string> lines = readLogLines(path);
    // Two lines come from opening the log, two from setting auto call, none from xfrGetInteger,
    // one from xfrGetString and one from the closing call, which is logged before the log closes.
    ASSERT_EQ(lines.size(), 6u) << readFile(path);
    EXPECT_EQ(unstamped(lines[2]), "*** xfrSetInteger(0,6,3)");
    EXPECT_EQ(unstamped(lines[3]), "AUTO_CALL = 1");
    EXPECT_EQ(unstamped(lines[4]), "*** xfrGetString");
    EXPECT_EQ(unstamped(lines[5]), "*** xfrSetInteger(0,25,0)");
}

TEST(ParametersUnattached, AllFourCheckTheChannel) {
    char buffer[8];
    EXPECT_EQ(xfrSetInteger(0, 1, 1), XFR_NOT_ATTACHED);
    EXPECT_EQ(xfrGetInteger(0, 20), XFR_NOT_ATTACHED);
    EXPECT_EQ(xfrSetString(0, 21, "x"), XFR_NOT_ATTACHED);
    EXPECT_EQ(xfrGetString(0, 18, buffer, 7), XFR_NOT_ATTACHED);
    // Two channels are numbered 0 and 1, so 2 is the first number out of range. The calls above
    // had to come before this attachment.
    AttachedLibrary library(2);
    EXPECT_EQ(xfrSetInteger(2, 1, 1), XFR_CHANNEL_RANGE);
    EXPECT_EQ(xfrGetInteger(2, 20), XFR_CHANNEL_RANGE);
    EXPECT_EQ(xfrSetString(2, 21, "x"), XFR_CHANNEL_RANGE);
    EXPECT_EQ(xfrGetString(2, 18, buffer, 7), XFR_CHANNEL_RANGE);
}
