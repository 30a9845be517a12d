// RealServer in the Windows build: the fixture host runs the server on the
// Linux side of 127.0.0.1 (where the FTP servers are installed) and reads and
// writes the files of its root; root() is the Linux path, for messages.
#include "support/real_servers.h"

#include <cstdlib>

#include "support/fixture_host_client.h"
#include "support/fixture_wire.h"

namespace xfr::test {

RealServer::RealServer(ServerKind kind) : kind_(kind) {
    FixtureHostSession& host = sessionOf(this);
    wire::Fields reply;
    if (!host.open({wire::kRealServer, serverName(kind)}, reply)) {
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
