// Who logs in, with which password: from the command line or the URL, from
// ~/.netrc, from XFR_PASSWORD, or typed at a prompt, in that order.
#pragma once

#include <string>

#include "options.h"
#include "url.h"

namespace xfrclient {

struct Credentials {
    std::string host;
    long port = 21;
    std::string user;
    std::string password;
    std::string where() const { return hostAndPort(host, port); }
};

// The user and password for `server`. False, with the reason printed, when
// no password can be had (exit status kExitUsage).
bool settleCredentials(const ServerSpec& server, Credentials& credentials);

}  // namespace xfrclient
