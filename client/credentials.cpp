/*
 * Settles who logs in to one server and with which password. The password comes from the first
 * source that has one, and only then is it checked: an empty one, or one longer than
 * kCredentialMax, is refused with a message on stderr. On false the credentials may be partly
 * filled and must not be used.
 */
#include "credentials.h"

#include <cstdio>
#include <optional>

#include "netrc.h"
#include "terminal.h"

namespace xfrclient {
namespace {

bool anonymous(const std::string& user) { return user == "anonymous" || user == "ftp"; }

}  // namespace

bool settleCredentials(const ServerSpec& server, Credentials& credentials) {
    credentials.host = server.host;
    // Port 0 stands for "not given" and becomes 21, FTP's standard port.
    credentials.port = server.port != 0 ? server.port : 21;
    credentials.user = server.haveUser ? server.user : "";

    std::optional<NetrcEntry> netrc;
    // A password given with the server skips netrc altogether, so without a user the login is then
    // anonymous even if netrc names one.
    if (!server.havePassword) netrc = lookupNetrc(server.host, credentials.user);
    if (credentials.user.empty()) {
        credentials.user = netrc && netrc->hasLogin ? netrc->login : "anonymous";
    }

    bool have = true;
    if (server.havePassword) {
        credentials.password = server.password;
    } else if (netrc && netrc->hasPassword) {
        credentials.password = netrc->password;
    } else if (server.haveEnvironmentPassword) {
        credentials.password = server.environmentPassword;
    } else if (anonymous(credentials.user)) {
        credentials.password = "anonymous@";
    } else {
        have = readPassword("Password for " + credentials.user + "@" + hostForMessages(credentials.host) + ": ",
                            credentials.password);
    }
    if (!have) {
        std::fputs("xfr: no password: use ~/.netrc, XFR_PASSWORD, --password, or run on a terminal\n", stderr);
        return false;
    }
    if (credentials.password.empty()) {
        // With an empty password the library would stop after USER, not logged in.
        std::fputs("xfr: the password is empty\n", stderr);
        return false;
    }
    if (credentials.password.size() > kCredentialMax) {
        std::fputs("xfr: the password is longer than 64 characters\n", stderr);
        return false;
    }
    return true;
}

}  // namespace xfrclient
