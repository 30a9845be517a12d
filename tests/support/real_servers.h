// Real FTP servers for integration tests: each RealServer starts one of four
// servers on 127.0.0.1 (or ::1, when asked) and a port reserved for it (support/test_sockets.h),
// with a configuration and a root directory of its own under a temporary
// directory, waits for its 220 greeting and stops it (the whole process
// group) when destroyed. vsftpd's per-session processes leave that group;
// they end when their client disconnects.
//
//   TEST_P(Transfers, RoundTrip) {
//       RealServer server(GetParam());
//       XFR_REQUIRE_SERVER(server);  // skips when the package is not installed
//       server.writeFile("a.txt", "abc");
//       ... connect to server.host(), server.port() as server.user() ...
//   }
//   INSTANTIATE_TEST_SUITE_P(All, Transfers, ::testing::ValuesIn(allServerKinds()), ServerCaseName());
//
//   RealServer server6(ServerKind::Proftpd, Loopback::V6);  // host() is "::1"
//
// The binaries come from .ci/install-ftp-servers.sh, unpacked under
// $XFR_SERVER_ROOT (default /opt/xfr-ftp-servers); pyftpdlib from
// python3-pyftpdlib, run by /usr/bin/python3.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace xfr::test {

enum class ServerKind { Vsftpd, Proftpd, PureFtpd, Pyftpdlib };

const std::vector<ServerKind>& allServerKinds();
// "vsftpd", "proftpd", "pureftpd", "pyftpdlib": usable as a test name.
const char* serverName(ServerKind kind);
// The test-name generator of a suite over ServerKind ("vsftpd", ...), for
// INSTANTIATE_TEST_SUITE_P.
struct ServerCaseName {
    template <typename ParamInfo>
    std::string operator()(const ParamInfo& info) const {
        return serverName(info.param);
    }
};
void PrintTo(ServerKind kind, std::ostream* out);  // names it in test output

// The loopback address a server listens on, and the one its passive replies
// and its active connections use: 127.0.0.1 or ::1.
enum class Loopback { V4, V6 };
const char* loopbackAddress(Loopback loopback);  // "127.0.0.1", "::1"

// Certificates made once per test process with the openssl command, in a
// directory of their own: a test CA, a server certificate it signed for
// 127.0.0.1, ::1 and localhost, one it signed for another host only, a client
// certificate it signed, and a self-signed one for 127.0.0.1. Each certificate's key is beside it
// ("server.pem" and "server.key").
class TestCertificates {
public:
    // The one set of the process; ok() is false (and why() says why) when
    // the openssl command failed.
    static const TestCertificates& get();
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    std::string caFile() const { return dir_ + "/ca.pem"; }
    std::string cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

private:
    TestCertificates();
    bool ok_ = false;
    std::string why_;
    std::string dir_;
};

// FTP over TLS on a real server: each of the four requires it for the login
// and the data (proftpd through mod_tls, unpacked beside it).
struct ServerTls {
    enum class Mode { None, Explicit, Implicit };
    Mode mode = Mode::None;
    std::string certificate = "server";  // a TestCertificates name
    bool requireReuse = true;             // vsftpd's require_ssl_reuse
    bool requireDataTls = true;           // vsftpd's force_local_data_ssl
    bool requireClientCertificate = false;  // vsftpd's require_cert, signed by the test CA
};

class RealServer {
public:
    enum class State { Running, Unavailable, Failed };

    explicit RealServer(ServerKind kind);
    // FTP over TLS as `tls` says (Linux only: the Windows build's fixture
    // host starts plain servers).
    RealServer(ServerKind kind, ServerTls tls);
    // With further lines of vsftpd's configuration ("max_per_ip=2\n"), for
    // tests of a server's limits; the other servers ignore them.
    RealServer(ServerKind kind, ServerTls tls, std::string vsftpdSettings);
    // On ::1 with Loopback::V6 (Linux only); the others are on 127.0.0.1.
    RealServer(ServerKind kind, Loopback loopback, ServerTls tls = {}, std::string vsftpdSettings = "");
    ~RealServer();  // stops the server (bounded) and removes its directory
    RealServer(const RealServer&) = delete;
    RealServer& operator=(const RealServer&) = delete;

    ServerKind kind() const { return kind_; }
    const char* name() const { return serverName(kind_); }
    State state() const { return state_; }
    // Why it is unavailable (package or test account missing, or, for the
    // three daemons, not run as root) or failed (with the end of its log).
    const std::string& reason() const { return reason_; }

    Loopback loopback() const { return loopback_; }
    const std::string& host() const { return host_; }  // "127.0.0.1" or "::1"
    uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // The directory on disk that the user sees as "/".
    const std::string& root() const { return root_; }

    // Files in the root, owned by the user the server works as, so that it
    // may overwrite, append to and delete them. `name` is relative ("d/a.txt").
    bool writeFile(const std::string& name, const std::string& bytes) const;
    bool makeDirectory(const std::string& name) const;
    // The file's bytes; empty and false when it cannot be read.
    bool readFile(const std::string& name, std::string& bytes) const;
    std::string path(const std::string& name) const { return root_ + "/" + name; }

private:
    bool prepare();
    std::vector<std::string> commandLine();
    bool launch(const std::vector<std::string>& argv);
    bool waitForGreeting(std::string& why, bool& exited);
    bool reservePort(std::string& why);
    void releasePort();
    void stop();
    std::string logTail() const;
    bool own(const std::string& path) const;

    ServerKind kind_;
    Loopback loopback_ = Loopback::V4;
    ServerTls tls_;
    std::string vsftpdSettings_;
    State state_ = State::Failed;
    std::string reason_;
    std::string host_ = "127.0.0.1";
    uint16_t port_ = 0;
    int portLock_ = -1;  // held while port_ is this server's
    std::string user_ = "xfrtest";
    std::string password_ = "xfrtest-pass";
    std::string binary_;
    std::string dir_;   // temporary: configuration, logs, root
    std::string root_;
    uid_t uid_ = 0;     // what the server switches to after login
    gid_t gid_ = 0;
    pid_t pid_ = -1;    // also the process group
};

}  // namespace xfr::test

// In a test body: skips when the server's package is missing, fails when it
// is installed but does not start.
#define XFR_REQUIRE_SERVER(server)                                              \
    do {                                                                        \
        if ((server).state() == ::xfr::test::RealServer::State::Unavailable)    \
            GTEST_SKIP() << (server).name() << ": " << (server).reason();       \
        if ((server).state() != ::xfr::test::RealServer::State::Running)        \
            FAIL() << (server).name() << ": " << (server).reason();             \
    } while (0)
