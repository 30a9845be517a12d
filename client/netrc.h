// Passwords from ~/.netrc: "machine NAME login USER password PASS" entries
// and one "default" entry, as other FTP clients read them.
//
// The grammar read here:
// - The text is read up to its first zero byte. Tokens are separated by
//   white space (blanks, tabs, line ends).
// - A token that begins with '"' runs to the next unescaped '"': inside,
//   \" is a quote and \\ a backslash, and any other backslash stays as it
//   is ("DOMAIN\user" is DOMAIN\user). A quoted token holds no line end: a
//   quote still open at the end of its line ends the reading there, and
//   the entries read up to that token stand.
// - Any other token runs to the next white space; quotes and backslashes
//   in it are ordinary characters.
// - Where a keyword is expected, a token beginning with '#' starts a
//   comment to the end of the line. A value (the word after machine, login,
//   password, account or macdef) may begin with '#'.
// - "macdef NAME" starts a macro: its body, the lines after the macdef
//   line, ends at the first empty line (a CR LF line end counts as one).
// - Any other word is passed over on its own.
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
