/*
 * Carries out one download or one upload and turns its outcome into an exit status. getFile and
 * putFile take the same path: settle the names, check the local side, find the resume offset,
 * choose between a plain local file and a StreamPipe, fill in an Operation, run it with driveOne,
 * then explain a failure or compare sizes. The Operation's callbacks share the pipe, the Progress
 * and the moved counter with the code after driveOne, which reads them for its messages. Size
 * queries come before REST, since REST applies to the transfer that follows it.
 */
#include "transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drive.h"
#include "listing.h"
#include "localfs.h"
#include "session.h"
#include "status.h"
#include "stream.h"
#include "terminal.h"
#include "xfr32.h"

namespace xfrclient {
namespace {

// The library's transfer offsets are 32-bit: beyond them a resumed file
// goes through a pipe that the client writes or reads at the real offset.
constexpr uint64_t kLibraryOffsetLimit = 1ULL << 32;

// The source comes first: the server's name for a get, the local name for a put.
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
    if (session.listPath(false, remote, text) < 0) return -1;
    int64_t size = -1;
    for (const ListingEntry& entry : parseListing(text, nowSeconds())) {
        // Servers list a file either by the path they were asked for or by its last part, so for
        // pub/a.bin both "pub/a.bin" and "a.bin" count. Directories and other entries are passed
        // over.
        if (entry.type != EntryType::File || (entry.name != remote && entry.name != baseName(remote))) continue;
        if (size >= 0) return -1;  // two of that name: neither can be told for the file
        size = static_cast<int64_t>(entry.size);
    }
    return size;
}

}  // namespace

Display displayFor(const ClientSettings& settings, bool dataOnStdout) {
    Display display;
    // When the file's bytes go to standard output, messages must go elsewhere or they would end up
    // in the data.
    display.out = dataOnStdout ? stderr : stdout;
    const bool terminal = isTerminal(display.out);
    // Without a terminal there is no width to ask for; the fixed 100 serves a bar forced into a
    // log.
    display.width = terminal ? terminalWidth(display.out) : 100;
    // Quiet is tested first and so wins even over a progress choice of Always.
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

// Returns the size, or -1 with a negative code: the library's own error when the command failed,
// XFR_SERVER_ERROR when the reply holds no usable number.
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
    // Stops after 19 digits, which a uint64_t holds without overflow. A further digit is caught
    // below, so an overlong number is refused and not cut short.
    for (; *digits >= '0' && *digits <= '9' && count < 19; ++digits, ++count) {
        size = size * 10 + static_cast<uint64_t>(*digits - '0');
    }
    if (count == 0 || (*digits >= '0' && *digits <= '9')) {
        code = XFR_SERVER_ERROR;
        return -1;
    }
    return static_cast<int64_t>(size);
}

