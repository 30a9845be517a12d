// The library on IPv6 and with EPSV/EPRT on IPv4, against each real server:
// login, download, upload, LIST, NLST, a restarted download and an
// appending upload, in passive and active mode, bytes compared with the
// server's files; the session's family and addresses as the parameters
// report them; and explicit TLS over IPv6.
#include <gtest/gtest.h>

#include <string>

#include "support/library_test_support.h"
#include "support/real_servers.h"
#include "support/system_calls.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

enum class Route { Ipv6, Ipv6Bracketed, Ipv4ExtendedFirst, Ipv4ExtendedOnly };

struct AddressCase {
    ServerKind server;
    Route route;
    bool passive;
};

const char* routeName(Route route) {
    switch (route) {
        case Route::Ipv6: return "Ipv6";
        case Route::Ipv6Bracketed: return "Ipv6Bracketed";
        case Route::Ipv4ExtendedFirst: return "Ipv4ExtendedFirst";
        case Route::Ipv4ExtendedOnly: return "Ipv4ExtendedOnly";
    }
    return "?";
}

std::string caseName(const ::testing::TestParamInfo<AddressCase>& info) {
    return std::string(serverName(info.param.server)) + "_" + routeName(info.param.route) +
           (info.param.passive ? "_Passive" : "_Active");
}

void PrintTo(const AddressCase& c, std::ostream* out) { *out << caseName(::testing::TestParamInfo<AddressCase>(c, 0)); }

std::vector<AddressCase> allCases() {
    std::vector<AddressCase> cases;
    for (ServerKind kind : allServerKinds()) {
        for (Route route : {Route::Ipv6, Route::Ipv6Bracketed, Route::Ipv4ExtendedFirst, Route::Ipv4ExtendedOnly}) {
            for (bool passive : {true, false}) cases.push_back({kind, route, passive});
        }
    }
    return cases;
}

bool onIpv6(Route route) { return route == Route::Ipv6 || route == Route::Ipv6Bracketed; }

std::string stringParameter(int32_t code) {
    char buffer[128] = {};
    xfrGetString(0, code, buffer, sizeof buffer - 1);
    return buffer;
}

class ExtendedAddresses : public ::testing::TestWithParam<AddressCase> {
protected:
    ExtendedAddresses() { useShortWaits(5000); }
    SettingsGuard settingsGuard;
};

}  // namespace

