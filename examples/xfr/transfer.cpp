// The step-driven use of the library. An operation function called with
// AUTO_CALL off only starts the operation and returns 0; each xfrDriver call
// then runs one step and returns at once:
//   > 0   the operation goes on (the state the next call runs; 9999 when the
//         call only waited, having slept the library's sleep time)
//   0     the operation has ended well
//   < 0   it failed with that error code, and the channel is idle again
// Between two steps the application is free to do anything else: here it
// reads the byte counter and redraws the progress line.
#include "transfer.h"

#include <algorithm>

#include "terminal.h"
#include "xfr32.h"

namespace xfrclient {
namespace {

constexpr int32_t kOnlyWaited = 9999;
constexpr double kLongestPace = 0.1;  // seconds slept at most per step for the rate limit

// Holds AUTO_CALL off for one operation and on again afterwards.
class StepDriven {
public:
    StepDriven() { xfrSetInteger(kChannel, XFR_SET_AUTO_CALL, 0); }
    ~StepDriven() { xfrSetInteger(kChannel, XFR_SET_AUTO_CALL, 1); }
    StepDriven(const StepDriven&) = delete;
    StepDriven& operator=(const StepDriven&) = delete;
};

// Runs the operation just started to its end. `counter` is the byte counter
// of the transfer (XFR_GET_FILE_BYTES_RCVD or XFR_GET_FILE_BYTES_SENT).
int32_t driveToEnd(int32_t counter, Progress& progress, uint64_t rateLimit, uint64_t& bytes) {
    InterruptGuard interrupt;
    for (;;) {
        if (InterruptGuard::requested()) {
            // Closes the local file and the data connection; the session stays.
            xfrAbort(kChannel);
            return kInterrupted;
        }
        const int32_t step = xfrDriver(kChannel);
        // The counters are unsigned 32-bit values behind a signed result.
        const uint64_t now = static_cast<uint32_t>(xfrGetInteger(kChannel, counter));
        const bool moved = now != bytes;
        bytes = now;
        progress.update(bytes);
        if (step <= 0) return step;

        // A step that found nothing to do returns at once: a short pause keeps
        // the loop from spinning while the server is slow. 9999 has paused.
        if (step != kOnlyWaited && !moved) xfrSleep(1);
        if (rateLimit > 0) {
            const double ahead = static_cast<double>(bytes) / static_cast<double>(rateLimit) - progress.elapsed();
            if (ahead > 0.0) xfrSleep(static_cast<uint32_t>(std::min(ahead, kLongestPace) * 1000.0));
        }
    }
}

}  // namespace

std::string namePair(const std::string& source, const std::string& destination) {
    return source + kNameSeparator + destination;
}

int32_t download(const std::string& remote, const std::string& localName, int64_t size,
                 const TransferStyle& style) {
    Progress progress(stdout, style.style, remote, size, style.width);
    uint64_t bytes = 0;
    int32_t result;
    {
        StepDriven stepDriven;
        result = xfrGetFile(kChannel, namePair(remote, localName).c_str());
        if (result == 0) result = driveToEnd(XFR_GET_FILE_BYTES_RCVD, progress, style.rateLimit, bytes);
    }
    progress.finish(bytes, result == 0);
    return result;
}

int32_t upload(const std::string& localName, const std::string& remote, int64_t size,
               const TransferStyle& style) {
    Progress progress(stdout, style.style, localName, size, style.width);
    uint64_t bytes = 0;
    int32_t result;
    {
        StepDriven stepDriven;
        // Opens the local file before it returns: -28 when it cannot.
        result = xfrPutFile(kChannel, namePair(localName, remote).c_str());
        if (result == 0) result = driveToEnd(XFR_GET_FILE_BYTES_SENT, progress, style.rateLimit, bytes);
    }
    progress.finish(bytes, result == 0);
    return result;
}

}  // namespace xfrclient
