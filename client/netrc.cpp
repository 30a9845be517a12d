#include "netrc.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "url.h"

namespace xfrclient {
namespace {

constexpr size_t kNetrcMax = 1 << 20;  // larger is no netrc file

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Splits the text into tokens by the grammar in netrc.h.
class Tokens {
public:
    // A zero byte ends the text, as it would for any reader of C strings.
    explicit Tokens(const std::string& text) : text_(text.substr(0, text.find('\0'))) {}

    // The next keyword (`value` false: a '#' there starts a comment) or
    // value; false at the end, or at a quote left open on its line.
    bool next(std::string& token, bool value) {
        token.clear();
        for (;;) {
            while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
            if (at_ >= text_.size()) return false;
            if (value || text_[at_] != '#') break;
            while (at_ < text_.size() && text_[at_] != '\n') ++at_;
        }
        if (text_[at_] == '"') return quoted(token);
        while (at_ < text_.size() && !isSpace(text_[at_])) token += text_[at_++];
        return true;
    }

    // Passes over the rest of the macdef line and the macro's body, up to
    // and with the empty line that ends it.
    void skipMacro() {
        at_ = text_.find('\n', at_);
        while (at_ != std::string::npos) {
            ++at_;
            const size_t lineEnd = at_ < text_.size() && text_[at_] == '\r' ? at_ + 1 : at_;
            if (lineEnd < text_.size() && text_[lineEnd] == '\n') {
                at_ = lineEnd + 1;
                return;
            }
            at_ = text_.find('\n', at_);
        }
        at_ = text_.size();
    }

private:
    bool quoted(std::string& token) {
        for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
            const char c = text_[at_];
            if (c == '\r' || c == '\n') break;
            if (c == '\\' && at_ + 1 < text_.size() && (text_[at_ + 1] == '"' || text_[at_ + 1] == '\\')) ++at_;
            token += text_[at_];
        }
        if (at_ >= text_.size() || text_[at_] != '"') {
            // A value cut off here would be the wrong password: read no further.
            at_ = text_.size();
            token.clear();
            return false;
        }
        ++at_;
        return true;
    }

    const std::string text_;
    size_t at_ = 0;
};

struct Entry {
    bool isDefault = false;
    std::string machine;
    NetrcEntry values;
};

std::vector<Entry> parse(const std::string& text) {
    std::vector<Entry> entries;
    Tokens tokens(text);
    std::string token;
    std::string value;
    while (tokens.next(token, false)) {
        if (token == "machine" || token == "default") {
            entries.push_back({});
            entries.back().isDefault = token == "default";
            if (token == "machine" && tokens.next(value, true)) entries.back().machine = value;
        } else if (token == "macdef") {
            tokens.skipMacro();
        } else if (token == "login" || token == "password" || token == "account") {
            if (!tokens.next(value, true) || entries.empty()) continue;
            NetrcEntry& entry = entries.back().values;
            if (token == "login") {
                entry.login = value;
                entry.hasLogin = true;
            } else if (token == "password") {
                entry.password = value;
                entry.hasPassword = true;
            }
        }
        // Anything else is a word this reader does not know, passed over.
    }
    return entries;
}

bool fits(const Entry& entry, const std::string& user) {
    return user.empty() || !entry.values.hasLogin || entry.values.login == user;
}

}  // namespace

std::optional<NetrcEntry> findNetrcEntry(const std::string& text, const std::string& host,
                                         const std::string& user) {
    const std::vector<Entry> entries = parse(text);
    for (const Entry& entry : entries) {
        if (!entry.isDefault && sameHost(entry.machine, host) && fits(entry, user)) return entry.values;
    }
    for (const Entry& entry : entries) {
        if (entry.isDefault && fits(entry, user)) return entry.values;
    }
    return std::nullopt;
}

std::optional<NetrcEntry> lookupNetrc(const std::string& host, const std::string& user) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    const std::string path = std::string(home) + "/.netrc";
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<size_t>(info.st_size) > kNetrcMax) {
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    std::optional<NetrcEntry> entry = findNetrcEntry(text.str(), host, user);
    if (entry && entry->hasPassword && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        std::fprintf(stderr, "xfr: warning: %s can be read by other users (chmod 600 it)\n", path.c_str());
    }
    return entry;
}

}  // namespace xfrclient
