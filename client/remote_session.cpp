#include "remote_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <utility>
#include <vector>

#include "listing_parser.h"
#include "status.h"
#include "terminal.h"
#include "url.h"
#include "xfr32.h"

namespace xfrclient {
namespace {

constexpr int32_t kDefaultWaitMs = 60000;  // the library's own connect and response waits
constexpr int32_t kQuitWaitMs = 3000;      // QUIT at the end is not worth a long wait
constexpr int32_t kLastConnectState = 103; // states up to the greeting belong to the connect
constexpr int32_t kListStart = 64 * 1024;
constexpr int32_t kListLimit = 64 * 1024 * 1024;
constexpr size_t kListPieceMax = 4095;  // the most one receive of a listing brings

}  // namespace

void checkName(const std::string& text, size_t limit, const char* what) {
    for (const char c : text) {
        if (c == '\r' || c == '\n' || c == kNameSeparator || c == '\0') {
            throw UsageError(std::string(what) + " holds a control character");
        }
    }
    if (text.size() > limit) {
        throw UsageError(std::string(what) + " is longer than " + std::to_string(limit) + " characters");
    }
}

Session::Session(const ClientSettings& settings, Credentials credentials)
    : settings_(settings), credentials_(std::move(credentials)) {}

Session::~Session() { close(); }

void Session::configure() {
    for (int32_t channel = 0; channel < kChannelMax; ++channel) {
        xfrSetInteger(channel, XFR_SET_SERVER_PORT, static_cast<int32_t>(credentials_.port));
        xfrSetInteger(channel, XFR_SET_PASSIVE, settings_.passive ? 1 : 0);
        xfrSetInteger(channel, XFR_SET_PIPELINE, settings_.pipeline ? 1 : 0);
        xfrSetInteger(channel, XFR_SET_ADDRESS_FAMILY, settings_.addressFamily);
        xfrSetInteger(channel, XFR_SET_EXTENDED_DATA, settings_.extendedData ? XFR_EXTENDED_FIRST : XFR_EXTENDED_OFF);
        if (settings_.tlsMode != XFR_TLS_OFF) {
            xfrSetInteger(channel, XFR_SET_TLS_MODE, settings_.tlsMode);
            if (!settings_.caFile.empty()) xfrSetString(channel, XFR_SET_TLS_CA_FILE, settings_.caFile.c_str());
            if (settings_.insecure) xfrSetInteger(channel, XFR_SET_TLS_VERIFY, 0);
        }
        // Without blocking, the connect wait bounds the connect, and Ctrl-C
        // and the deadline are seen between the steps.
        xfrSetInteger(channel, XFR_SET_BLOCKING_CONNECT, 0);
    }
    // FEAT once, on channel 0, which does the listings; the machine list
    // types are MLSD whatever FEAT says, for the client decides on them.
    xfrSetInteger(kMainChannel, XFR_SET_READ_FEATURES, settings_.readFeatures ? 1 : 0);
    xfrSetInteger(kMainChannel, XFR_SET_MACHINE_LIST_TYPES, 1);
    xfrSetInteger(kMainChannel, XFR_SET_NAME_SEPARATOR, kNameSeparator);  // names may hold ':'
    xfrSetInteger(kMainChannel, XFR_SET_BLOCK_SIZE, 16384);                // the largest upload block
    // The client checks local directories itself, with the system's reason.
    xfrSetInteger(kMainChannel, XFR_SET_SKIP_WRITE_TEST, 1);
    // Many channels share one thread: a channel that only waits must not
    // hold up the others for long.
    xfrSetInteger(kMainChannel, XFR_SET_SLEEP_TIME, kSleepTimeMs);
    // The greeting is read when it comes, not after a fixed pause.
    xfrSetInteger(kMainChannel, XFR_SET_GREETING_DELAY, 0);
    // The loop closes an upload's data connection once the last block is
    // sent (drive.cpp): the final reply can be read at once.
    xfrSetInteger(kMainChannel, XFR_SET_UPLOAD_EOF_DELAY, 0);
    if (settings_.timeout > 0) {
        const int32_t seconds = static_cast<int32_t>(settings_.timeout);
        xfrSetInteger(kMainChannel, XFR_SET_MAX_DATA_WAIT_SECS, seconds);
        xfrSetInteger(kMainChannel, XFR_SET_MAX_TRANSFER_WAIT, seconds * 1000);
    }
    restoreWaits();
}

void Session::restoreWaits() {
    xfrSetInteger(kMainChannel, XFR_SET_MAX_RESPONSE_WAIT,
                  settings_.timeout > 0 ? static_cast<int32_t>(settings_.timeout) * 1000 : kDefaultWaitMs);
    xfrSetInteger(kMainChannel, XFR_SET_CONNECT_WAIT,
                  settings_.connectTimeout > 0 ? static_cast<int32_t>(settings_.connectTimeout) * 1000
                                               : kDefaultWaitMs);
}

int Session::open(const std::string& startDirectory) {
    if (const int32_t attached = xfrAttach(kChannelMax, 0); attached < 0) {
        std::fprintf(stderr, "xfr: the library cannot start: %s\n", libraryText(kMainChannel, attached).c_str());
        return kExitFailed;
    }
    attached_ = true;
    configure();
    // A library without TLS refuses the mode: nothing goes out in the clear.
    if (settings_.tlsMode != XFR_TLS_OFF) {
        if (const int32_t mode = xfrGetInteger(kMainChannel, XFR_GET_TLS_PROTECTED); mode < 0) {
            std::fprintf(stderr, "xfr: TLS: %s\n", libraryText(kMainChannel, mode).c_str());
            return kExitFailed;
        }
    }
    if (!settings_.logFile.empty() && xfrSetString(kMainChannel, XFR_SET_LOG_FILE, settings_.logFile.c_str()) < 0) {
        return reportLocal("cannot create the log file " + settings_.logFile);
    }
    if (const int status = logInMain(); status != kExitDone) return status;
    // With -P for the whole run the further channels log in once the first
    // has: a server that limits the sessions of one address then refuses
    // one of them, never the first. They log in beside the first command's
    // work, so that its batch finds them ready.
    startLogins(settings_.parallel);
    if (!startDirectory.empty()) return changeDirectory(startDirectory);
    return kExitDone;
}

int Session::logInMain() {
    loginStatus_ = kExitDone;
    loginStep_[kMainChannel] = LoginStep::Connect;
    ChannelLoop loop({kMainChannel}, [this](int32_t channel) { return loginOperation(channel); });
    if (settings_.connectTimeout > 0) {
        loop.setDeadline(Clock::now() + std::chrono::seconds(settings_.connectTimeout));
    }
    const int32_t result = loop.run();
    restoreWaits();
    return result == kInterrupted ? kExitInterrupted : loginStatus_;
}

std::optional<Operation> Session::loginOperation(int32_t channel) {
    const LoginStep step = loginStep_[channel];
    if (step == LoginStep::None) return std::nullopt;
    Operation operation;
    operation.deadline = loginDeadline_[channel];
    if (step == LoginStep::Connect) {
        operation.start = [this, channel] {
            return xfrConnect(channel, credentials_.host.c_str(), credentials_.user.c_str(),
                              credentials_.password.c_str());
        };
    } else {
        operation.start = [this, channel] { return xfrSetMode(channel, settings_.binary ? 'B' : 'A'); };
    }
    operation.finished = [this, channel, step](int32_t result, int32_t lastState) {
        if (result < 0) {
            loginStep_[channel] = LoginStep::None;
            loggedIn_[channel] = false;
            loginFailed(channel, step, result, lastState);
        } else if (step == LoginStep::Connect) {
            loginStep_[channel] = LoginStep::Type;
        } else {
            loginStep_[channel] = LoginStep::None;
            loggedIn_[channel] = true;
            directoryOf_[channel].clear();
        }
    };
    return operation;
}

void Session::loginFailed(int32_t channel, LoginStep step, int32_t code, int32_t lastState) {
    // A server error can only come once the server has answered; a 421 is
    // its refusal of the session itself (too many from this address, most
    // often), not of the user: a further channel says so.
    const bool atLogin = step == LoginStep::Connect && lastState > kLastConnectState && code == XFR_SERVER_ERROR &&
                         (channel == kMainChannel || xfrGetInteger(channel, XFR_GET_REPLY_CODE) != 421);
    std::string what;
    int exit;
    if (atLogin) {
        what = "login as " + credentials_.user + " on " + credentials_.where();
        exit = kExitLogin;
    } else if (step == LoginStep::Connect) {
        what = "connect to " + credentials_.where();
        if (code == XFR_TIMED_OUT && settings_.connectTimeout > 0) {
            what += ": no session within " + std::to_string(settings_.connectTimeout) + " s";
        }
        exit = kExitConnect;
    } else {
        what = settings_.binary ? "TYPE I" : "TYPE A";
        exit = statusForCode(channel, code);
    }
    if (channel != kMainChannel) {
        // Ctrl-C is no refusal: the channel may log in again.
        if (code == kInterrupted) return;
        // A channel the server refused (a limit of sessions, most often)
        // is not asked again in this run.
        leftOut_[channel] = true;
        loginFailure_[channel] = escapeServerText(what) + ": " + failureText(channel, code);
        return;
    }
    std::fprintf(stderr, "xfr: %s: %s\n", escapeServerText(what).c_str(), failureText(channel, code).c_str());
    loginStatus_ = exit;
}

void Session::startLogins(int32_t count) {
    if (!attached_ || !loggedIn_[kMainChannel]) return;
    count = std::min(count, kChannelMax);
    for (int32_t channel = 1; channel < count; ++channel) {
        if (loggedIn_[channel] || leftOut_[channel] || loginStep_[channel] != LoginStep::None) continue;
        if (!logins_) {
            logins_ = std::make_unique<ChannelLoop>(std::vector<int32_t>{},
                                                    [this](int32_t next) { return loginOperation(next); });
            logins_->workBeside();
        }
        if (!settings_.logFile.empty()) {
            const std::string name = settings_.logFile + "." + std::to_string(channel);
            xfrSetString(channel, XFR_SET_LOG_FILE, name.c_str());
        }
        // The whole login is bounded, connect and TYPE, whatever else runs
        // meanwhile.
        loginDeadline_[channel].reset();
        if (settings_.connectTimeout > 0) {
            loginDeadline_[channel] = Clock::now() + std::chrono::seconds(settings_.connectTimeout);
        }
        loginStep_[channel] = LoginStep::Connect;
        logins_->addChannel(channel);
    }
}

// One warning for the channels that failed alike: "channels 2, 3 and 5 left
// out: connect to ...: server said: 421 ...". The run goes on with the others.
void Session::warnLeftOut(std::vector<std::pair<std::string, int32_t>> leftOut) {
    std::stable_sort(leftOut.begin(), leftOut.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t first = 0; first < leftOut.size();) {
        size_t end = first;
        while (end < leftOut.size() && leftOut[end].first == leftOut[first].first) ++end;
        std::vector<int32_t> channels;
        for (size_t i = first; i < end; ++i) channels.push_back(leftOut[i].second);
        std::sort(channels.begin(), channels.end());
        std::string list;
        for (size_t i = 0; i < channels.size(); ++i) {
            list += (i == 0 ? "" : i + 1 == channels.size() ? " and " : ", ") + std::to_string(channels[i]);
        }
        std::fprintf(stderr, "xfr: warning: channel%s %s left out: %s\n", channels.size() > 1 ? "s" : "", list.c_str(),
                     leftOut[first].first.c_str());
        first = end;
    }
}

int32_t Session::moveChannels(int32_t count, const std::string& directory,
                              std::vector<std::pair<std::string, int32_t>>& leftOut) {
    std::vector<int32_t> channels;
    for (int32_t channel = 1; channel < count; ++channel) {
        if (loggedIn_[channel] && directoryOf_[channel] != directory) channels.push_back(channel);
    }
    if (channels.empty()) return 0;
    std::vector<bool> given(kChannelMax, false);
    ChannelLoop loop(channels, [&](int32_t channel) -> std::optional<Operation> {
        if (given[static_cast<size_t>(channel)]) return std::nullopt;
        given[static_cast<size_t>(channel)] = true;
        Operation operation;
        operation.start = [channel, &directory] { return xfrSetServerDir(channel, directory.c_str()); };
        operation.finished = [&, channel](int32_t result, int32_t) {
            if (result >= 0) {
                directoryOf_[channel] = directory;
            } else if (result != kInterrupted) {
                leftOut.emplace_back(escapeServerText("cd " + directory) + ": " + failureText(channel, result),
                                     channel);
            }
        };
        return operation;
    });
    if (settings_.connectTimeout > 0) {
        loop.setDeadline(Clock::now() + std::chrono::seconds(settings_.connectTimeout));
    }
    const int32_t result = loop.run();
    restoreWaits();
    return result;
}

std::vector<int32_t> Session::readyChannels(int32_t count, int& status) {
    status = kExitDone;
    if (count > kChannelMax) count = kChannelMax;
    std::vector<int32_t> ready{kMainChannel};
    if (count <= 1) return ready;
    std::string directory;
    if (moved_ && !currentDirectory(directory, status)) return {};
    startLogins(count);
    auto loggingIn = [&] {
        for (int32_t channel = 1; channel < count; ++channel) {
            if (loginStep_[channel] != LoginStep::None) return true;
        }
        return false;
    };
    bool interrupted = logins_ && logins_->runUntil([&] { return !loggingIn(); }) == kInterrupted;
    std::vector<std::pair<std::string, int32_t>> leftOut;
    for (int32_t channel = 1; channel < count; ++channel) {
        if (loginFailure_[channel].empty()) continue;
        leftOut.emplace_back(std::move(loginFailure_[channel]), channel);
        loginFailure_[channel].clear();
    }
    if (!interrupted) interrupted = moveChannels(count, directory, leftOut) == kInterrupted;
    warnLeftOut(leftOut);
    if (interrupted) {
        status = kExitInterrupted;
        return {};
    }
    for (int32_t channel = 1; channel < count; ++channel) {
        if (loggedIn_[channel] && directoryOf_[channel] == directory) ready.push_back(channel);
    }
    return ready;
}

void Session::channelBroken(int32_t channel) {
    if (channel != kMainChannel) loggedIn_[channel] = false;
}

void Session::close() {
    if (!attached_) return;
    attached_ = false;
    clearInterrupt();
    if (logins_) {
        // Logins that no batch waited for end within the QUIT wait; each
        // that logged in still gets its QUIT.
        logins_->setDeadline(Clock::now() + std::chrono::milliseconds(kQuitWaitMs));
        logins_->runUntil({});
        logins_.reset();
    }
    std::vector<int32_t> channels;
    for (int32_t channel = 0; channel < kChannelMax; ++channel) {
        if (loggedIn_[channel]) channels.push_back(channel);
        loggedIn_[channel] = false;
    }
    if (!channels.empty()) {
        // With AUTO_CALL off the QUIT exchanges run side by side and the
        // sockets are left to the end of the process, without the pause
        // that closing them costs in the library.
        xfrSetInteger(kMainChannel, XFR_SET_MAX_RESPONSE_WAIT, kQuitWaitMs);
        std::vector<bool> given(kChannelMax, false);
        ChannelLoop loop(channels, [&given](int32_t channel) -> std::optional<Operation> {
            if (given[static_cast<size_t>(channel)]) return std::nullopt;
            given[static_cast<size_t>(channel)] = true;
            Operation operation;
            operation.start = [channel] { return xfrClose(channel); };
            return operation;
        });
        loop.run();
    }
    xfrRelease();
}

std::string Session::remote(const std::string& argument) {
    if (!looksLikeUrl(argument)) {
        checkName(argument, kNameMax, "the server name");
        return argument;
    }
    FtpUrl url;
    std::string why;
    if (!parseFtpUrl(argument, url, why)) throw UsageError(why);
    // A URL without a port means the run's port, as on the command line.
    if (!sameHost(url.host, credentials_.host) || (url.port != 0 && url.port != credentials_.port) ||
        (url.hasUser && url.user != credentials_.user) ||
        (url.hasPassword && url.password != credentials_.password)) {
        throw UsageError("one server per run: '" + urlForMessages(argument) + "' names another than " +
                         credentials_.user + "@" + credentials_.where());
    }
    // An ftps:// URL promises TLS from the first byte, which this session did not have.
    if (url.implicitTls && settings_.tlsMode != XFR_TLS_IMPLICIT) {
        throw UsageError("'" + urlForMessages(argument) + "' asks for TLS from the first byte, and this session " +
                         (settings_.tlsMode == XFR_TLS_OFF ? "is in the clear" : "began in the clear (AUTH TLS)"));
    }
    std::string path = url.path;
    if (moved_ && (path.empty() || path[0] != '/')) path = joinPath(loginDirectory_, path);
    checkName(path, kNameMax, "the server name");
    return path;
}

int Session::changeDirectory(const std::string& directory) {
    checkName(directory, kNameMax, "the server directory");
    if (!moved_) {
        // URLs name files relative to the login directory: it is noted
        // before the first cd leaves it.
        int status = kExitDone;
        if (!currentDirectory(loginDirectory_, status)) return status;
    }
    if (const int32_t result = xfrSetServerDir(kMainChannel, directory.c_str()); result < 0) {
        return reportFailure(kMainChannel, "cd " + directory, result);
    }
    moved_ = true;
    current_.reset();
    return kExitDone;
}

int32_t Session::list(int32_t type, const std::string& argument, std::string& text) {
    checkName(argument, kNameMax, "the path");
    const bool withArgument = type == XFR_LIST_FULL_ARG || type == XFR_LIST_NAMES_ARG || type == XFR_LIST_MACHINE_ARG;
    std::vector<char> buffer;
    for (int32_t size = kListStart;; size *= 2) {
        buffer.assign(static_cast<size_t>(size), '\0');
        // With an argument, the buffer holds it on the way in.
        std::memcpy(buffer.data(), argument.c_str(), argument.size() + 1);
        // Step by step, so that the loop closes the data connection without
        // the library's pause (drive.cpp). The text grows in the buffer;
        // an overflow is not reported then, but drops a whole piece of at
        // most kListPieceMax bytes: a text that comes that close to the end
        // is read again into a larger buffer.
        Operation operation;
        operation.start = [&buffer, type, size] { return xfrGetList(kMainChannel, type, buffer.data(), size); };
        const int32_t result = driveOne(kMainChannel, std::move(operation));
        if (result < 0) return result;
        // The buffer was all zeros: the text ends after its last other
        // byte, so that a NUL from the server does not end the listing. A
        // text no longer than the argument may have left the argument's end
        // behind its own: there the first NUL ends it.
        size_t length = buffer.size();
        while (length > 0 && buffer[length - 1] == '\0') --length;
        if (withArgument && length <= argument.size()) length = std::strlen(buffer.data());
        if (length + kListPieceMax >= static_cast<size_t>(size) - 1) {
            if (size < kListLimit) continue;
            return XFR_LIST_OVERFLOW;
        }
        // An empty listing leaves the argument in the buffer; a listing has
        // line ends, which no argument has.
        const bool empty = withArgument && buffer.data() == argument &&
                           std::strchr(buffer.data(), '\n') == nullptr;
        text = empty ? "" : std::string(buffer.data(), length);
        return 0;
    }
}

int32_t Session::listPath(ListKind kind, const std::string& path, std::string& text) {
    const int32_t here = kind == ListKind::Full ? XFR_LIST_FULL : kind == ListKind::Names ? XFR_LIST_NAMES : XFR_LIST_MACHINE;
    const int32_t withPath = kind == ListKind::Full    ? XFR_LIST_FULL_ARG
                             : kind == ListKind::Names ? XFR_LIST_NAMES_ARG
                                                       : XFR_LIST_MACHINE_ARG;
    if (path.empty()) return list(here, "", text);
    if (path.find_first_of(" \t") == std::string::npos) return list(withPath, path, text);
    char directory[kNameMax + 2];
    const int32_t length = xfrGetServerDir(kMainChannel, directory, static_cast<int32_t>(kNameMax));
    if (length < 0) return length;
    if (length > static_cast<int32_t>(kNameMax) || xfrSetServerDir(kMainChannel, path.c_str()) < 0) {
        return list(withPath, path, text);
    }
    const int32_t listed = list(here, "", text);
    const int32_t back = xfrSetServerDir(kMainChannel, directory);
    return listed < 0 ? listed : back;
}

int32_t Session::features() const {
    if (!settings_.readFeatures || !attached_) return 0;
    return std::max<int32_t>(0, xfrGetInteger(kMainChannel, XFR_GET_FEATURES));
}

bool Session::machineListing() const {
    const int32_t bits = features();
    return (bits & XFR_FEATURE_KNOWN) != 0 && (bits & XFR_FEATURE_MLST) != 0;
}

std::optional<int64_t> Session::remoteTime(const std::string& path) {
    const int32_t bits = features();
    if (noMdtm_ || ((bits & XFR_FEATURE_KNOWN) != 0 && (bits & XFR_FEATURE_MDTM) == 0)) return std::nullopt;
    if (path.size() > kNameMax) return std::nullopt;
    char text[32] = {};
    if (xfrGetFileTime(kMainChannel, path.c_str(), text, static_cast<int32_t>(sizeof text - 1)) < 0) {
        const int32_t code = xfrGetInteger(kMainChannel, XFR_GET_REPLY_CODE);
        noMdtm_ = code == 500 || code == 502;
        return std::nullopt;
    }
    // MM/DD/YYYY hh:mm:ss, the server's time (UTC by the command's definition).
    const std::string shown = text;
    if (shown.size() != 19 || shown[2] != '/' || shown[5] != '/' || shown[10] != ' ') return std::nullopt;
    const std::string stamp = shown.substr(6, 4) + shown.substr(0, 2) + shown.substr(3, 2) + shown.substr(11, 2) +
                              shown.substr(14, 2) + shown.substr(17, 2);
    int64_t seconds = 0;
    if (!readStamp(stamp, seconds)) return std::nullopt;
    return seconds;
}

bool Session::currentDirectory(std::string& directory, int& status) {
    if (current_) {
        directory = *current_;
        return true;
    }
    char text[kNameMax + 2];
    const int32_t length = xfrGetServerDir(kMainChannel, text, static_cast<int32_t>(kNameMax));
    if (length < 0) {
        status = reportFailure(kMainChannel, "pwd", length);
        return false;
    }
    if (length > static_cast<int32_t>(kNameMax)) {
        std::fprintf(stderr, "xfr: pwd: the server directory is longer than %d characters\n",
                     static_cast<int>(kNameMax));
        status = kExitFailed;
        return false;
    }
    current_ = text;
    directory = text;
    return true;
}

}  // namespace xfrclient
