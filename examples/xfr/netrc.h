// Passwords from ~/.netrc: "machine NAME login USER password PASS" entries
// and one "default" entry, as other FTP clients read them.
#pragma once

#include <optional>
#include <string>

namespace xfrclient {

struct NetrcEntry {
    std::string login;
    std::string password;
    bool hasLogin = false;
    bool hasPassword = false;
};

// The entry for `host` in the text of a netrc file: the first "machine"
// entry of that name (compared without case) whose login is `user`, or that
// names no login; else the "default" entry on the same terms. An empty
// `user` takes the first entry of the host whatever its login.
std::optional<NetrcEntry> findNetrcEntry(const std::string& text, const std::string& host,
                                         const std::string& user);

// The same from $HOME/.netrc. A file that others may read still counts,
// with a warning on stderr.
std::optional<NetrcEntry> lookupNetrc(const std::string& host, const std::string& user);

}  // namespace xfrclient
