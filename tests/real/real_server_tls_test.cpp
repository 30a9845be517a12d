// FTP over TLS against real servers that require it for the login and the
// data (vsftpd with require_ssl_reuse, proftpd's TLS module with session
// reuse required, pure-ftpd -Y 3, pyftpdlib's TLS handler), in passive and
// active mode: downloads, uploads, listings, a restarted download and an
// appending upload, byte for byte; implicit TLS; and the certificate checks
// that must refuse a server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "net/tls.h"
#include "support/scripted_server.h"
#include "support/library_test_support.h"
#include "support/real_servers.h"
#include "support/system_calls.h"
#include "support/test_sockets.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

enum class Operation { Download, Upload, List, Nlst, RestartDownload, AppendUpload };

struct TlsCase {
    ServerKind server;
    bool passive;
    Operation operation;
};

const char* operationName(Operation operation) {
    switch (operation) {
        case Operation::Download: return "Download";
        case Operation::Upload: return "Upload";
        case Operation::List: return "List";
        case Operation::Nlst: return "Nlst";
        case Operation::RestartDownload: return "RestartDownload";
        case Operation::AppendUpload: return "AppendUpload";
    }
    return "?";
}

std::string caseName(const ::testing::TestParamInfo<TlsCase>& info) {
    return std::string(serverName(info.param.server)) + (info.param.passive ? "_Passive_" : "_Active_") +
           operationName(info.param.operation);
}

void PrintTo(const TlsCase& c, std::ostream* out) {
    *out << caseName(::testing::TestParamInfo<TlsCase>(c, 0));
}

std::vector<TlsCase> allCases() {
    std::vector<TlsCase> cases;
    for (ServerKind kind : allServerKinds()) {
        for (bool passive : {true, false}) {
            for (Operation operation : {Operation::Download, Operation::Upload, Operation::List, Operation::Nlst,
                                        Operation::RestartDownload, Operation::AppendUpload}) {
                cases.push_back({kind, passive, operation});
            }
        }
    }
    return cases;
}

// A channel set up for TLS against the test CA, its log in dir.
void setUpTls(const TempDir& dir, int32_t mode, const std::string& caFile) {
    ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
    ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, dir.file("tls.log").c_str()), 0);
    ASSERT_EQ(xfrSetInteger(0, XFR_SET_TLS_MODE, mode), mode);
    if (!caFile.empty()) {
        ASSERT_EQ(xfrSetString(0, XFR_SET_TLS_CA_FILE, caFile.c_str()), 1);
    }
}

std::string stringParameter(int32_t code) {
    char buffer[256] = {};
    xfrGetString(0, code, buffer, sizeof buffer - 1);
    return buffer;
}

class RealServerTls : public ::testing::TestWithParam<TlsCase> {
protected:
    RealServerTls() { useShortWaits(5000); }
    SettingsGuard settingsGuard;
};

}  // namespace

