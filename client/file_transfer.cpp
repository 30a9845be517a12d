#include "file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drive.h"
#include "listing_parser.h"
#include "localfs.h"
#include "remote_session.h"
#include "status.h"
#include "stream.h"
#include "terminal.h"
#include "xfr32.h"

namespace xfrclient {
namespace {

// The library's transfer offsets are 32-bit: beyond them a resumed file
// goes through a pipe that the client writes or reads at the real offset.
constexpr uint64_t kLibraryOffsetLimit = 1ULL << 32;

std::string namePair(const std::string& source, const std::string& destination) {
    return source + kNameSeparator + destination;
}

// xfrCommand with the reply's first line kept: "350 Restarting at 5".
int32_t command(const std::string& line) {
    checkName(line, kNameMax, "the command");
    return xfrCommand(kMainChannel, line.c_str());
}

void alreadyComplete(const Display& display, const std::string& label, uint64_t size) {
    if (display.style == ProgressStyle::Silent) return;
    std::fprintf(display.out, "%s: already complete (%llu bytes)\n", label.c_str(),
                 static_cast<unsigned long long>(size));
    std::fflush(display.out);
}

int interrupted(const std::string& what) {
    std::fprintf(stderr, "xfr: %s: interrupted\n", what.c_str());
    return kExitInterrupted;
}

// The file's size from a listing of it (LIST NAME), for a server without
// SIZE; -1 when no plain file of that name is listed.
int64_t listedSize(Session& session, const std::string& remote) {
    std::string text;
    if (session.listPath(Session::ListKind::Full, remote, text) < 0) return -1;
    int64_t size = -1;
    for (const ListingEntry& entry : parseListing(text, nowSeconds())) {
        if (entry.type != EntryType::File || (entry.name != remote && entry.name != baseName(remote))) continue;
        if (size >= 0) return -1;  // two of that name: neither can be told for the file
        size = static_cast<int64_t>(entry.size);
    }
    return size;
}

}  // namespace

Display displayFor(const ClientSettings& settings, bool dataOnStdout) {
    Display display;
    display.out = dataOnStdout ? stderr : stdout;
    const bool terminal = isTerminal(display.out);
    display.width = terminal ? terminalWidth(display.out) : 100;
    if (settings.quiet) {
        display.style = ProgressStyle::Silent;
    } else if (settings.progress == ProgressChoice::Always ||
               (settings.progress == ProgressChoice::Auto && terminal)) {
        display.style = ProgressStyle::Bar;
    } else {
        display.style = ProgressStyle::Summary;
    }
    return display;
}

int64_t remoteSize(int32_t channel, const std::string& name, int32_t& code) {
    checkName("SIZE " + name, kNameMax, "the server name");
    code = xfrCommand(channel, ("SIZE " + name).c_str());
    if (code < 0) return -1;
    char reply[4097];
    xfrGetString(channel, XFR_GET_REPLY_LINE, reply, 4096);
    // "213 5000000000": the digits after the code, whatever their number.
    if (std::strncmp(reply, "213", 3) != 0) {
        code = XFR_SERVER_ERROR;
        return -1;
    }
    const char* digits = reply + 3;
    while (*digits == ' ') ++digits;
    uint64_t size = 0;
    int count = 0;
    for (; *digits >= '0' && *digits <= '9' && count < 19; ++digits, ++count) {
        size = size * 10 + static_cast<uint64_t>(*digits - '0');
    }
    if (count == 0 || (*digits >= '0' && *digits <= '9')) {
        code = XFR_SERVER_ERROR;
        return -1;
    }
    return static_cast<int64_t>(size);
}

namespace {

// One get: what its phases decide and share, from the names to the bytes moved.
struct Download {
    std::string remote;
    std::string what;  // how messages name the command: "get NAME"
    bool toStdout = false;
    LocalPath target;
    int64_t size = -1;  // the server's size; -1: unknown
    uint64_t have = 0;  // bytes of the local file kept by get -c
    bool beyondOffsets = false;
    StreamPipe pipe;  // to standard output, or to a file beyond the library's offsets
    int sink = -1;
    std::string localName;  // the name the library writes
    uint64_t moved = 0;
};

// The server's file and the local file it goes to; an exit status when the
// local side refuses.
std::optional<int> chooseDownloadTarget(Session& session, const std::string& remoteArgument,
                                        const std::optional<std::string>& localArgument, bool resume,
                                        Download& get) {
    get.remote = session.remote(remoteArgument);
    const std::string& remote = get.remote;
    if (remote.empty() || remote.back() == '/') throw UsageError("no file name in '" + remoteArgument + "'");
    get.toStdout = localArgument && *localArgument == "-";
    const bool toStdout = get.toStdout;
    if (toStdout && resume) throw UsageError("get -c needs a local file, not standard output");
    get.what = "get " + remote;

    LocalPath& target = get.target;
    if (!toStdout) {
        std::string local = localArgument.value_or(baseName(remote));
        if (local.empty() || local.back() == '/' || isDirectory(local)) {
            local = joinLocal(local.empty() ? "." : local, baseName(remote));
        }
        target = splitLocal(local);
        if (target.name.empty()) throw UsageError("no local file name for '" + remote + "'");
        checkName(target.name, kNameMax, "the local file name");
        std::string why;
        if (!checkWritable(target, why)) return reportLocal(why);
    }
    return std::nullopt;
}

// The server's size and, for get -c, the local bytes to go on from; an exit
// status when the file is complete already or the resume could not be checked.
std::optional<int> chooseDownloadOffset(Session& session, bool resume, Download& get) {
    const ClientSettings& settings = session.settings();
    const std::string& remote = get.remote;
    const std::string& what = get.what;
    const LocalPath& target = get.target;
    int64_t& size = get.size;
    uint64_t& have = get.have;
    int32_t code = 0;
    size = settings.binary ? remoteSize(kMainChannel, remote, code) : -1;
    if (resume && localSize(target.full(), have) && have > 0) {
        // Only the whole size tells whether the server took REST: the
        // data after it must make the file whole, no more.
        if (!settings.binary) {
            std::fprintf(stderr, "xfr: %s: cannot resume in ASCII mode, where the two sides count the bytes "
                                 "differently\n", what.c_str());
            return kExitFailed;
        }
        if (size < 0) size = listedSize(session, remote);
        if (size < 0) {
            std::fprintf(stderr, "xfr: %s: cannot resume: the server gives the file's size neither for SIZE nor "
                                 "in a listing, so the result could not be checked; get without -c downloads it "
                                 "whole\n", what.c_str());
            return kExitFailed;
        }
        const Display display = displayFor(settings, false);
        if (have == static_cast<uint64_t>(size)) {
            alreadyComplete(display, remote, have);
            return kExitDone;
        }
        if (have > static_cast<uint64_t>(size)) {
            return reportLocal(what + ": " + target.full() + " has " + std::to_string(have) +
                               " bytes, more than the server's " + std::to_string(size) + ": not resumed");
        }
    }
    get.beyondOffsets = have >= kLibraryOffsetLimit;
    return std::nullopt;
}

// Where the library writes: the local file itself, or the pipe to standard
// output or to a file beyond its offsets (after REST with the whole offset).
// An exit status when that cannot be set up.
std::optional<int> openDownloadSink(Download& get) {
    const bool toStdout = get.toStdout;
    const bool beyondOffsets = get.beyondOffsets;
    const LocalPath& target = get.target;
    const uint64_t have = get.have;
    StreamPipe& pipe = get.pipe;
    int& sink = get.sink;
    std::string localDirectory = target.directory;
    std::string& localName = get.localName;
    localName = target.name;
    if (toStdout || beyondOffsets) {
        std::string why;
        if (!pipe.create(why)) return reportLocal(why);
        if (beyondOffsets) {
            sink = open(target.full().c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
            if (sink < 0) return reportLocal("cannot write to " + target.full() + ": " + systemError(errno));
        }
        if (!pipe.openForDownload(toStdout ? STDOUT_FILENO : sink, beyondOffsets ? static_cast<int64_t>(have) : -1,
                                  why)) {
            if (sink >= 0) close(sink);
            return reportLocal(why);
        }
        localDirectory = pipe.directory();
        localName = StreamPipe::name();
    }
    checkName(localDirectory, kLocalDirMax, "the local directory");
    xfrSetLocalDir(kMainChannel, localDirectory.c_str());

    if (beyondOffsets) {
        // REST with the whole offset; the library's own restart takes 32 bits.
        if (const int32_t rest = command("REST " + std::to_string(have)); rest < 0) {
            close(sink);
            return reportFailure(kMainChannel, get.what + " (REST " + std::to_string(have) + ")", rest);
        }
    }
    return std::nullopt;
}

// The download driven step by step under its progress line; the library's result.
int32_t runDownload(const ClientSettings& settings, Download& get) {
    const bool toStdout = get.toStdout;
    const bool beyondOffsets = get.beyondOffsets;
    const std::string& remote = get.remote;
    const uint64_t have = get.have;
    StreamPipe& pipe = get.pipe;
    uint64_t& moved = get.moved;
    const Display display = displayFor(settings, toStdout);
    Progress progress(display.out, display.style, remote, get.size, display.width, have);
    Operation operation;
    operation.counter = XFR_GET_FILE_BYTES_RCVD;
    operation.progress = [&](uint64_t bytes) {
        moved = bytes;
        progress.update(bytes);
    };
    if (toStdout || beyondOffsets) operation.afterStep = [&pipe] { return pipe.drain(); };
    operation.start = [&] {
        // The library never opens the local file through a symbolic link.
        xfrSetInteger(kMainChannel, XFR_SET_LOCAL_NO_FOLLOW, 1);
        if (have > 0 && !beyondOffsets) {
            // The library's restart: REST, then the local file written on
            // from the same offset, not emptied.
            xfrSetInteger(kMainChannel, XFR_SET_RESTART_APPEND, 1);
            xfrSetInteger(kMainChannel, XFR_SET_RESTART_OFFSET, static_cast<int32_t>(static_cast<uint32_t>(have)));
            xfrSetInteger(kMainChannel, XFR_SET_LOCAL_FILE_OFFSET, static_cast<int32_t>(static_cast<uint32_t>(have)));
        }
        return xfrGetFile(kMainChannel, namePair(remote, get.localName).c_str());
    };
    int32_t result = driveOne(kMainChannel, operation, settings.rateLimit);
    if ((toStdout || beyondOffsets) && result == 0 && !pipe.drain()) result = XFR_FILE_IO;
    if (get.sink >= 0) close(get.sink);
    progress.finish(moved, result == 0);
    return result;
}

// The message and exit status of a download that failed: the local side's
// fault when it is one, else how far it came and why it stopped.
int reportDownloadFailure(const Download& get, int32_t result) {
    const std::string& what = get.what;
    const bool toStdout = get.toStdout;
    const LocalPath& target = get.target;
    const StreamPipe& pipe = get.pipe;
    const uint64_t moved = get.moved;
    const int64_t size = get.size;
    if (!pipe.why().empty()) {
        return reportLocal(what + ": " + pipe.why() + (toStdout ? " standard output" : " " + target.full()));
    }
    std::string why;
    if ((result == XFR_CANNOT_OPEN || result == XFR_FILE_IO) && !toStdout && !checkWritable(target, why)) {
        return reportLocal(what + ": " + why);
    }
    if (moved > 0 && result != XFR_SERVER_ERROR) {
        const std::string of = size >= 0 ? " of " + std::to_string(size) : "";
        std::fprintf(stderr, "xfr: %s: stopped after %llu%s bytes: %s\n", what.c_str(),
                     static_cast<unsigned long long>(get.have + moved), of.c_str(),
                     failureText(kMainChannel, result).c_str());
        return statusForCode(kMainChannel, result);
    }
    return reportFailure(kMainChannel, what, result);
}

// A resumed file, and any file in binary mode whose size is known, must
// have that size: a server that ignored REST, or stopped early, shows here.
int checkDownloadedSize(const Download& get) {
    const std::string& what = get.what;
    const bool toStdout = get.toStdout;
    const LocalPath& target = get.target;
    const uint64_t have = get.have;
    const uint64_t moved = get.moved;
    const int64_t size = get.size;
    if (size >= 0) {
        uint64_t now = 0;
        if (toStdout) {
            now = get.pipe.moved();
        } else if (!localSize(target.full(), now)) {
            now = have + moved;  // a device or pipe has no size: what went into it counts
        }
        if (have > 0 && now > static_cast<uint64_t>(size)) {
            // More than the rest came after REST: data that did not start at
            // the offset (most often the whole file, from its start) is
            // written past the part the local file had. That part is kept,
            // as it was before.
            std::string why;
            const std::string cut = cutBack(target.full(), have, why)
                                        ? "; " + target.full() + " is cut back to its " + std::to_string(have) + " bytes"
                                        : "; " + why;
            const std::string came = moved == static_cast<uint64_t>(size)
                                         ? "the whole file, from its start"
                                         : std::to_string(moved) + " bytes, more than the " +
                                               std::to_string(static_cast<uint64_t>(size) - have) + " after it";
            std::fprintf(stderr, "xfr: %s: the server took REST %llu but sent %s%s; get without -c downloads it "
                                 "whole\n", what.c_str(), static_cast<unsigned long long>(have), came.c_str(),
                         cut.c_str());
            return kExitIncomplete;
        }
        if (now != static_cast<uint64_t>(size)) {
            std::fprintf(stderr, "xfr: %s: incomplete: %s has %llu bytes, the server's file %lld\n", what.c_str(),
                         toStdout ? "the output" : target.full().c_str(), static_cast<unsigned long long>(now),
                         static_cast<long long>(size));
            return kExitIncomplete;
        }
    }
    return kExitDone;
}

// One put: what its phases decide and share, from the names to the bytes moved.
struct Upload {
    std::string localArgument;
    std::string remote;
    std::string what;  // how messages name the command: "put NAME"
    bool fromStdin = false;
    LocalPath source;
    int64_t size = -1;    // the local size; -1: unknown (a pipe)
    uint64_t offset = 0;  // bytes the server has already, for put -c
    bool append = false;  // APPE, for a server that refused REST
    bool beyondOffsets = false;
    StreamPipe pipe;  // from standard input, or from a file beyond the library's offsets
    int feedSource = -1;
    std::string localName;  // the name the library reads
    uint64_t moved = 0;
};

// The local file (or standard input) with its size, and the server's name
// for it; an exit status when the local file cannot be read.
std::optional<int> chooseUploadSource(Session& session, const std::optional<std::string>& remoteArgument,
                                      bool resume, Upload& put) {
    const std::string& localArgument = put.localArgument;
    put.fromStdin = localArgument == "-";
    const bool fromStdin = put.fromStdin;
    if (fromStdin && !remoteArgument) throw UsageError("put - needs the server file's name");
    if (fromStdin && resume) throw UsageError("put -c needs a local file, not standard input");
    std::string& remote = put.remote;
    remote = remoteArgument ? session.remote(*remoteArgument) : baseName(localArgument);
    if (remote.empty() || remote.back() == '/') remote += baseName(localArgument);
    checkName(remote, kNameMax, "the server file name");
    put.what = "put " + localArgument;

    put.source = splitLocal(localArgument);
    const LocalPath& source = put.source;
    int64_t& size = put.size;
    if (!fromStdin) {
        if (source.name.empty()) throw UsageError("'" + localArgument + "' is no file");
        checkName(source.name, kNameMax, "the local file name");
        uint64_t bytes = 0;
        std::string why;
        if (!checkReadable(localArgument, bytes, why)) return reportLocal(why);
        size = static_cast<int64_t>(bytes);
    } else {
        struct stat info {};
        const off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
        if (fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode) && at >= 0) size = info.st_size - at;
    }
    return std::nullopt;
}

// For put -c, the server's bytes to go on from, announced by REST (or APPE
// where the server refuses REST); an exit status when there is nothing to
// resume or the server's size cannot be had.
std::optional<int> chooseUploadOffset(const ClientSettings& settings, Upload& put) {
    const std::string& what = put.what;
    const std::string& remote = put.remote;
    const int64_t size = put.size;
    uint64_t& offset = put.offset;
    int32_t code = 0;
    const int64_t there = remoteSize(kMainChannel, remote, code);
    if (there < 0 && xfrGetInteger(kMainChannel, XFR_GET_REPLY_CODE) != 550) {
        return reportFailure(kMainChannel, what + ": the server's size of " + remote, code);
    }
    if (there > size) {
        std::fprintf(stderr, "xfr: %s: the server's %s has %lld bytes, more than the local %lld: not resumed\n",
                     what.c_str(), remote.c_str(), static_cast<long long>(there), static_cast<long long>(size));
        return kExitRemote;
    }
    if (there == size) {
        alreadyComplete(displayFor(settings, false), put.localArgument, static_cast<uint64_t>(size));
        return kExitDone;
    }
    offset = there > 0 ? static_cast<uint64_t>(there) : 0;
    // REST before STOR where the server takes it; APPE where it does not.
    if (offset > 0) {
        const int32_t rest = command("REST " + std::to_string(offset));
        if (rest < 0 && rest != XFR_SERVER_ERROR) {
            return reportFailure(kMainChannel, what + " (REST " + std::to_string(offset) + ")", rest);
        }
        put.append = rest < 0;
    }
    return std::nullopt;
}

// Where the library reads: the local file itself, or the pipe from standard
// input or from a file beyond its offsets. An exit status when that cannot
// be set up.
std::optional<int> openUploadSource(Upload& put) {
    const std::string& localArgument = put.localArgument;
    const bool fromStdin = put.fromStdin;
    const bool beyondOffsets = put.beyondOffsets;
    const LocalPath& source = put.source;
    const uint64_t offset = put.offset;
    StreamPipe& pipe = put.pipe;
    int& feedSource = put.feedSource;
    std::string localDirectory = source.directory;
    std::string& localName = put.localName;
    localName = source.name;
    if (fromStdin || beyondOffsets) {
        std::string why;
        if (!pipe.create(why)) return reportLocal(why);
        if (beyondOffsets) {
            feedSource = open(localArgument.c_str(), O_RDONLY | O_CLOEXEC);
            if (feedSource < 0) return reportLocal("cannot read " + localArgument + ": " + systemError(errno));
        }
        if (!pipe.openForUpload(fromStdin ? STDIN_FILENO : feedSource, beyondOffsets ? static_cast<int64_t>(offset) : -1,
                                why)) {
            if (feedSource >= 0) close(feedSource);
            return reportLocal(why);
        }
        localDirectory = pipe.directory();
        localName = StreamPipe::name();
    }
    checkName(localDirectory, kLocalDirMax, "the local directory");
    xfrSetLocalDir(kMainChannel, localDirectory.c_str());
    return std::nullopt;
}

// The upload driven step by step under its progress line; the library's result.
int32_t runUpload(const ClientSettings& settings, Upload& put) {
    const std::string& localArgument = put.localArgument;
    const std::string& remote = put.remote;
    const bool fromStdin = put.fromStdin;
    const bool beyondOffsets = put.beyondOffsets;
    const uint64_t offset = put.offset;
    const bool append = put.append;
    StreamPipe& pipe = put.pipe;
    uint64_t& moved = put.moved;
    const Display display = displayFor(settings, false);
    Progress progress(display.out, display.style, fromStdin ? remote : localArgument, put.size, display.width, offset);
    Operation operation;
    operation.counter = XFR_GET_FILE_BYTES_SENT;
    operation.progress = [&](uint64_t bytes) {
        moved = bytes;
        progress.update(bytes);
    };
    if (fromStdin || beyondOffsets) operation.beforeStep = [&pipe] { return pipe.feed(); };
    operation.start = [&] {
        if (offset > 0 && !beyondOffsets) {
            xfrSetInteger(kMainChannel, XFR_SET_LOCAL_FILE_OFFSET, static_cast<int32_t>(static_cast<uint32_t>(offset)));
        }
        if (append) xfrSetInteger(kMainChannel, XFR_SET_RESTART_APPEND, 1);
        // Opens the local file before it returns: -28 when it cannot.
        const int32_t started = xfrPutFile(kMainChannel, namePair(put.localName, remote).c_str());
        pipe.libraryOpened();
        return started;
    };
    const int32_t result = driveOne(kMainChannel, operation, settings.rateLimit);
    if (put.feedSource >= 0) close(put.feedSource);
    progress.finish(moved, result == 0);
    return result;
}

// The message and exit status of an upload that failed: the local side's
// fault when it is one, else how far it came and why it stopped.
int reportUploadFailure(const Upload& put, int32_t result) {
    const std::string& what = put.what;
    const std::string& localArgument = put.localArgument;
    const bool fromStdin = put.fromStdin;
    const StreamPipe& pipe = put.pipe;
    const uint64_t moved = put.moved;
    if (!pipe.why().empty()) {
        return reportLocal(what + ": " + pipe.why() + (fromStdin ? " standard input" : " " + localArgument));
    }
    uint64_t bytes = 0;
    std::string why;
    if ((result == XFR_CANNOT_OPEN || result == XFR_FILE_IO) && !fromStdin &&
        !checkReadable(localArgument, bytes, why)) {
        return reportLocal(what + ": " + why);
    }
    if (moved > 0 && result != XFR_SERVER_ERROR) {
        std::fprintf(stderr, "xfr: %s: stopped after %llu bytes: %s\n", what.c_str(),
                     static_cast<unsigned long long>(put.offset + moved), failureText(kMainChannel, result).c_str());
        return statusForCode(kMainChannel, result);
    }
    return reportFailure(kMainChannel, what, result);
}

// A resumed upload must leave the server's file at the local size.
int checkUploadedSize(const Upload& put) {
    const std::string& what = put.what;
    const std::string& remote = put.remote;
    const int64_t size = put.size;
    int32_t code = 0;
    const int64_t there = remoteSize(kMainChannel, remote, code);
    if (there != size) {
        std::fprintf(stderr, "xfr: %s: incomplete: the server's %s has %lld bytes, the local file %lld\n",
                     what.c_str(), remote.c_str(), static_cast<long long>(there), static_cast<long long>(size));
        return kExitIncomplete;
    }
    return kExitDone;
}

}  // namespace

int getFile(Session& session, const std::string& remoteArgument, const std::optional<std::string>& localArgument,
            bool resume) {
    Download get;
    if (const auto status = chooseDownloadTarget(session, remoteArgument, localArgument, resume, get)) return *status;
    if (const auto status = chooseDownloadOffset(session, resume, get)) return *status;
    if (const auto status = openDownloadSink(get)) return *status;
    const int32_t result = runDownload(session.settings(), get);
    if (result == kInterrupted) return interrupted(get.what);
    if (result < 0) return reportDownloadFailure(get, result);
    return checkDownloadedSize(get);
}

int putFile(Session& session, const std::string& localArgument, const std::optional<std::string>& remoteArgument,
            bool resume) {
    const ClientSettings& settings = session.settings();
    Upload put;
    put.localArgument = localArgument;
    if (const auto status = chooseUploadSource(session, remoteArgument, resume, put)) return *status;
    if (resume) {
        if (const auto status = chooseUploadOffset(settings, put)) return *status;
    }
    put.beyondOffsets = put.offset >= kLibraryOffsetLimit;
    if (const auto status = openUploadSource(put)) return *status;
    const int32_t result = runUpload(settings, put);
    if (result == kInterrupted) return interrupted(put.what);
    if (result < 0) return reportUploadFailure(put, result);
    if (resume && put.size >= 0 && settings.binary) return checkUploadedSize(put);
    return kExitDone;
}

}  // namespace xfrclient
