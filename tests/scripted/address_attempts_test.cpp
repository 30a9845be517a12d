// The connect's addresses tried in turn, against a silent one: a listener
// with a full backlog on 127.0.0.2, the scripted server on 127.0.0.1 at the
// same port (Linux only: the listener is made with the system's sockets).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/channel.h"
#include "net/sockets.h"
#include "platform/platform.h"
#include "support/full_backlog_listener.h"
#include "support/library_test_support.h"
#include "support/scripted_server.h"
#include "support/system_calls.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
std::vector<uint32_t> resolverAnswer;

int32_t scriptedResolver(const char*, uint16_t, xfr::platform::SocketAddress* addresses, int32_t maxAddresses) {
    int32_t count = 0;
    for (uint32_t address : resolverAnswer) {
        if (count < maxAddresses) addresses[count++] = xfr::platform::inetAddress(address, 0);
    }
    return count;
}

class AddressAttempts : public ::testing::Test {
protected:
    AddressAttempts() { useShortWaits(1500); }
    SettingsGuard settingsGuard;
    RestoreSystemCalls systemCallsGuard;
    AttachedLibrary library{1};
    TempDir dir;
    std::string logPath = dir.file("attempts.log");

    xfr::ChannelRecord& record() { return library.record(0); }
    void openLog() { ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0); }
    std::string log() { return readFile(logPath); }
    void hangUp() { xfr::closeChannelSocket(record(), 0, xfr::SocketKind::Control); }
};

// An address that never answers takes only its share of the connect wait:
// the next address still connects within it, whether the connect blocks in
// its step or runs across steps.
TEST_F(AddressAttempts, AnUnansweredAddressLeavesTimeForTheNext) {
    for (const bool blocking : {true, false}) {
        ScriptedServer server(greetAndLogin());
        FullBacklogListener silent("127.0.0.2", server.port());
        ASSERT_TRUE(silent.full()) << "no listener with a full backlog on 127.0.0.2";
        openLog();
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
        xfrSetInteger(0, XFR_SET_CONNECT_WAIT, 3000);
        xfrSetInteger(0, XFR_SET_BLOCKING_CONNECT, blocking ? 1 : 0);
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        resolverAnswer = {0x7F000002, kLoopback};
        const auto start = std::chrono::steady_clock::now();
        {
            ScopedSystemCall resolve(&xfr::platform::SystemCalls::resolveHost, scriptedResolver);
            EXPECT_EQ(xfrConnect(0, "ftp.example.test", "bob", "secret"), 0) << log();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::milliseconds(2900)) << "blocking " << blocking;
        EXPECT_EQ(record().session.serverAddress, kLoopback);
        EXPECT_NE(log().find("trying the next address"), std::string::npos) << log();
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
        hangUp();
    }
}

}  // namespace
