// The kinds of real server and their names (the servers themselves are run
// by real_servers.cpp on Linux, through the fixture host on Windows).
#include "support/real_servers.h"

namespace xfr::test {

const std::vector<ServerKind>& allServerKinds() {
    static const std::vector<ServerKind> kinds = {ServerKind::Vsftpd, ServerKind::Proftpd,
                                                  ServerKind::PureFtpd, ServerKind::Pyftpdlib};
    return kinds;
}

void PrintTo(ServerKind kind, std::ostream* out) { *out << serverName(kind); }

const char* serverName(ServerKind kind) {
    switch (kind) {
    case ServerKind::Vsftpd: return "vsftpd";
    case ServerKind::Proftpd: return "proftpd";
    case ServerKind::PureFtpd: return "pureftpd";
    case ServerKind::Pyftpdlib: return "pyftpdlib";
    }
    return "?";
}

const char* loopbackAddress(Loopback loopback) {
    return loopback == Loopback::V6 ? "::1" : "127.0.0.1";
}

}  // namespace xfr::test