TEST_P(RealServerTls, ProtectedSessionMovesBytesUnchanged) {
    if (!xfr::tlsBuilt()) GTEST_SKIP() << "built without TLS";
    const TlsCase& c = GetParam();
    RealServer server(c.server, ServerTls{ServerTls::Mode::Explicit});
    XFR_REQUIRE_SERVER(server);
    AttachedLibrary library(1);
    TempDir dir;
    setUpTls(dir, XFR_TLS_EXPLICIT, TestCertificates::get().caFile());
    const std::string logPath = dir.file("tls.log");
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    ASSERT_EQ(xfrConnect(0, server.host().c_str(), server.user().c_str(), server.password().c_str()), 0)
        << logTail(logPath);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_TLS_PROTECTED), 1);
    EXPECT_GE(xfrGetInteger(0, XFR_GET_TLS_VERSION), 12);
    EXPECT_EQ(stringParameter(XFR_GET_TLS_VERSION_TEXT).rfind("TLSv1.", 0), 0u);
    EXPECT_FALSE(stringParameter(XFR_GET_TLS_CIPHER).empty());
    ASSERT_EQ(xfrSetMode(0, 'B'), 0) << logTail(logPath);
    xfrSetInteger(0, XFR_SET_PASSIVE, c.passive ? 1 : 0);

    // Larger than a TLS record and than the receive ring, not a multiple of either.
    const std::string data = randomBytes(1024 * 1024 + 333, c.passive ? 7 : 8);
    std::string expected = data;
    std::string actual;
    switch (c.operation) {
        case Operation::Download:
            ASSERT_TRUE(server.writeFile("file.bin", data));
            ASSERT_EQ(xfrGetFile(0, "file.bin"), 0) << logTail(logPath);
            actual = readFile(dir.file("file.bin"));
            break;
        case Operation::Upload:
            writeFile(dir.file("file.bin"), data);
            ASSERT_EQ(xfrPutFile(0, "file.bin"), 0) << logTail(logPath);
            ASSERT_TRUE(server.readFile("file.bin", actual));
            break;
        case Operation::List:
        case Operation::Nlst: {
            ASSERT_TRUE(server.writeFile("alpha.txt", "a"));
            ASSERT_TRUE(server.writeFile("beta.txt", "b"));
            char buffer[8192] = {};
            const int32_t type = c.operation == Operation::List ? XFR_LIST_FULL : XFR_LIST_NAMES;
            ASSERT_GE(xfrGetList(0, type, buffer, sizeof buffer), 0) << logTail(logPath);
            const std::string listing = buffer;
            EXPECT_NE(listing.find("alpha.txt"), std::string::npos) << listing;
            EXPECT_NE(listing.find("beta.txt"), std::string::npos) << listing;
            expected = actual = "";
            break;
        }
        case Operation::RestartDownload: {
            const size_t offset = data.size() / 3;
            ASSERT_TRUE(server.writeFile("file.bin", data));
            writeFile(dir.file("local.bin"), data.substr(0, offset));
            xfrSetInteger(0, XFR_SET_RESTART_APPEND, 1);
            xfrSetInteger(0, XFR_SET_RESTART_OFFSET, static_cast<int32_t>(offset));
            xfrSetInteger(0, XFR_SET_LOCAL_FILE_OFFSET, static_cast<int32_t>(offset));
            ASSERT_EQ(xfrGetFile(0, "file.bin:local.bin"), 0) << logTail(logPath);
            actual = readFile(dir.file("local.bin"));
            break;
        }
        case Operation::AppendUpload: {
            const size_t split = data.size() / 2;
            ASSERT_TRUE(server.writeFile("file.bin", data.substr(0, split)));
            writeFile(dir.file("tail.bin"), data.substr(split));
            xfrSetInteger(0, XFR_SET_RESTART_APPEND, 1);
            ASSERT_EQ(xfrPutFile(0, "tail.bin:file.bin"), 0) << logTail(logPath);
            ASSERT_TRUE(server.readFile("file.bin", actual));
            break;
        }
    }
    EXPECT_TRUE(actual == expected) << actual.size() << " bytes, expected " << expected.size() << "\n"
                                    << logTail(logPath);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_TLS_PROTECTED), 3);
    EXPECT_EQ(xfrClose(0), 1);
    const std::string log = readFile(logPath);
    EXPECT_NE(log.find("TLS established (TLSv1."), std::string::npos);
    EXPECT_NE(log.find("S: PROT P"), std::string::npos);
    EXPECT_EQ(log.find(server.password()), std::string::npos) << "the password reached the log";
}

INSTANTIATE_TEST_SUITE_P(All, RealServerTls, ::testing::ValuesIn(allCases()), caseName);

namespace {

class VsftpdTls : public ::testing::Test {
protected:
    VsftpdTls() { useShortWaits(5000); }
    SettingsGuard settingsGuard;
};

// A download and an upload over a session started as the server says.
void roundTrip(const RealServer& server, const TempDir& dir, bool passive) {
    const std::string logPath = dir.file("tls.log");
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    ASSERT_EQ(xfrConnect(0, server.host().c_str(), server.user().c_str(), server.password().c_str()), 0)
        << logTail(logPath);
    ASSERT_EQ(xfrSetMode(0, 'B'), 0) << logTail(logPath);
    xfrSetInteger(0, XFR_SET_PASSIVE, passive ? 1 : 0);
    const std::string data = randomBytes(300000, 3);
    ASSERT_TRUE(server.writeFile("down.bin", data));
    ASSERT_EQ(xfrGetFile(0, "down.bin"), 0) << logTail(logPath);
    EXPECT_TRUE(readFile(dir.file("down.bin")) == data);
    writeFile(dir.file("up.bin"), data);
    ASSERT_EQ(xfrPutFile(0, "up.bin"), 0) << logTail(logPath);
    std::string uploaded;
    ASSERT_TRUE(server.readFile("up.bin", uploaded));
    EXPECT_TRUE(uploaded == data);
    EXPECT_EQ(xfrClose(0), 1);
}

}  // namespace

