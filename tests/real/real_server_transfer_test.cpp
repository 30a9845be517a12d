// Downloads and uploads on each real server, in passive and active mode:
// files of edge sizes and a few megabytes of random bytes compared byte for
// byte, a restarted download and an appending upload.
#include <gtest/gtest.h>

#include <string>

#include "support/library_test_support.h"
#include "support/real_servers.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

enum class Operation { Download, Upload, RestartDownload, AppendUpload, RestartInTypeA };

struct TransferCase {
    ServerKind server;
    bool passive;
    Operation operation;
    size_t size;
};

constexpr size_t kLarge = 3 * 1024 * 1024 + 17;

std::string caseName(const ::testing::TestParamInfo<TransferCase>& info) {
    const TransferCase& c = info.param;
    std::string name = std::string(serverName(c.server)) + (c.passive ? "_Passive_" : "_Active_");
    switch (c.operation) {
        case Operation::Download: return name + "Download_" + std::to_string(c.size);
        case Operation::Upload: return name + "Upload_" + std::to_string(c.size);
        case Operation::RestartDownload: return name + "RestartDownload";
        case Operation::AppendUpload: return name + "AppendUpload";
        case Operation::RestartInTypeA: return name + "RestartInTypeA";
    }
    return name;
}

void PrintTo(const TransferCase& c, std::ostream* out) {
    *out << caseName(::testing::TestParamInfo<TransferCase>(c, 0));
}

std::vector<TransferCase> allCases() {
    std::vector<TransferCase> cases;
    for (ServerKind kind : allServerKinds()) {
        for (bool passive : {true, false}) {
            for (Operation operation : {Operation::Download, Operation::Upload}) {
                for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, kLarge}) {
                    cases.push_back({kind, passive, operation, size});
                }
            }
            cases.push_back({kind, passive, Operation::RestartDownload, 100000});
            cases.push_back({kind, passive, Operation::AppendUpload, 5000});
            cases.push_back({kind, passive, Operation::RestartInTypeA, 20000});
        }
    }
    return cases;
}

// Text without line ends, which no server converts in either type.
std::string letters(size_t size) {
    std::string text(size, 'a');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// Where the bytes first differ, for a failure message.
std::string firstDifference(const std::string& expected, const std::string& actual) {
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    return "expected " + std::to_string(expected.size()) + " bytes, got " + std::to_string(actual.size()) +
           (at < expected.size() || at < actual.size() ? ", first difference at " + std::to_string(at)
                                                       : ", equal");
}

class RealServerTransfer : public ::testing::TestWithParam<TransferCase> {
protected:
    RealServerTransfer() { useShortWaits(5000); }
    SettingsGuard settingsGuard;
};

}  // namespace

TEST_P(RealServerTransfer, BytesArriveUnchanged) {
    const TransferCase& c = GetParam();
    RealServer server(c.server);
    XFR_REQUIRE_SERVER(server);
    AttachedLibrary library(1);
    TempDir dir;
    ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
    const std::string logPath = dir.file("transfer.log");
    ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    ASSERT_EQ(xfrConnect(0, server.host().c_str(), server.user().c_str(), server.password().c_str()), 0)
        << logTail(logPath);
    // Binary type: the servers convert line ends in ASCII type.
    const bool typeA = c.operation == Operation::RestartInTypeA;
    ASSERT_EQ(xfrSetMode(0, typeA ? 'A' : 'B'), 0) << logTail(logPath);
    xfrSetInteger(0, XFR_SET_PASSIVE, c.passive ? 1 : 0);

    const std::string data = typeA ? letters(c.size)
                                   : randomBytes(c.size, static_cast<uint32_t>(c.size) * 2 + (c.passive ? 1 : 0));
    std::string actual;
    switch (c.operation) {
        case Operation::Download:
            ASSERT_TRUE(server.writeFile("file.bin", data));
            ASSERT_EQ(xfrGetFile(0, "file.bin"), 0) << logTail(logPath);
            actual = readFile(dir.file("file.bin"));
            EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_RCVD), static_cast<int32_t>(c.size));
            break;
        case Operation::Upload:
            writeFile(dir.file("file.bin"), data);
            ASSERT_EQ(xfrPutFile(0, "file.bin"), 0) << logTail(logPath);
            ASSERT_TRUE(server.readFile("file.bin", actual));
            EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_SENT), static_cast<int32_t>(c.size));
            break;
        case Operation::RestartDownload: {
            // The first part arrived earlier, followed by bytes that the rest overwrites.
            const size_t offset = c.size / 3;
            ASSERT_TRUE(server.writeFile("file.bin", data));
            writeFile(dir.file("local.bin"), data.substr(0, offset) + std::string(100, '#'));
            xfrSetInteger(0, XFR_SET_RESTART_APPEND, 1);
            xfrSetInteger(0, XFR_SET_RESTART_OFFSET, static_cast<int32_t>(offset));
            xfrSetInteger(0, XFR_SET_LOCAL_FILE_OFFSET, static_cast<int32_t>(offset));
            ASSERT_EQ(xfrGetFile(0, "file.bin:local.bin"), 0) << logTail(logPath);
            actual = readFile(dir.file("local.bin"));
            EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_RCVD), static_cast<int32_t>(c.size - offset));
            break;
        }
        case Operation::RestartInTypeA: {
            // Every one of the servers refuses to resume in ASCII type, some
            // the REST, some the RETR after it: the download fails with the
            // server's error and leaves the local file as it was.
            const size_t offset = 7000;
            const std::string before = data.substr(0, offset);
            ASSERT_TRUE(server.writeFile("file.bin", data));
            writeFile(dir.file("local.bin"), before);
            xfrSetInteger(0, XFR_SET_RESTART_APPEND, 1);
            xfrSetInteger(0, XFR_SET_RESTART_OFFSET, static_cast<int32_t>(offset));
            xfrSetInteger(0, XFR_SET_LOCAL_FILE_OFFSET, static_cast<int32_t>(offset));
            // The REST reply is only looked at if it is there one response
            // delay after REST: a later one would be taken for the RETR reply
            // and the refusal of RETR met only by the data wait.
            xfrSetInteger(0, XFR_SET_RESPONSE_DELAY, 300);
            const int32_t result = xfrGetFile(0, "file.bin:local.bin");
            actual = readFile(dir.file("local.bin"));
            EXPECT_EQ(result, XFR_SERVER_ERROR) << logTail(logPath);
            EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE) / 100, 5);
            EXPECT_TRUE(actual == before) << firstDifference(before, actual);
            EXPECT_EQ(xfrClose(0), 1);
            return;
        }
        case Operation::AppendUpload: {
            const size_t split = c.size / 2;
            ASSERT_TRUE(server.writeFile("file.bin", data.substr(0, split)));
            writeFile(dir.file("tail.bin"), data.substr(split));
            xfrSetInteger(0, XFR_SET_RESTART_APPEND, 1);
            ASSERT_EQ(xfrPutFile(0, "tail.bin:file.bin"), 0) << logTail(logPath);
            ASSERT_TRUE(server.readFile("file.bin", actual));
            break;
        }
    }
    EXPECT_TRUE(actual == data) << firstDifference(data, actual) << "\n" << logTail(logPath);
    EXPECT_EQ(xfrClose(0), 1);
}

INSTANTIATE_TEST_SUITE_P(All, RealServerTransfer, ::testing::ValuesIn(allCases()), caseName);
