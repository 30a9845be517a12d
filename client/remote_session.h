// The session with the server: the library attached with the client's
// settings, channel 0 logged in for every command, more channels logged in
// when a batch runs in parallel, and server names as the commands give them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "credentials.h"
#include "drive.h"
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

    // Starts the logins of channels 1 to `count` - 1 that are neither
    // logged in nor logging in nor left out. They go on beside channel 0's
    // work, a step each in every round of the loops that drive it (its
    // listings, its transfers), until a batch waits for them.
    void startLogins(int32_t count);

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
    enum class ListKind { Full, Names, Machine };  // LIST, NLST, MLSD
    int32_t listPath(ListKind kind, const std::string& path, std::string& text);

    // What channel 0's FEAT listed (XFR_FEATURE_* bits); 0 when FEAT was
    // not read (settings().readFeatures off) or was refused.
    int32_t features() const;
    // FEAT was answered and lists MLST (or MLSD): listings by MLSD.
    bool machineListing() const;
    // A server file's modification time by MDTM, in seconds since 1970
    // (UTC); none where FEAT lists no MDTM, the server refuses it, or its
    // answer is no time. After a 500 or 502 MDTM is not sent again.
    std::optional<int64_t> remoteTime(const std::string& path);

    const ClientSettings& settings() const { return settings_; }

private:
    // Where a channel's login stands: the operation it runs next.
    enum class LoginStep { None, Connect, Type };

    void configure();
    // Channel 0's login; a failure is printed, and is the exit status.
    int logInMain();
    // The channel's next login operation, none when no login is under way.
    std::optional<Operation> loginOperation(int32_t channel);
    // Channel 0's failure is printed and kept as loginStatus_; a further
    // channel's is kept for the warning of the next batch that asks for it.
    void loginFailed(int32_t channel, LoginStep step, int32_t code, int32_t lastState);
    // Changes the logged-in further channels of [1, count) to `directory`.
    // kInterrupted when Ctrl-C stopped it, else 0.
    int32_t moveChannels(int32_t count, const std::string& directory,
                         std::vector<std::pair<std::string, int32_t>>& leftOut);
    void restoreWaits();
    void warnLeftOut(std::vector<std::pair<std::string, int32_t>> leftOut);

    ClientSettings settings_;
    Credentials credentials_;
    bool attached_ = false;
    bool loggedIn_[kChannelMax] = {};
    bool leftOut_[kChannelMax] = {};  // refused its login: not asked again
    LoginStep loginStep_[kChannelMax] = {};
    std::optional<Clock::time_point> loginDeadline_[kChannelMax];  // --connect-timeout for a further channel
    std::string loginFailure_[kChannelMax];  // a further channel's failed login, for the next batch's warning
    int loginStatus_ = 0;                    // channel 0's failed login
    // The further channels' logins, working beside the other loops.
    std::unique_ptr<ChannelLoop> logins_;
    std::string directoryOf_[kChannelMax];  // where each extra channel is ("" the login directory)
    bool moved_ = false;                    // a cd has happened
    std::string loginDirectory_;
    std::optional<std::string> current_;
    bool noMdtm_ = false;  // the server refused MDTM as a command it lacks
};

// Refuses (UsageError) a name that holds CR, LF or the pair separator, or
// that is longer than `limit`: the library would cut it and name another file.
void checkName(const std::string& text, size_t limit, const char* what);

}  // namespace xfrclient