// The two servers here that speak implicit TLS.
class ImplicitTls : public VsftpdTls {};

TEST_F(ImplicitTls, FromTheFirstByteOnVsftpdAndProftpd) {
    if (!xfr::tlsBuilt()) GTEST_SKIP() << "built without TLS";
    for (ServerKind kind : {ServerKind::Vsftpd, ServerKind::Proftpd}) {
        SCOPED_TRACE(serverName(kind));
        RealServer server(kind, ServerTls{ServerTls::Mode::Implicit});
        XFR_REQUIRE_SERVER(server);
        AttachedLibrary library(1);
        TempDir dir;
        setUpTls(dir, XFR_TLS_IMPLICIT, TestCertificates::get().caFile());
        for (bool passive : {true, false}) {
            SCOPED_TRACE(passive ? "passive" : "active");
            roundTrip(server, dir, passive);
        }
        EXPECT_EQ(readFile(dir.file("tls.log")).find("AUTH TLS"), std::string::npos);
    }
}

TEST_F(VsftpdTls, DataWithoutSessionReuseRequired) {
    if (!xfr::tlsBuilt()) GTEST_SKIP() << "built without TLS";
    ServerTls tls{ServerTls::Mode::Explicit};
    tls.requireReuse = false;
    RealServer server(ServerKind::Vsftpd, tls);
    XFR_REQUIRE_SERVER(server);
    AttachedLibrary library(1);
    TempDir dir;
    setUpTls(dir, XFR_TLS_EXPLICIT, TestCertificates::get().caFile());
    roundTrip(server, dir, true);
}

// A protected session the application never closed is given back by the
// release: its link no longer answers for the socket number, which the next
// session's plain connection may well get.
TEST_F(VsftpdTls, ReleaseWithTheSessionOpenGivesItsTlsBack) {
    if (!xfr::tlsBuilt()) GTEST_SKIP() << "built without TLS";
    RealServer server(ServerKind::Vsftpd, ServerTls{ServerTls::Mode::Explicit});
    XFR_REQUIRE_SERVER(server);
    TempDir dir;
    // Listening before the release, so that the next control connection can
    // take the number the protected one had.
    ScriptedServer plain({Send("220 Ready\r\n"), Login("bob", "secret"), Expect("SIZE a"), Send("213 77\r\n")},
                         15000);
    ASSERT_EQ(xfrAttach(1, 0), 1);
    setUpTls(dir, XFR_TLS_EXPLICIT, TestCertificates::get().caFile());
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    ASSERT_EQ(xfrConnect(0, server.host().c_str(), server.user().c_str(), server.password().c_str()), 0)
        << logTail(dir.file("tls.log"));
    EXPECT_GT(xfrGetInteger(0, XFR_GET_TLS_PROTECTED), 0);
    EXPECT_EQ(xfrRelease(), 1);

    AttachedLibrary library(1);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, plain.port());
    ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << plain.report();
    EXPECT_EQ(xfrGetFileSize(0, "a"), 77) << plain.report();
}

// An upload whose local file fails to read ends with the data connection
// reset and no close_notify before it: a TLS server takes close_notify for
// the end of the file and would keep the bytes so far as the whole of it.
int32_t readsBeforeTheFault = 0;

int32_t readThatFails(xfr::platform::FileHandle file, void* buffer, uint32_t count) {
    if (readsBeforeTheFault-- <= 0) return -1;
    return xfr::platform::defaultSystemCalls().fileRead(file, buffer, count);
}