int getFile(Session& session, const std::string& remoteArgument, const std::optional<std::string>& localArgument,
            bool resume) {
    const ClientSettings& settings = session.settings();
    const std::string remote = session.remote(remoteArgument);
    if (remote.empty() || remote.back() == '/') throw UsageError("no file name in '" + remoteArgument + "'");
    const bool toStdout = localArgument && *localArgument == "-";
    if (toStdout && resume) throw UsageError("get -c needs a local file, not standard output");
    const std::string what = "get " + remote;

    LocalPath target;
    if (!toStdout) {
        std::string local = localArgument.value_or(baseName(remote));
        // A directory as the target keeps the server's file name inside it: pub/a.bin fetched to
        // down/ becomes a.bin in down.
        if (local.empty() || local.back() == '/' || isDirectory(local)) {
            local = joinLocal(local.empty() ? "." : local, baseName(remote));
        }
        target = splitLocal(local);
        if (target.name.empty()) throw UsageError("no local file name for '" + remote + "'");
        checkName(target.name, kNameMax, "the local file name");
        std::string why;
        // Checked before SIZE is sent, so an unwritable target ends the command before any data
        // moves.
        if (!checkWritable(target, why)) return reportLocal(why);
    }

    int32_t code = 0;
    // In ASCII mode line ends may be converted and the byte counts differ, so the size stays -1.
    // That also turns off the percentage and the size check at the end.
    int64_t size = settings.binary ? remoteSize(kMainChannel, remote, code) : -1;
    uint64_t have = 0;
    // With no bytes in the local file there is nothing to continue, have stays 0 and -c acts as an
    // ordinary download.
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
        // Equal length is taken as complete; the contents are not compared.
        if (have == static_cast<uint64_t>(size)) {
            alreadyComplete(display, remote, have);
            return kExitDone;
        }
        if (have > static_cast<uint64_t>(size)) {
            return reportLocal(what + ": " + target.full() + " has " + std::to_string(have) +
                               " bytes, more than the server's " + std::to_string(size) + ": not resumed");
        }
    }
    // A file of 3000000000 bytes still fits the library's 32 bits, one of 5000000000 does not and
    // takes the pipe.
    const bool beyondOffsets = have >= kLibraryOffsetLimit;

    StreamPipe pipe;
    // Holds a descriptor opened here or -1, and never that of standard output, so closing it
    // cannot close the process's own output.
    int sink = -1;
    std::string localDirectory = target.directory;
    std::string localName = target.name;
    if (toStdout || beyondOffsets) {
        std::string why;
        if (!pipe.create(why)) return reportLocal(why);
        if (beyondOffsets) {
            // Neither O_CREAT nor O_TRUNC: the bytes already there must stay. O_NOFOLLOW keeps to
            // the same rule about symbolic links that the library is given in start.
            sink = open(target.full().c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
            if (sink < 0) return reportLocal("cannot write to " + target.full() + ": " + systemError(errno));
        }
        if (!pipe.openForDownload(toStdout ? STDOUT_FILENO : sink, beyondOffsets ? static_cast<int64_t>(have) : -1,
                                  why)) {
            if (sink >= 0) close(sink);
            return reportLocal(why);
        }
        // From here on the library is pointed at the pipe's directory and name in place of the
        // real target.
        localDirectory = pipe.directory();
        localName = StreamPipe::name();
    }
    checkName(localDirectory, kLocalDirMax, "the local directory");
    xfrSetLocalDir(kMainChannel, localDirectory.c_str());

    if (beyondOffsets) {
        // REST with the whole offset; the library's own restart takes 32 bits.
        if (const int32_t rest = command("REST " + std::to_string(have)); rest < 0) {
            close(sink);
            return reportFailure(kMainChannel, what + " (REST " + std::to_string(have) + ")", rest);
        }
    }

    const Display display = displayFor(settings, toStdout);
    Progress progress(display.out, display.style, remote, size, display.width, have);
    uint64_t moved = 0;
    Operation operation;
    operation.counter = XFR_GET_FILE_BYTES_RCVD;
    operation.progress = [&](uint64_t bytes) {
        // Counts this transfer alone. The bytes the file had before are in have, and messages
        // about the whole file add the two.
        moved = bytes;
        progress.update(bytes);
    };
    // The library fills the pipe from this same process, so it has to be emptied between steps; a
    // full pipe would stall the transfer.
    if (toStdout || beyondOffsets) operation.afterStep = [&pipe] { return pipe.drain(); };
    operation.start = [&] {
        // The library never opens the local file through a symbolic link.
        xfrSetInteger(kMainChannel, XFR_SET_LOCAL_NO_FOLLOW, 1);
        if (have > 0 && !beyondOffsets) {
            // The library's restart: REST, then the local file written on
            // from the same offset, not emptied.
            xfrSetInteger(kMainChannel, XFR_SET_RESTART_APPEND, 1);
            // The offset is passed as its 32-bit pattern: 3000000000 goes in as -1294967296. No
            // bits are lost, since have is below 4294967296 on this path.
            xfrSetInteger(kMainChannel, XFR_SET_RESTART_OFFSET, static_cast<int32_t>(static_cast<uint32_t>(have)));
            xfrSetInteger(kMainChannel, XFR_SET_LOCAL_FILE_OFFSET, static_cast<int32_t>(static_cast<uint32_t>(have)));
        }
        return xfrGetFile(kMainChannel, namePair(remote, localName).c_str());
    };
    int32_t result = driveOne(kMainChannel, operation, settings.rateLimit);
    // Bytes may still lie in the pipe after the last step, and they must be out before the sizes
    // are compared. If they cannot be written, a successful transfer becomes XFR_FILE_IO.
    if ((toStdout || beyondOffsets) && result == 0 && !pipe.drain()) result = XFR_FILE_IO;
    if (sink >= 0) close(sink);
    progress.finish(moved, result == 0);

    if (result == kInterrupted) return interrupted(what);
    if (result < 0) {
        // The pipe's reason goes first, because the library's code cannot tell what went wrong on
        // the far side of the pipe.
        if (!pipe.why().empty()) {
            return reportLocal(what + ": " + pipe.why() + (toStdout ? " standard output" : " " + target.full()));
        }
        std::string why;
        // These two codes may come from the local side, so the target is checked again; if it is
        // no longer writable, that reason is reported in place of the bare code.
        if ((result == XFR_CANNOT_OPEN || result == XFR_FILE_IO) && !toStdout && !checkWritable(target, why)) {
            return reportLocal(what + ": " + why);
        }
        // Once data has moved, the message says how far the file got. A server error goes on to
        // reportFailure even then.
        if (moved > 0 && result != XFR_SERVER_ERROR) {
            const std::string of = size >= 0 ? " of " + std::to_string(size) : "";
            std::fprintf(stderr, "xfr: %s: stopped after %llu%s bytes: %s\n", what.c_str(),
                         static_cast<unsigned long long>(have + moved), of.c_str(),
                         failureText(kMainChannel, result).c_str());
            return statusForCode(kMainChannel, result);
        }
        return reportFailure(kMainChannel, what, result);
    }

    // A resumed file, and any file in binary mode whose size is known, must
    // have that size: a server that ignored REST, or stopped early, shows here.
    if (size >= 0) {
        uint64_t now = 0;
        if (toStdout) {
            now = pipe.moved();
        } else if (!localSize(target.full(), now)) {
            now = have + moved;  // a device or pipe has no size: what went into it counts
        }
        // With 400 bytes here and 1000 on the server, 600 should come. If all 1000 come, the file
        // grows to 1400 and is cut back to 400; if 700 come, it reaches 1100 and the message gives
        // that count instead.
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
        // The incomplete file is left in place, so a later get -c can go on from it.
        if (now != static_cast<uint64_t>(size)) {
            std::fprintf(stderr, "xfr: %s: incomplete: %s has %llu bytes, the server's file %lld\n", what.c_str(),
                         toStdout ? "the output" : target.full().c_str(), static_cast<unsigned long long>(now),
                         static_cast<long long>(size));
            return kExitIncomplete;
        }
    }
    return kExitDone;
}

