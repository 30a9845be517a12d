// A whole session from Windows against the FTP server that .ci/windows.sh
// runs on the Linux side of 127.0.0.1: login, directories, upload, listings,
// size, download and delete, in passive and in active mode.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/library_test_support.h"
#include "support/win32_test_support.h"
#include "xfr32.h"

using namespace xfrtest;

namespace {

// Bytes a text-mode transfer would change: CR LF, lone LF, NUL, high bytes.
std::string binaryContent(size_t size) {
    // The size should be at least 6: for a shorter string the replace below would still put in six
    // bytes and return more than was asked for.
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (size_t i = 0; i < size; ++i) {
        // The fixed seed and unsigned wraparound give the same bytes on each run. The top byte is
        // taken because the low bits of such a generator repeat after short cycles.
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    // The explicit count of 6 keeps the trailing NUL, which a plain C string argument would drop.
    bytes.replace(0, 6, "a\r\nb\n\0", 6);
    return bytes;
}

std::string listing(int32_t type, int32_t& result) {
    static char buffer[16384];
    // The buffer is static and keeps the previous listing, so it is emptied first; a call that
    // writes nothing then yields an empty string.
    buffer[0] = '\0';
    result = xfrGetList(0, type, buffer, sizeof buffer);
    return buffer;
}

// The parameter selects the transfer mode: true for passive, false for active.
class ServerSession : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        server_ = win32::ftpServerFromEnvironment();
        if (!server_.available) {
            // CI starts the server and sets XFR_WIN32_REQUIRE_SERVER: a skip there would hide a fault.
            if (std::getenv("XFR_WIN32_REQUIRE_SERVER") != nullptr) FAIL() << "XFR_WIN32_FTP_PORT is not set";
            GTEST_SKIP() << "XFR_WIN32_FTP_PORT is not set: no server to talk to";
        }
        // FAIL and GTEST_SKIP both return from SetUp, so the settings below are reached only with
        // a server at hand.
        useShortWaits(5000);
        local_ = win32::backslashed(temp_.path());
        log_ = local_ + "\\session.log";
        ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, log_.c_str()), 0);
        ASSERT_GE(xfrSetInteger(0, XFR_SET_SERVER_PORT, server_.port), 0);
        ASSERT_GE(xfrSetInteger(0, XFR_SET_PASSIVE, GetParam() ? 1 : 0), 0);
    }

    void TearDown() override {
        // TearDown also runs after a skip or a failed ASSERT. A test that stopped halfway is still
        // connected and is closed here, while a finished one has already closed itself.
        if (server_.available && xfrIsConnected(0) == 1) xfrClose(0);
    }

    std::string log() const { return readFile(log_); }

    // Declared first and so destroyed last, after the library attachment and the temporary
    // directory.
    SettingsGuard settings_;
    AttachedLibrary library_{1};
    TempDir temp_;
    win32::FtpServer server_;
    std::string local_;
    std::string log_;
};

TEST_P(ServerSession, UploadListDownloadAndDelete) {
    ASSERT_EQ(xfrConnect(0, server_.host.c_str(), server_.user.c_str(), server_.password.c_str()), 0) << log();
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 230);
    char address[32];
    EXPECT_EQ(xfrGetString(0, XFR_GET_LOCAL_IP, address, 31), 9);
    EXPECT_STREQ(address, "127.0.0.1");

    // A directory of its own on the server, so runs do not meet.
    const std::string mode = GetParam() ? "passive" : "active";
    // Both modes can run in one process and share its id, so the mode is part of the name too.
    const std::string remoteDir = "win32-" + mode + "-" + std::to_string(GetCurrentProcessId());
    ASSERT_EQ(xfrMakeServerDir(0, remoteDir.c_str()), 0) << log();
    ASSERT_EQ(xfrSetServerDir(0, remoteDir.c_str()), 0) << log();
    char serverDir[256];
    ASSERT_GT(xfrGetServerDir(0, serverDir, sizeof serverDir - 1), 0) << log();
    EXPECT_EQ(std::string(serverDir), "/" + remoteDir);

    // Binary mode has to be set before the transfers, or line ends in the content could be
    // converted.
    ASSERT_EQ(xfrSetMode(0, 'B'), 0) << log();
    ASSERT_EQ(xfrSetLocalDir(0, local_.c_str()), 0);
    const std::string content = binaryContent(100000);
    writeFile(local_ + "\\up.bin", content);
    // The source comes before the colon: local:remote here, remote:local for xfrGetFile.
    ASSERT_EQ(xfrPutFile(0, "up.bin:remote.bin"), 0) << log();
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_SENT), static_cast<int32_t>(content.size()));

    int32_t result = 0;
    const std::string names = listing(XFR_LIST_NAMES, result);
    EXPECT_EQ(result, static_cast<int32_t>(names.size())) << log();
    EXPECT_NE(names.find("remote.bin\r\n"), std::string::npos) << "NLST: " << names;
    const std::string full = listing(XFR_LIST_FULL, result);
    EXPECT_GT(result, 0) << log();
    // The trailing space makes "100000 " match the end of a number in the size column.
    EXPECT_NE(full.find(std::to_string(content.size()) + " "), std::string::npos) << "LIST: " << full;
    EXPECT_NE(full.find("remote.bin"), std::string::npos) << "LIST: " << full;

    EXPECT_EQ(xfrGetFileSize(0, "remote.bin"), static_cast<int32_t>(content.size())) << log();

    ASSERT_EQ(xfrGetFile(0, "remote.bin:down.bin"), 0) << log();
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_RCVD), static_cast<int32_t>(content.size()));
    // EXPECT_TRUE on the comparison keeps 100000 raw bytes out of the failure message.
    EXPECT_TRUE(readFile(local_ + "\\down.bin") == content) << "the download differs from the upload";
    EXPECT_EQ(xfrGetLocalFSize(0, "down.bin"), static_cast<int32_t>(content.size()));

    EXPECT_EQ(xfrGetFile(0, "missing.bin:never.bin"), XFR_SERVER_ERROR);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 550);

    // Cleanup runs inside out: the file goes first, then the session steps up, then the emptied
    // directory is removed by its relative name.
    EXPECT_EQ(xfrDelFile(0, "remote.bin"), 0) << log();
    EXPECT_EQ(xfrSetServerDir(0, ".."), 0) << log();
    EXPECT_EQ(xfrDelServerDir(0, remoteDir.c_str()), 0) << log();
    EXPECT_EQ(xfrClose(0), 1);
    EXPECT_EQ(log().find(server_.password), std::string::npos) << "the password reached the log";
}

// The lambda names the cases, so a failure reads .../Passive or .../Active instead of an index.
INSTANTIATE_TEST_SUITE_P(Modes, ServerSession, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Passive" : "Active"; });

}  // namespace
