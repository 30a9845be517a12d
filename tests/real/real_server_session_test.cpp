// Log in, say hello and close on each real server, in blocking and
// non-blocking connect mode.
#include <gtest/gtest.h>

#include "support/library_test_support.h"
#include "support/real_servers.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

struct SessionCase {
    ServerKind server;
    bool nonBlockingConnect;
};

// Test names may hold only letters, digits and underscores and must be unique, hence the
// underscore and a suffix for each mode.
std::string caseName(const ::testing::TestParamInfo<SessionCase>& info) {
    return std::string(serverName(info.param.server)) +
           (info.param.nonBlockingConnect ? "_NonBlocking" : "_Blocking");
}

std::vector<SessionCase> allCases() {
    std::vector<SessionCase> cases;
    for (ServerKind kind : allServerKinds()) {
        cases.push_back({kind, false});
        cases.push_back({kind, true});
    }
    return cases;
}

class RealServerSession : public ::testing::TestWithParam<SessionCase> {
protected:
    RealServerSession() { useShortWaits(5000); }
    SettingsGuard settingsGuard;
};

}  // namespace

TEST_P(RealServerSession, LoginHelloClose) {
    // Declared before the library and the directory, so it is destroyed after both.
    RealServer server(GetParam().server);
    XFR_REQUIRE_SERVER(server);
    AttachedLibrary library(1);
    TempDir dir;
    const std::string logPath = dir.file("session.log");
    ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    // The setting has the opposite sense of the case's flag: nonBlockingConnect true stores 0. The
    // connect below must return 0 in either mode.
    xfrSetInteger(0, XFR_SET_BLOCKING_CONNECT, GetParam().nonBlockingConnect ? 0 : 1);

    ASSERT_EQ(xfrConnect(0, server.host().c_str(), server.user().c_str(), server.password().c_str()), 0)
        << readFile(logPath);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 230);
    EXPECT_EQ(xfrIsConnected(0), 1);
    EXPECT_EQ(xfrHello(0), 0) << readFile(logPath);
    // The code has moved on from the login's 230, so the hello made an exchange of its own with
    // the server.
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 200);
    char address[32];
    EXPECT_EQ(xfrGetString(0, XFR_GET_LOCAL_IP, address, 31), 9);
    EXPECT_STREQ(address, "127.0.0.1");
    EXPECT_EQ(xfrClose(0), 1);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_CONTROL_SOCKET), 0);
    const std::string log = readFile(logPath);
    // One asterisk stands for each character, so a six-character password is logged as "S: PASS
    // ******". The line end makes the count exact.
    EXPECT_NE(log.find("S: PASS " + std::string(server.password().size(), '*') + "\r\n"),
              std::string::npos)
        << log;
    // Searches the whole log, so the password may not show up in any other line either.
    EXPECT_EQ(log.find(server.password()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(All, RealServerSession, ::testing::ValuesIn(allCases()), caseName);