TEST_F(VsftpdTls, UploadThatFailsOnTheLocalFileLeavesNoCompleteFile) {
    if (!xfr::tlsBuilt()) GTEST_SKIP() << "built without TLS";
    RealServer server(ServerKind::Vsftpd, ServerTls{ServerTls::Mode::Explicit});
    XFR_REQUIRE_SERVER(server);
    AttachedLibrary library(1);
    TempDir dir;
    setUpTls(dir, XFR_TLS_EXPLICIT, TestCertificates::get().caFile());
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    ASSERT_EQ(xfrConnect(0, server.host().c_str(), server.user().c_str(), server.password().c_str()), 0);
    ASSERT_EQ(xfrSetMode(0, 'B'), 0);
    xfrSetInteger(0, XFR_SET_BLOCK_SIZE, 4096);
    writeFile(dir.file("up.bin"), randomBytes(200000, 7));
    readsBeforeTheFault = 1;  // after the first 128 KiB (or 4 KiB, one block at a time)
    {
        ScopedSystemCall reads(&xfr::platform::SystemCalls::fileRead, readThatFails);
        EXPECT_EQ(xfrPutFile(0, "up.bin"), XFR_FILE_IO);
    }
    xfrCommand(0, "NOOP");  // takes STOR's final reply first
    const std::string log = readFile(dir.file("tls.log"));
    const size_t stor = log.find("STOR up.bin");
    ASSERT_NE(stor, std::string::npos) << log;
    // The late reply, however it was taken, is logged as "[426 Failure reading network stream.]".
    EXPECT_EQ(log.find("[226 ", stor), std::string::npos) << log.substr(stor);
    EXPECT_NE(log.find("[426 ", stor), std::string::npos) << log.substr(stor);
    xfrClose(0);
}

TEST_F(VsftpdTls, ClearDataUnderProtC) {
    if (!xfr::tlsBuilt()) GTEST_SKIP() << "built without TLS";
    ServerTls tls{ServerTls::Mode::Explicit};
    tls.requireDataTls = false;
    RealServer server(ServerKind::Vsftpd, tls);
    XFR_REQUIRE_SERVER(server);
    AttachedLibrary library(1);
    TempDir dir;
    setUpTls(dir, XFR_TLS_EXPLICIT, TestCertificates::get().caFile());
    ASSERT_EQ(xfrSetInteger(0, XFR_SET_TLS_DATA_PROTECTION, 0), 0);
    roundTrip(server, dir, true);
    EXPECT_NE(readFile(dir.file("tls.log")).find("S: PROT C"), std::string::npos);
    EXPECT_EQ(readFile(dir.file("tls.log")).find("TLS data connection"), std::string::npos);
}

TEST_F(VsftpdTls, ProtCWhereDataMustBePrivateSendsNothingInTheClear) {
    if (!xfr::tlsBuilt()) GTEST_SKIP() << "built without TLS";
    // pyftpdlib takes PROT C, then refuses the data connection with 550.
    RealServer server(ServerKind::Pyftpdlib, ServerTls{ServerTls::Mode::Explicit});
    XFR_REQUIRE_SERVER(server);
    AttachedLibrary library(1);
    TempDir dir;
    setUpTls(dir, XFR_TLS_EXPLICIT, TestCertificates::get().caFile());
    ASSERT_EQ(xfrSetInteger(0, XFR_SET_TLS_DATA_PROTECTION, 0), 0);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    ASSERT_EQ(xfrConnect(0, server.host().c_str(), server.user().c_str(), server.password().c_str()), 0);
    ASSERT_TRUE(server.writeFile("down.bin", "secret bytes"));
    EXPECT_EQ(xfrGetFile(0, "down.bin"), XFR_SERVER_ERROR) << logTail(dir.file("tls.log"));
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 550);
    EXPECT_EQ(readFile(dir.file("down.bin")), "");
    EXPECT_EQ(xfrClose(0), 1);
}

// A server that asks for a client certificate signed by its CA: the
// certificate and key settings give one, and without them the handshake fails
// before the login.
TEST_F(VsftpdTls, ClientCertificateWhereTheServerRequiresOne) {
    if (!xfr::tlsBuilt()) GTEST_SKIP() << "built without TLS";
    ServerTls tls{ServerTls::Mode::Explicit};
    tls.requireClientCertificate = true;
    RealServer server(ServerKind::Vsftpd, tls);
    XFR_REQUIRE_SERVER(server);
    AttachedLibrary library(1);
    TempDir dir;
    const TestCertificates& certificates = TestCertificates::get();
    setUpTls(dir, XFR_TLS_EXPLICIT, certificates.caFile());
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    // TLS 1.3: the server's refusal comes after the client's side of the
    // handshake, as an alert that ends the link; USER's send (-21) or the
    // read of its reply (-1, as the connection is gone) fails on it at once,
    // with no tries until the response wait, naming why.
    const int32_t refused =
        xfrConnect(0, server.host().c_str(), server.user().c_str(), server.password().c_str());
    EXPECT_TRUE(refused == XFR_WRITE_ERROR || refused == XFR_SOCKET_CLOSED) << refused << "\n"
                                                                             << logTail(dir.file("tls.log"));
    EXPECT_EQ(readFile(dir.file("tls.log")).find("S: PASS"), std::string::npos) << logTail(dir.file("tls.log"));
    const std::string log = readFile(dir.file("tls.log"));
    EXPECT_NE(log.find("TLS connection failed: "), std::string::npos) << logTail(dir.file("tls.log"));
    size_t failedSends = 0;
    for (size_t at = log.find("):-21\r\n"); at != std::string::npos; at = log.find("):-21\r\n", at + 1)) {
        ++failedSends;
    }
    EXPECT_LE(failedSends, 2u) << "a broken link is not tried again\n" << logTail(dir.file("tls.log"));
    EXPECT_NE(stringParameter(XFR_GET_TLS_FAILURE).find("certificate required"), std::string::npos)
        << stringParameter(XFR_GET_TLS_FAILURE);

    ASSERT_EQ(xfrSetString(0, XFR_SET_TLS_CLIENT_CERT, certificates.cert("client").c_str()), 1);
    ASSERT_EQ(xfrSetString(0, XFR_SET_TLS_CLIENT_KEY, certificates.key("client").c_str()), 1);
    roundTrip(server, dir, true);
}

