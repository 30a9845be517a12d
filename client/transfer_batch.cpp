#include "transfer_batch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "drive.h"
#include "file_transfer.h"
#include "remote_session.h"
#include "status.h"
#include "xfr32.h"

namespace xfrclient {
namespace {

// The local name the library writes.
const std::string& writtenName(const Job& job) { return job.partialName.empty() ? job.local.name : job.partialName; }

// The local side of a job before it starts. A download's directories and
// name are checked for links here, and again by the library as it opens
// the file; a stale partial file (or a link planted in its place) is
// removed, never followed.
bool prepare(const Job& job, bool followLinks, std::string& why) {
    if (!job.download) {
        uint64_t size = 0;
        return checkReadable(job.local.full(), size, why);
    }
    if (!job.localTop.empty() && !checkTreeDirectory(job.localTop, job.localBelow, followLinks, why)) return false;
    if (!checkWritable(job.local, why)) return false;
    return job.partialName.empty() || removeNonDirectory(joinLocal(job.local.directory, job.partialName), why);
}

}  // namespace

int runBatch(Session& session, const std::vector<Job>& jobs, int32_t channelCount, std::vector<size_t>* completed) {
    if (jobs.empty()) return kExitDone;
    const ClientSettings& settings = session.settings();
    int status = kExitDone;
    const int32_t wanted = std::min<int32_t>(channelCount, static_cast<int32_t>(jobs.size()));
    const std::vector<int32_t> channels = session.readyChannels(wanted, status);
    if (channels.empty()) return status;

    int64_t total = 0;
    for (const Job& job : jobs) total = job.size < 0 || total < 0 ? -1 : total + job.size;
    const Display display = displayFor(settings, false);
    BatchProgress progress(display.out, display.style, jobs.size(), total, display.width);

    size_t nextJob = 0;
    size_t done = 0;
    size_t failed = 0;
    std::vector<bool> dropped(kChannelMax, false);
    std::vector<Clock::time_point> started(kChannelMax);

    auto fail = [&](const Job& job, const std::string& message, int exit) {
        progress.breakLine();
        std::fprintf(stderr, "xfr: %s %s: %s\n", job.download ? "get" : "put", job.label.c_str(), message.c_str());
        ++failed;
        keepFirst(status, exit);
    };

    ChannelLoop loop(channels, [&](int32_t channel) -> std::optional<Operation> {
        while (!dropped[static_cast<size_t>(channel)] && nextJob < jobs.size()) {
            const size_t index = nextJob++;
            const Job& job = jobs[index];
            std::string why;
            if (!prepare(job, settings.followLocalLinks, why)) {
                fail(job, why, kExitLocal);
                continue;
            }
            if (job.local.directory.size() > kLocalDirMax || writtenName(job).size() > kNameMax ||
                job.remote.size() > kNameMax) {
                fail(job, "the name is longer than the library takes", kExitFailed);
                continue;
            }
            xfrSetLocalDir(channel, job.local.directory.c_str());
            started[static_cast<size_t>(channel)] = Clock::now();
            Operation operation;
            operation.counter = job.download ? XFR_GET_FILE_BYTES_RCVD : XFR_GET_FILE_BYTES_SENT;
            operation.start = [&job, channel] {
                if (!job.download) {
                    return xfrPutFile(channel, (job.local.name + kNameSeparator + job.remote).c_str());
                }
                xfrSetInteger(channel, XFR_SET_LOCAL_NO_FOLLOW, 1);
                // The name was just cleared for this transfer: whatever
                // appears there meanwhile is not written to.
                if (!job.partialName.empty()) xfrSetInteger(channel, XFR_SET_LOCAL_CREATE_NEW, 1);
                return xfrGetFile(channel, (job.remote + kNameSeparator + writtenName(job)).c_str());
            };
            operation.finished = [&, channel, index](int32_t result, int32_t) {
                const double seconds =
                    std::chrono::duration<double>(Clock::now() - started[static_cast<size_t>(channel)]).count();
                const std::string written = joinLocal(job.local.directory, writtenName(job));
                // A partial file never takes the final name; the one that the
                // batch made goes. A name taken meanwhile (-28) is not the batch's.
                auto dropPartial = [&] {
                    std::string ignored;
                    if (!job.partialName.empty()) removeNonDirectory(written, ignored);
                };
                if (result == kInterrupted) {
                    dropPartial();
                    return;
                }
                if (result < 0) {
                    if (result != XFR_CANNOT_OPEN) dropPartial();
                    // A refusal, or a local file that could not be opened,
                    // leaves the session as it was (the library awaits the
                    // reply still owed before its next command); anything
                    // else (a time-out, a lost connection) may leave replies
                    // behind that the next transfer would take for its own.
                    if (result != XFR_SERVER_ERROR && result != XFR_CANNOT_OPEN) {
                        dropped[static_cast<size_t>(channel)] = true;
                        session.channelBroken(channel);
                    }
                    std::string local;
                    if (job.download && result == XFR_CANNOT_OPEN && !checkWritable({job.local.directory,
                                                                                      writtenName(job)}, local)) {
                        fail(job, local, kExitLocal);
                        return;
                    }
                    fail(job, failureText(channel, result), statusForCode(channel, result));
                    return;
                }
                uint64_t size = 0;
                if (job.download && settings.binary && job.size >= 0 &&
                    (!localSize(written, size) || size != static_cast<uint64_t>(job.size))) {
                    dropPartial();
                    fail(job, "incomplete: " + std::to_string(size) + " bytes of " + std::to_string(job.size),
                         kExitIncomplete);
                    return;
                }
                if (job.download && job.time >= 0) setModificationTime(written, job.time);
                if (!job.partialName.empty() && std::rename(written.c_str(), job.local.full().c_str()) != 0) {
                    const int error = errno;
                    dropPartial();
                    fail(job, "cannot rename " + written + " to " + job.local.name + ": " + systemError(error),
                         kExitLocal);
                    return;
                }
                ++done;
                if (completed != nullptr) completed->push_back(index);
                if (job.size < 0) localSize(job.local.full(), size);
                progress.fileDone(job.label, job.size >= 0 ? static_cast<uint64_t>(job.size) : size, seconds);
            };
            return operation;
        }
        return std::nullopt;
    });
    loop.setRateLimit(settings.rateLimit);
    loop.setTick([&] { progress.update(done, loop.bytes()); });
    // A step that finds its pause not yet over sleeps up to the sleep time
    // inside the library, which holds every channel of the loop: none while
    // the batch runs. The loop paces itself (drive.cpp).
    xfrSetInteger(kMainChannel, XFR_SET_SLEEP_TIME, 0);
    const int32_t result = loop.run();
    xfrSetInteger(kMainChannel, XFR_SET_SLEEP_TIME, kSleepTimeMs);
    progress.finish(done, failed, loop.bytes());
    if (result == kInterrupted) {
        std::fprintf(stderr, "xfr: interrupted after %zu of %zu files\n", done, jobs.size());
        return kExitInterrupted;
    }
    if (nextJob < jobs.size()) {
        std::fprintf(stderr, "xfr: %zu files not transferred: no channel is left\n", jobs.size() - nextJob);
        keepFirst(status, kExitIncomplete);
    }
    return status;
}

}  // namespace xfrclient