int putFile(Session& session, const std::string& localArgument, const std::optional<std::string>& remoteArgument,
            bool resume) {
    const ClientSettings& settings = session.settings();
    const bool fromStdin = localArgument == "-";
    if (fromStdin && !remoteArgument) throw UsageError("put - needs the server file's name");
    if (fromStdin && resume) throw UsageError("put -c needs a local file, not standard input");
    std::string remote = remoteArgument ? session.remote(*remoteArgument) : baseName(localArgument);
    // A server name that ends in a slash means a directory, and the local file name is added:
    // a.bin put to up/ becomes up/a.bin.
    if (remote.empty() || remote.back() == '/') remote += baseName(localArgument);
    checkName(remote, kNameMax, "the server file name");
    const std::string what = "put " + localArgument;

    const LocalPath source = splitLocal(localArgument);
    int64_t size = -1;
    if (!fromStdin) {
        if (source.name.empty()) throw UsageError("'" + localArgument + "' is no file");
        checkName(source.name, kNameMax, "the local file name");
        uint64_t bytes = 0;
        std::string why;
        if (!checkReadable(localArgument, bytes, why)) return reportLocal(why);
        size = static_cast<int64_t>(bytes);
    } else {
        struct stat info {};
        // Input redirected from a regular file has a known size, counted from the current
        // position: 1000 bytes of which 200 are already read leave 800. A pipe or a terminal
        // leaves size at -1, and the progress line shows no percentage.
        const off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
        if (fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode) && at >= 0) size = info.st_size - at;
    }

    uint64_t offset = 0;
    bool append = false;
    if (resume) {
        int32_t code = 0;
        const int64_t there = remoteSize(kMainChannel, remote, code);
        // Reply 550 is taken to mean that the server has no such file, and the upload starts from
        // the beginning. After another failure the offset would be a guess, so the command ends
        // here.
        if (there < 0 && xfrGetInteger(kMainChannel, XFR_GET_REPLY_CODE) != 550) {
            return reportFailure(kMainChannel, what + ": the server's size of " + remote, code);
        }
        // Standard input was refused for a resume above, so size is the local file's real size and
        // not -1.
        if (there > size) {
            std::fprintf(stderr, "xfr: %s: the server's %s has %lld bytes, more than the local %lld: not resumed\n",
                         what.c_str(), remote.c_str(), static_cast<long long>(there), static_cast<long long>(size));
            return kExitRemote;
        }
        if (there == size) {
            alreadyComplete(displayFor(settings, false), localArgument, static_cast<uint64_t>(size));
            return kExitDone;
        }
        // Both a missing file (-1) and an empty one (0) start at offset 0, without REST.
        offset = there > 0 ? static_cast<uint64_t>(there) : 0;
        // REST before STOR where the server takes it; APPE where it does not.
        if (offset > 0) {
            const int32_t rest = command("REST " + std::to_string(offset));
            // A refusal by the server is no failure yet, because appending reaches the same end.
            // Other errors, where the command itself did not get through, are reported.
            if (rest < 0 && rest != XFR_SERVER_ERROR) {
                return reportFailure(kMainChannel, what + " (REST " + std::to_string(offset) + ")", rest);
            }
            append = rest < 0;
        }
    }
    const bool beyondOffsets = offset >= kLibraryOffsetLimit;

    StreamPipe pipe;
    // As in getFile, this holds a file opened here or -1, never the descriptor of standard input.
    int feedSource = -1;
    std::string localDirectory = source.directory;
    std::string localName = source.name;
    if (fromStdin || beyondOffsets) {
        std::string why;
        if (!pipe.create(why)) return reportLocal(why);
        if (beyondOffsets) {
            feedSource = open(localArgument.c_str(), O_RDONLY | O_CLOEXEC);
            if (feedSource < 0) return reportLocal("cannot read " + localArgument + ": " + systemError(errno));
        }
        // A resumed file is fed from its offset on, so the library reads a stream that holds just
        // the missing part.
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

    const Display display = displayFor(settings, false);
    // Standard input has no name to show, so the server's name labels the line.
    Progress progress(display.out, display.style, fromStdin ? remote : localArgument, size, display.width, offset);
    uint64_t moved = 0;
    Operation operation;
    operation.counter = XFR_GET_FILE_BYTES_SENT;
    operation.progress = [&](uint64_t bytes) {
        moved = bytes;
        progress.update(bytes);
    };
    // The pipe is filled before each step, so that the library finds data to read when it takes
    // its turn.
    if (fromStdin || beyondOffsets) operation.beforeStep = [&pipe] { return pipe.feed(); };
    operation.start = [&] {
        // Needed for REST and for appending alike: with 400 of 1000 bytes on the server, reading
        // starts at 400 and 600 bytes are sent. Through the pipe the offset is already applied.
        if (offset > 0 && !beyondOffsets) {
            xfrSetInteger(kMainChannel, XFR_SET_LOCAL_FILE_OFFSET, static_cast<int32_t>(static_cast<uint32_t>(offset)));
        }
        if (append) xfrSetInteger(kMainChannel, XFR_SET_RESTART_APPEND, 1);
        // Opens the local file before it returns: -28 when it cannot.
        const int32_t started = xfrPutFile(kMainChannel, namePair(localName, remote).c_str());
        // Comes after xfrPutFile, since the library has the pipe open only once that call has been
        // made. The call's own result is kept and returned unchanged.
        pipe.libraryOpened();
        return started;
    };
    const int32_t result = driveOne(kMainChannel, operation, settings.rateLimit);
    if (feedSource >= 0) close(feedSource);
    progress.finish(moved, result == 0);

    if (result == kInterrupted) return interrupted(what);
    if (result < 0) {
        if (!pipe.why().empty()) {
            return reportLocal(what + ": " + pipe.why() + (fromStdin ? " standard input" : " " + localArgument));
        }
        uint64_t bytes = 0;
        std::string why;
        // The file was readable at the start but may have gone since; a second check gives the
        // local reason where there is one.
        if ((result == XFR_CANNOT_OPEN || result == XFR_FILE_IO) && !fromStdin &&
            !checkReadable(localArgument, bytes, why)) {
            return reportLocal(what + ": " + why);
        }
        // The count given is the position in the whole file: an upload resumed at 400 that moved
        // 250 bytes stopped after 650.
        if (moved > 0 && result != XFR_SERVER_ERROR) {
            std::fprintf(stderr, "xfr: %s: stopped after %llu bytes: %s\n", what.c_str(),
                         static_cast<unsigned long long>(offset + moved), failureText(kMainChannel, result).c_str());
            return statusForCode(kMainChannel, result);
        }
        return reportFailure(kMainChannel, what, result);
    }
    // Asks the server again after a resume, as the transfer's success does not show that the parts
    // fit together. If SIZE fails now, there is -1, which differs from size and also counts as
    // incomplete. ASCII mode is left out because its byte counts may differ.
    if (resume && size >= 0 && settings.binary) {
        int32_t code = 0;
        const int64_t there = remoteSize(kMainChannel, remote, code);
        if (there != size) {
            std::fprintf(stderr, "xfr: %s: incomplete: the server's %s has %lld bytes, the local file %lld\n",
                         what.c_str(), remote.c_str(), static_cast<long long>(there), static_cast<long long>(size));
            return kExitIncomplete;
        }
    }
    return kExitDone;
}

}  // namespace xfrclient