TEST_P(ExtendedAddresses, EveryOperationMovesBytesUnchanged) {
    const AddressCase& c = GetParam();
    RealServer server(c.server, onIpv6(c.route) ? Loopback::V6 : Loopback::V4);
    XFR_REQUIRE_SERVER(server);
    AttachedLibrary library(1);
    TempDir dir;
    ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
    const std::string logPath = dir.file("extended.log");
    ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    if (c.route == Route::Ipv4ExtendedFirst) xfrSetInteger(0, XFR_SET_EXTENDED_DATA, XFR_EXTENDED_FIRST);
    if (c.route == Route::Ipv4ExtendedOnly) xfrSetInteger(0, XFR_SET_EXTENDED_DATA, XFR_EXTENDED_ONLY);
    const std::string host = c.route == Route::Ipv6Bracketed ? "[" + server.host() + "]" : server.host();
    ASSERT_EQ(xfrConnect(0, host.c_str(), server.user().c_str(), server.password().c_str()), 0) << logTail(logPath);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_ADDRESS_FAMILY), onIpv6(c.route) ? 6 : 4);
    EXPECT_EQ(stringParameter(XFR_GET_SERVER_IP), server.host());
    EXPECT_EQ(stringParameter(XFR_GET_LOCAL_IP), server.host());
    ASSERT_EQ(xfrSetMode(0, 'B'), 0) << logTail(logPath);
    xfrSetInteger(0, XFR_SET_PASSIVE, c.passive ? 1 : 0);

    const std::string data = randomBytes(200000, static_cast<uint32_t>(c.route) * 2 + (c.passive ? 1 : 0));
    ASSERT_TRUE(server.writeFile("down.bin", data));
    ASSERT_EQ(xfrGetFile(0, "down.bin"), 0) << logTail(logPath);
    EXPECT_TRUE(readFile(dir.file("down.bin")) == data);

    writeFile(dir.file("up.bin"), data);
    ASSERT_EQ(xfrPutFile(0, "up.bin"), 0) << logTail(logPath);
    std::string uploaded;
    ASSERT_TRUE(server.readFile("up.bin", uploaded));
    EXPECT_TRUE(uploaded == data);

    char listing[4096] = {};
    ASSERT_GT(xfrGetList(0, XFR_LIST_FULL, listing, sizeof listing), 0) << logTail(logPath);
    EXPECT_NE(std::string(listing).find("down.bin"), std::string::npos) << listing;
    char names[4096] = {};
    ASSERT_GT(xfrGetList(0, XFR_LIST_NAMES, names, sizeof names), 0) << logTail(logPath);
    EXPECT_NE(std::string(names).find("up.bin"), std::string::npos) << names;

    // A restarted download and an appending upload.
    const size_t offset = data.size() / 3;
    writeFile(dir.file("part.bin"), data.substr(0, offset));
    xfrSetInteger(0, XFR_SET_RESTART_APPEND, 1);
    xfrSetInteger(0, XFR_SET_RESTART_OFFSET, static_cast<int32_t>(offset));
    xfrSetInteger(0, XFR_SET_LOCAL_FILE_OFFSET, static_cast<int32_t>(offset));
    ASSERT_EQ(xfrGetFile(0, "down.bin:part.bin"), 0) << logTail(logPath);
    EXPECT_TRUE(readFile(dir.file("part.bin")) == data);
    ASSERT_TRUE(server.writeFile("grow.bin", data.substr(0, offset)));
    writeFile(dir.file("tail.bin"), data.substr(offset));
    xfrSetInteger(0, XFR_SET_RESTART_APPEND, 1);
    ASSERT_EQ(xfrPutFile(0, "tail.bin:grow.bin"), 0) << logTail(logPath);
    std::string grown;
    ASSERT_TRUE(server.readFile("grow.bin", grown));
    EXPECT_TRUE(grown == data);

    // Only the extended commands went: the log shows no PASV or PORT.
    const std::string log = readFile(logPath);
    EXPECT_EQ(log.find("S: PASV"), std::string::npos) << logTail(logPath);
    EXPECT_EQ(log.find("S: PORT"), std::string::npos) << logTail(logPath);
    EXPECT_NE(log.find(c.passive ? "S: EPSV" : "S: EPRT"), std::string::npos) << logTail(logPath);
    EXPECT_EQ(xfrClose(0), 1);
}

INSTANTIATE_TEST_SUITE_P(All, ExtendedAddresses, ::testing::ValuesIn(allCases()), caseName);

// A name that resolves to both families reaches a server that listens on
// one, whichever the resolver lists first (the other refuses and the next
// is tried); the family setting keeps the connect to its family. The
// resolver is the test's, so that the machine's host table does not matter.
std::vector<xfr::platform::SocketAddress> bothLoopbacks;

int32_t resolveToBothLoopbacks(const char*, uint16_t family, xfr::platform::SocketAddress* out, int32_t max) {
    int32_t count = 0;
    for (const auto& address : bothLoopbacks) {
        if ((family == 0 || family == address.family) && count < max) out[count++] = address;
    }
    return count > 0 ? count : xfr::platform::NetError::kNoData;
}

TEST(ExtendedAddressNames, ANameOfBothFamiliesReachesAServerOnEitherLoopback) {
    SettingsGuard settingsGuard;
    RestoreSystemCalls systemCallsGuard;
    useShortWaits(5000);
    xfr::platform::SocketAddress inet6{};
    inet6.family = xfr::platform::kAddressFamilyInet6;
    inet6.address6[15] = 1;
    const xfr::platform::SocketAddress inet = xfr::platform::inetAddress(0x7F000001, 0);
    for (Loopback loopback : {Loopback::V4, Loopback::V6}) {
        RealServer server(ServerKind::Pyftpdlib, loopback);
        XFR_REQUIRE_SERVER(server);
        for (bool inet6First : {true, false}) {
            bothLoopbacks = inet6First ? std::vector{inet6, inet} : std::vector{inet, inet6};
            AttachedLibrary library(1);
            ScopedSystemCall resolve(&xfr::platform::SystemCalls::resolveHost, resolveToBothLoopbacks);
            xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
            ASSERT_EQ(xfrConnect(0, "both.example.test", server.user().c_str(), server.password().c_str()), 0)
                << server.host() << (inet6First ? " after ::1" : " after 127.0.0.1");
            EXPECT_EQ(stringParameter(XFR_GET_SERVER_IP), server.host());
            EXPECT_EQ(xfrClose(0), 1);
            // The other family only: nothing listens there.
            xfrSetInteger(0, XFR_SET_ADDRESS_FAMILY, loopback == Loopback::V4 ? XFR_FAMILY_IPV6 : XFR_FAMILY_IPV4);
            EXPECT_EQ(xfrConnect(0, "both.example.test", server.user().c_str(), server.password().c_str()),
                      XFR_CONNECTION_REFUSED);
            xfrClose(0);
        }
    }
}