// The CA from a hashed directory in place of a file, and TLS 1.3 as the
// lowest version: the session says which version it got.
TEST_F(VsftpdTls, CaDirectoryAndTls13AsTheLowestVersion) {
    if (!xfr::tlsBuilt()) GTEST_SKIP() << "built without TLS";
    RealServer server(ServerKind::Vsftpd, ServerTls{ServerTls::Mode::Explicit});
    XFR_REQUIRE_SERVER(server);
    AttachedLibrary library(1);
    TempDir dir;
    TempDir caDir;
    writeFile(caDir.file("test-ca.pem"), readFile(TestCertificates::get().caFile()));
    ASSERT_EQ(std::system(("/usr/bin/openssl rehash " + caDir.path() + " >/dev/null 2>&1").c_str()), 0);
    setUpTls(dir, XFR_TLS_EXPLICIT, "");
    ASSERT_EQ(xfrSetString(0, XFR_SET_TLS_CA_DIR, caDir.path().c_str()), 1);
    ASSERT_EQ(xfrSetInteger(0, XFR_SET_TLS_MIN_VERSION, 13), 13);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    ASSERT_EQ(xfrConnect(0, server.host().c_str(), server.user().c_str(), server.password().c_str()), 0)
        << logTail(dir.file("tls.log"));
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_TLS_VERSION), 13);
    EXPECT_EQ(stringParameter(XFR_GET_TLS_VERSION_TEXT), "TLSv1.3");
    EXPECT_EQ(xfrClose(0), 1);
}

// Certificates that must be refused, and the settings that let one through.
struct CertificateCase {
    const char* name;
    const char* serverCertificate;
    const char* connectAs;  // the host name the client checks
    const char* caCertificate;  // a TestCertificates name for the CA file; "" for the system's store
    bool verify;
    int32_t expected;
};

class VsftpdCertificates : public ::testing::TestWithParam<CertificateCase> {
protected:
    VsftpdCertificates() { useShortWaits(5000); }
    SettingsGuard settingsGuard;
};

TEST_P(VsftpdCertificates, ConnectResult) {
    if (!xfr::tlsBuilt()) GTEST_SKIP() << "built without TLS";
    const CertificateCase& c = GetParam();
    ServerTls tls{ServerTls::Mode::Explicit};
    tls.certificate = c.serverCertificate;
    RealServer server(ServerKind::Vsftpd, tls);
    XFR_REQUIRE_SERVER(server);
    AttachedLibrary library(1);
    TempDir dir;
    setUpTls(dir, XFR_TLS_EXPLICIT,
             *c.caCertificate != '\0' ? TestCertificates::get().cert(c.caCertificate) : "");
    ASSERT_EQ(xfrSetInteger(0, XFR_SET_TLS_VERIFY, c.verify ? 1 : 0), c.verify ? 1 : 0);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    const int32_t result = xfrConnect(0, c.connectAs, server.user().c_str(), server.password().c_str());
    const std::string log = readFile(dir.file("tls.log"));
    EXPECT_EQ(result, c.expected) << log;
    if (c.expected < 0) {
        // Refused before the login: no USER went out, the reason is logged.
        EXPECT_EQ(log.find("S: USER"), std::string::npos) << log;
        EXPECT_NE(log.find("handshake failed: "), std::string::npos) << log;
        EXPECT_FALSE(stringParameter(XFR_GET_TLS_FAILURE).empty());
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_TLS_PROTECTED), 0);
    }
    xfrClose(0);
}

