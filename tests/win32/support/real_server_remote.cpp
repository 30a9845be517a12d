// RealServer in the Windows build: the fixture host runs the server on the
// Linux side of 127.0.0.1 or ::1 (where the FTP servers are installed) and
// reads and writes the files of its root; root() is the Linux path, for
// messages. The host starts plain servers only: there are no test
// certificates here.
#include "support/real_servers.h"

#include <cstdlib>
#include <utility>

#include "support/fixture_host_client.h"
#include "support/fixture_wire.h"

namespace xfr::test {

TestCertificates::TestCertificates() {
    why_ = "the Windows build has no test certificates: the fixture host starts plain servers";
}

const TestCertificates& TestCertificates::get() {
    static const TestCertificates certificates;
    return certificates;
}

RealServer::RealServer(ServerKind kind) : RealServer(kind, Loopback::V4) {}

RealServer::RealServer(ServerKind kind, ServerTls tls) : RealServer(kind, std::move(tls), "") {}

RealServer::RealServer(ServerKind kind, ServerTls tls, std::string vsftpdSettings)
    : RealServer(kind, Loopback::V4, std::move(tls), std::move(vsftpdSettings)) {}

RealServer::RealServer(ServerKind kind, Loopback loopback, ServerTls tls, std::string vsftpdSettings)
    : kind_(kind), loopback_(loopback), host_(loopbackAddress(loopback)) {
    if (tls.mode != ServerTls::Mode::None || !vsftpdSettings.empty()) {
        reason_ = "the fixture host starts plain servers with their usual settings only";
        return;
    }
    FixtureHostSession& host = sessionOf(this);
    wire::Fields reply;
    if (!host.open({wire::kRealServer, serverName(kind), loopbackAddress(loopback)}, reply)) {
        reason_ = host.error();
        return;
    }
    if (reply.size() != 7) {
        reason_ = "the fixture host's answer is malformed: " + quotedBytes(wire::encodeMessage(reply));
        return;
    }
    state_ = reply[0] == "running" ? State::Running : reply[0] == "unavailable" ? State::Unavailable : State::Failed;
    reason_ = reply[1];
    host_ = reply[2];
    port_ = static_cast<uint16_t>(std::strtol(reply[3].c_str(), nullptr, 10));
    user_ = reply[4];
    password_ = reply[5];
    root_ = reply[6];
}

RealServer::~RealServer() { endSession(this); }

bool RealServer::writeFile(const std::string& name, const std::string& bytes) const {
    wire::Fields reply;
    return sessionOf(this).ask({wire::kWriteFile, name, bytes}, reply) && reply.size() == 1 && reply[0] == "1";
}

bool RealServer::makeDirectory(const std::string& name) const {
    wire::Fields reply;
    return sessionOf(this).ask({wire::kMakeDirectory, name}, reply) && reply.size() == 1 && reply[0] == "1";
}

bool RealServer::readFile(const std::string& name, std::string& bytes) const {
    wire::Fields reply;
    bytes.clear();
    if (!sessionOf(this).ask({wire::kReadFile, name}, reply) || reply.size() != 2 || reply[0] != "1") return false;
    bytes = reply[1];
    return true;
}

}  // namespace xfr::test