// Explicit TLS over IPv6, the certificate checked against the address.
TEST(ExtendedAddressTls, ExplicitTlsOverIpv6VerifiesTheAddress) {
    SettingsGuard settingsGuard;
    useShortWaits(5000);
    const TestCertificates& certificates = TestCertificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.why();
    RealServer server(ServerKind::Vsftpd, Loopback::V6, ServerTls{ServerTls::Mode::Explicit});
    XFR_REQUIRE_SERVER(server);
    AttachedLibrary library(1);
    TempDir dir;
    ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
    const std::string logPath = dir.file("tls6.log");
    ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
    if (xfrSetInteger(0, XFR_SET_TLS_MODE, XFR_TLS_EXPLICIT) != XFR_TLS_EXPLICIT) GTEST_SKIP() << "built without TLS";
    ASSERT_EQ(xfrSetString(0, XFR_SET_TLS_CA_FILE, certificates.caFile().c_str()), 1);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    ASSERT_EQ(xfrConnect(0, "::1", server.user().c_str(), server.password().c_str()), 0) << logTail(logPath);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_TLS_PROTECTED) & 1, 1);
    xfrSetMode(0, 'B');
    for (bool passive : {true, false}) {
        xfrSetInteger(0, XFR_SET_PASSIVE, passive ? 1 : 0);
        const std::string data = randomBytes(100000, passive ? 7 : 8);
        ASSERT_TRUE(server.writeFile("t.bin", data));
        ASSERT_EQ(xfrGetFile(0, "t.bin"), 0) << logTail(logPath);
        EXPECT_TRUE(readFile(dir.file("t.bin")) == data);
        ASSERT_EQ(xfrPutFile(0, "t.bin:back.bin"), 0) << logTail(logPath);
        std::string back;
        ASSERT_TRUE(server.readFile("back.bin", back));
        EXPECT_TRUE(back == data);
    }
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_TLS_PROTECTED), 3);
    EXPECT_EQ(xfrClose(0), 1);
}

// An IPv6 local control address binds the control socket (and so the
// listener of active mode) to it, and keeps the connect to IPv6.
TEST(ExtendedAddressNames, AnIpv6LocalAddressBindsTheControlConnection) {
    SettingsGuard settingsGuard;
    useShortWaits(5000);
    RealServer server(ServerKind::Pyftpdlib, Loopback::V6);
    XFR_REQUIRE_SERVER(server);
    AttachedLibrary library(1);
    TempDir dir;
    ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
    ASSERT_EQ(xfrSetString(0, XFR_SET_LOCAL_ADDRESS, "[::1]"), 1);
    EXPECT_EQ(xfrSetString(0, XFR_SET_LOCAL_ADDRESS, "::1::"), XFR_CANNOT_COMPLY);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    ASSERT_EQ(xfrConnect(0, "::1", server.user().c_str(), server.password().c_str()), 0);
    EXPECT_EQ(stringParameter(XFR_GET_LOCAL_IP), "::1");
    ASSERT_TRUE(server.writeFile("a.txt", "abc"));
    xfrSetInteger(0, XFR_SET_PASSIVE, 0);
    ASSERT_EQ(xfrGetFile(0, "a.txt"), 0);
    EXPECT_EQ(readFile(dir.file("a.txt")), "abc");
    EXPECT_EQ(xfrClose(0), 1);
    // An IPv4 server is of the other family.
    EXPECT_EQ(xfrConnect(0, "127.0.0.1", server.user().c_str(), server.password().c_str()),
              xfr::platform::NetError::kNoData);
    xfrClose(0);
}