INSTANTIATE_TEST_SUITE_P(
    All, VsftpdCertificates,
    ::testing::Values(CertificateCase{"SignedByTestCa", "server", "127.0.0.1", "ca", true, 0},
                      CertificateCase{"ByHostName", "server", "localhost", "ca", true, 0},
                      CertificateCase{"UnknownCaInSystemStore", "server", "127.0.0.1", "", true,
                                      XFR_TLS_UNTRUSTED},
                      CertificateCase{"SelfSigned", "selfsigned", "127.0.0.1", "ca", true, XFR_TLS_UNTRUSTED},
                      CertificateCase{"SelfSignedGivenAsCa", "selfsigned", "127.0.0.1", "selfsigned", true, 0},
                      CertificateCase{"SelfSignedUnverified", "selfsigned", "127.0.0.1", "ca", false, 0},
                      CertificateCase{"OtherHost", "other", "127.0.0.1", "ca", true, XFR_TLS_HOST_MISMATCH},
                      CertificateCase{"OtherHostByName", "other", "localhost", "ca", true,
                                      XFR_TLS_HOST_MISMATCH}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VsftpdTls, ChannelsDrivenTogetherKeepTheirOwnLinks) {
    if (!xfr::tlsBuilt()) GTEST_SKIP() << "built without TLS";
    // Several control and data links at once on one thread, each step of
    // each channel through the same record layer.
    constexpr int kChannels = 3;
    RealServer server(ServerKind::Vsftpd, ServerTls{ServerTls::Mode::Explicit});
    XFR_REQUIRE_SERVER(server);
    AttachedLibrary library(kChannels);
    TempDir dir;
    std::vector<std::string> data;
    for (int channel = 0; channel < kChannels; ++channel) {
        data.push_back(randomBytes(200000 + 1000 * channel, 20 + channel));
        ASSERT_TRUE(server.writeFile("f" + std::to_string(channel) + ".bin", data.back()));
        ASSERT_EQ(xfrSetLocalDir(channel, dir.path().c_str()), 0);
        ASSERT_EQ(xfrSetInteger(channel, XFR_SET_TLS_MODE, XFR_TLS_EXPLICIT), XFR_TLS_EXPLICIT);
        ASSERT_EQ(xfrSetString(channel, XFR_SET_TLS_CA_FILE, TestCertificates::get().caFile().c_str()), 1);
        xfrSetInteger(channel, XFR_SET_SERVER_PORT, server.port());
        xfrSetInteger(channel, XFR_SET_PASSIVE, channel % 2 == 0 ? 1 : 0);
        xfrSetInteger(channel, XFR_SET_AUTO_CALL, 0);
    }
    // Runs every channel's operation to its end, one step each in turn.
    auto driveAll = [&](auto start) {
        std::vector<int32_t> results(kChannels, 1);
        for (int channel = 0; channel < kChannels; ++channel) ASSERT_EQ(start(channel), 0);
        const Deadline deadline = deadlineIn(20000);
        bool running = true;
        while (running && msLeft(deadline) > 0) {
            running = false;
            for (int channel = 0; channel < kChannels; ++channel) {
                if (results[channel] > 0) results[channel] = xfrDriver(channel);
                running = running || results[channel] > 0;
            }
        }
        for (int channel = 0; channel < kChannels; ++channel) EXPECT_EQ(results[channel], 0) << channel;
    };
    driveAll([&](int channel) {
        return xfrConnect(channel, server.host().c_str(), server.user().c_str(), server.password().c_str());
    });
    driveAll([&](int channel) { return xfrSetMode(channel, 'B'); });
    driveAll([&](int channel) {
        const std::string name = "f" + std::to_string(channel) + ".bin";
        return xfrGetFile(channel, name.c_str());
    });
    for (int channel = 0; channel < kChannels; ++channel) {
        EXPECT_TRUE(readFile(dir.file("f" + std::to_string(channel) + ".bin")) == data[channel]) << channel;
        EXPECT_EQ(xfrGetInteger(channel, XFR_GET_TLS_PROTECTED), 3);
        xfrSetInteger(channel, XFR_SET_AUTO_CALL, 1);
        EXPECT_EQ(xfrClose(channel), 1);
    }
}
