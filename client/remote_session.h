// The session with the server: the library attached with the client's
// settings, channel 0 logged in for every command, more channels logged in
// when a batch runs in parallel, and server names as the commands give them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "credentials.h"
#include "options.h"

namespace xfrclient {

// The client's channels: 0 runs every command, 1 to 31 join for batches.
constexpr int32_t kMainChannel = 0;
constexpr int32_t kChannelMax = 32;
// Names of the two sides of a transfer are joined with this byte.
constexpr char kNameSeparator = '\x1f';
// The library keeps names, directories and commands to 255 characters,
// the local directory with its separator to 255.
constexpr size_t kNameMax = 255;
constexpr size_t kLocalDirMax = 254;
// The library's sleep time: the first pause of its waits (0 inside batches).
constexpr int32_t kSleepTimeMs = 1;

class Session {
public:
    Session(const ClientSettings& settings, Credentials credentials);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Attaches the library, logs in on channel 0, then starts the logins of
    // the further channels of -P, and changes to `startDirectory` when it
    // is not empty. The exit status.
    int open(const std::string& startDirectory);

    // Up to `count` channels logged in and in channel 0's current
    // directory, channel 0 first; a channel that cannot log in is left out
    // with a warning, and not asked again in this run. Empty, with `status`
    // set, when the current directory cannot be found or Ctrl-C came.
    std::vector<int32_t> readyChannels(int32_t count, int& status);
    // A channel whose session broke (not a mere refusal) logs in again
    // before its next batch.
    void channelBroken(int32_t channel);

    // QUIT on every logged-in channel, then the library released.
    void close();

    // The server name an argument stands for: an ftp:// URL's path (relative
    // to the login directory, whatever cd did since), else the text itself.
    // Throws UsageError for a URL of another server or a name the library
    // would cut.
    std::string remote(const std::string& argument);

    // cd: CWD, after noting the login directory for URLs. The exit status.
    int changeDirectory(const std::string& directory);
    // PWD of channel 0, kept until the next cd. False with `status` set.
    bool currentDirectory(std::string& directory, int& status);

    // A listing of channel 0 (XFR_LIST_...; `argument` for the _ARG types)
    // into `text`, in a buffer that grows until it fits. 0 or the code.
    int32_t list(int32_t type, const std::string& argument, std::string& text);

    // A listing of `path` (empty: the current directory). A path with
    // blanks, which some servers split into several arguments, is listed
    // from inside when it is a directory.
    int32_t listPath(bool names, const std::string& path, std::string& text);

    const ClientSettings& settings() const { return settings_; }

private:
    void configure();
    // Logs in on channels [first, end) at once, each then changing to
    // `directory` when not empty. Channel 0's failure is its exit status.
    int logIn(int32_t first, int32_t end, const std::string& directory);
    void restoreWaits();
    void warnLeftOut(std::vector<std::pair<std::string, int32_t>> leftOut);
    // xfrConnect of a further channel on a thread of its own, unless it runs
    // or the channel is logged in.
    void startConnect(int32_t channel);
    // Each channel of [first, end) not logged in connects (on its thread);
    // `done` gets each channel's result as it has ended.
    void connectOnThreads(int32_t first, int32_t end, const std::function<void(int32_t, int32_t)>& done);

    ClientSettings settings_;
    Credentials credentials_;
    bool attached_ = false;
    bool loggedIn_[kChannelMax] = {};
    bool leftOut_[kChannelMax] = {};  // refused its login: not asked again
    std::thread connecting_[kChannelMax];  // a further channel's xfrConnect
    int32_t connectResult_[kChannelMax] = {};
    std::string directoryOf_[kChannelMax];  // where each extra channel is ("" the login directory)
    bool moved_ = false;                    // a cd has happened
    std::string loginDirectory_;
    std::optional<std::string> current_;
};

// Refuses (UsageError) a name that holds CR, LF or the pair separator, or
// that is longer than `limit`: the library would cut it and name another file.
void checkName(const std::string& text, size_t limit, const char* what);

}  // namespace xfrclient
