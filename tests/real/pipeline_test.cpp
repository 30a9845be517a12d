// XFR_SET_PIPELINE on each real server: in passive mode the transfer's or
// listing's command goes while the data connection's connect is under way
// (the state that waits for the connect never runs), an upload's data right
// behind its command (its reply state never runs), and every byte arrives as
// without it, an empty upload's none included.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ftp/states.h"
#include "support/library_test_support.h"
#include "support/real_servers.h"
#include "support/test_sockets.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

// The order matters: caseName casts the value to an index into its names array, so Upload is 1 and
// picks "Upload". A new enumerator needs its name at the same position there.
enum class Operation { Download, Upload, Listing };

struct PipelineCase {
    ServerKind server;
    Operation operation;
};

std::string caseName(const ::testing::TestParamInfo<PipelineCase>& info) {
    const char* names[] = {"Download", "Upload", "Listing"};
    return std::string(serverName(info.param.server)) + "_" + names[static_cast<int>(info.param.operation)];
}

std::vector<PipelineCase> allCases() {
    std::vector<PipelineCase> cases;
    for (ServerKind kind : allServerKinds()) {
        for (Operation operation : {Operation::Download, Operation::Upload, Operation::Listing}) {
            cases.push_back({kind, operation});
        }
    }
    return cases;
}

// The results of the steps of the operation just started, to its end.
std::vector<int32_t> driveToEnd() {
    // Each entry is what one xfrDriver step returned: a positive value is a state number and the
    // loop goes on, 0 is success and a negative value an error. The starting 1 only lets the loop
    // begin. If the 20 seconds run out first, the last entry stays positive, so the caller's check
    // for a final 0 fails.
    std::vector<int32_t> results;
    const Deadline deadline = deadlineIn(20000);
    int32_t result = 1;
    while (result > 0 && msLeft(deadline) > 0) {
        result = xfrDriver(0);
        results.push_back(result);
    }
    return results;
}

class Pipeline : public ::testing::TestWithParam<PipelineCase> {
protected:
    // Members are constructed before this body runs, so settingsGuard already exists when the
    // waits change.
    Pipeline() { useShortWaits(5000); }
    SettingsGuard settingsGuard;
};

}  // namespace

TEST_P(Pipeline, CommandGoesWhileTheDataConnectIsUnderWay) {
    const PipelineCase& c = GetParam();
    RealServer server(c.server);
    XFR_REQUIRE_SERVER(server);
    AttachedLibrary library(1);
    TempDir dir;
    ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
    const std::string logPath = dir.file("pipeline.log");
    ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    ASSERT_EQ(xfrConnect(0, server.host().c_str(), server.user().c_str(), server.password().c_str()), 0)
        << logTail(logPath);
    // Binary mode, because the files are compared byte for byte and ASCII mode may convert line
    // ends.
    ASSERT_EQ(xfrSetMode(0, 'B'), 0) << logTail(logPath);
    xfrSetInteger(0, XFR_SET_PASSIVE, 1);
    xfrSetInteger(0, XFR_SET_PIPELINE, 1);
    // From here xfrGetFile, xfrPutFile and xfrGetList only start their operation, and driveToEnd
    // steps it and records the states. Turned off before xfrConnect, it would leave the login to
    // be driven by hand too.
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);

    std::string data = randomBytes(300000, 7);
    std::string actual;
    // The library gets this buffer when the listing starts and fills it during the later steps, so
    // it has to outlive driveToEnd.
    char listing[4096] = {};
    std::vector<int32_t> results;
    for (int round = 0; round < 2; ++round) {  // the second on the same session
        switch (c.operation) {
            case Operation::Download:
                ASSERT_TRUE(server.writeFile("file.bin", data));
                ASSERT_EQ(xfrGetFile(0, "file.bin"), 0) << logTail(logPath);
                results = driveToEnd();
                actual = readFile(dir.file("file.bin"));
                break;
            case Operation::Upload:
                // Clearing data also changes what is expected: actual still holds 300000 bytes
                // from the first round and must come back empty to match.
                if (round == 1) data.clear();
                writeFile(dir.file("file.bin"), data);
                ASSERT_EQ(xfrPutFile(0, "file.bin"), 0) << logTail(logPath);
                results = driveToEnd();
                ASSERT_TRUE(server.readFile("file.bin", actual));
                break;
            case Operation::Listing:
                ASSERT_TRUE(server.writeFile("listed.bin", "x"));
                ASSERT_EQ(xfrGetList(0, XFR_LIST_NAMES, listing, sizeof listing), 0) << logTail(logPath);
                results = driveToEnd();
                break;
        }
        ASSERT_EQ(results.back(), 0) << logTail(logPath);
        // A state that ran would have left its number in results, so a count of 0 shows that it
        // was skipped.
        EXPECT_EQ(std::count(results.begin(), results.end(), xfr::stateNumber(xfr::State::AwaitDataConnected)), 0)
            << "the command waited for the connect";
        if (c.operation == Operation::Upload) {
            EXPECT_EQ(std::count(results.begin(), results.end(), xfr::stateNumber(xfr::State::StorReply)), 0)
                << "the data waited for the STOR reply";
        }
        if (c.operation == Operation::Listing) {
            EXPECT_NE(std::string(listing).find("listed.bin"), std::string::npos) << listing;
        } else {
            // EXPECT_TRUE on the comparison keeps a mismatch from printing both strings of up to
            // 300000 bytes; the sizes and the log's tail are shown instead.
            EXPECT_TRUE(actual == data) << actual.size() << " bytes of " << data.size() << "\n" << logTail(logPath);
        }
    }
    // With automatic driving back on, the single xfrClose call below can run to its end and return
    // its result.
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
    EXPECT_EQ(xfrClose(0), 1);
}

INSTANTIATE_TEST_SUITE_P(All, Pipeline, ::testing::ValuesIn(allCases()), caseName);
