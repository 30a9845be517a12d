#include "drive.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "status.h"
#include "terminal.h"
#include "xfr32.h"

namespace xfrclient {
namespace {

constexpr int32_t kOnlyWaited = 9999;
constexpr double kLongestPace = 0.1;  // seconds slept at most per round for the rate limit
// The longest wait of a round that moved nothing: Ctrl-C, the progress line
// and the deadlines are looked at again after it.
constexpr int kLongestRoundWaitMs = 100;
// Rounds that moved nothing while a channel asked to be stepped again at
// once: up to this many in a row, then the loop waits 1 ms at least (a
// state that repeats without saying what it waits for must not spin).
constexpr int kAtOnceRounds = 8;

int msUntil(Clock::time_point deadline, Clock::time_point now) {
    if (deadline <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<long long>(left, kLongestRoundWaitMs));
}

// What the channel's next step waits for, as the library tells it, added to
// the poll set; the ms it may wait at most (0: step it again at once).
int addStepWait(int32_t channel, std::vector<pollfd>& set) {
    const int32_t count = xfrGetInteger(channel, XFR_GET_WAIT_COUNT);
    const int32_t ms = xfrGetInteger(channel, XFR_GET_WAIT_MS);
    if (count < 0 || ms < 0) return 0;
    constexpr int32_t kEntries[2][2] = {{XFR_GET_WAIT_SOCKET, XFR_GET_WAIT_MODE},
                                        {XFR_GET_WAIT_SOCKET_2, XFR_GET_WAIT_MODE_2}};
    for (int32_t i = 0; i < count && i < 2; ++i) {
        const int32_t socket = xfrGetInteger(channel, kEntries[i][0]);
        const int32_t mode = xfrGetInteger(channel, kEntries[i][1]);
        if (socket <= 0 || (mode != 1 && mode != 2)) continue;
        set.push_back(pollfd{socket, static_cast<short>(mode == 1 ? POLLIN | POLLPRI : POLLOUT), 0});
    }
    return std::min<int>(ms, kLongestRoundWaitMs);
}

// The loop that works beside the others, if any.
ChannelLoop* workingBeside = nullptr;

// While a loop steps several channels no step may sleep inside the library
// (kSleepTimeMs). The sleep time is global: channel 0 sets it for all.
class NoSleepInSteps {
public:
    explicit NoSleepInSteps(bool active) : active_(active) {
        if (active_) xfrSetInteger(0, XFR_SET_SLEEP_TIME, 0);
    }
    ~NoSleepInSteps() {
        if (active_) xfrSetInteger(0, XFR_SET_SLEEP_TIME, kSleepTimeMs);
    }
    NoSleepInSteps(const NoSleepInSteps&) = delete;
    NoSleepInSteps& operator=(const NoSleepInSteps&) = delete;

private:
    bool active_;
};

}  // namespace

ChannelLoop::ChannelLoop(std::vector<int32_t> channels, Next next) : next_(std::move(next)) {
    for (const int32_t channel : channels) slots_.push_back({channel, std::nullopt, {}, 0});
}

ChannelLoop::~ChannelLoop() {
    if (workingBeside == this) workingBeside = nullptr;
}

uint64_t ChannelLoop::bytes() const {
    uint64_t total = finishedBytes_;
    for (const Slot& slot : slots_) {
        if (slot.operation) total += slot.counter.total();
    }
    return total;
}

void ChannelLoop::workBeside() {
    workingBeside = this;
    for (Slot& slot : slots_) {
        if (!slot.operation) startNext(slot);
    }
}

void ChannelLoop::addChannel(int32_t channel) {
    auto found =
        std::find_if(slots_.begin(), slots_.end(), [channel](const Slot& slot) { return slot.channel == channel; });
    if (found == slots_.end()) {
        slots_.push_back({channel, std::nullopt, {}, 0});
        found = slots_.end() - 1;
    }
    // The first step at once: the connect of a login is on its way, and the
    // server's greeting comes, while the caller goes on.
    if (workingBeside != this || found->operation || !startNext(*found)) return;
    step(*found, false);
    if (!found->operation) xfrSetInteger(channel, XFR_SET_AUTO_CALL, 1);
}

bool ChannelLoop::startNext(Slot& slot) {
    for (;;) {
        slot.operation = next_(slot.channel);
        if (!slot.operation) return false;
        xfrSetInteger(slot.channel, XFR_SET_AUTO_CALL, 0);
        const int32_t started = slot.operation->start();
        const int32_t counter = slot.operation->counter;
        slot.counter.restart(counter != 0 ? static_cast<uint32_t>(xfrGetInteger(slot.channel, counter)) : 0);
        slot.lastState = 0;
        if (started >= 0) return true;
        end(slot, started);  // failed before any step: the next one may start
    }
}

void ChannelLoop::end(Slot& slot, int32_t result) {
    Operation operation = std::move(*slot.operation);
    slot.operation.reset();
    finishedBytes_ += slot.counter.total();
    slot.counter.restart(0);
    if (operation.finished) operation.finished(result, slot.lastState);
}

// The library's waits read these settings when they begin: with a deadline
// no wait may last beyond it.
void ChannelLoop::boundWaits() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    const int32_t wait = static_cast<int32_t>(std::max<long long>(1, left));
    xfrSetInteger(slots_.front().channel, XFR_SET_CONNECT_WAIT, wait);
    xfrSetInteger(slots_.front().channel, XFR_SET_MAX_RESPONSE_WAIT, wait);
}

int32_t ChannelLoop::run() {
    const int32_t result = runRounds({});
    for (const Slot& slot : slots_) xfrSetInteger(slot.channel, XFR_SET_AUTO_CALL, 1);
    return result;
}

int32_t ChannelLoop::runUntil(const std::function<bool()>& enough) {
    const int32_t result = runRounds(enough);
    for (const Slot& slot : slots_) {
        if (!slot.operation) xfrSetInteger(slot.channel, XFR_SET_AUTO_CALL, 1);
    }
    return result;
}

bool ChannelLoop::step(Slot& slot, bool late) {
    if (late || (slot.operation->deadline && Clock::now() >= *slot.operation->deadline)) {
        xfrAbort(slot.channel);
        end(slot, XFR_TIMED_OUT);
        if (!late) startNext(slot);  // past the loop's deadline nothing more starts
        return true;
    }
    if (deadline_) boundWaits();
    if (slot.operation->beforeStep && !slot.operation->beforeStep()) {
        xfrAbort(slot.channel);
        end(slot, XFR_FILE_IO);
        startNext(slot);
        return true;
    }
    const int32_t result = xfrDriver(slot.channel);
    bool advanced = result <= 0 || (result != kOnlyWaited && result != slot.lastState);
    if (slot.operation->counter != 0) {
        const uint64_t before = slot.counter.total();
        const uint64_t now =
            slot.counter.update(static_cast<uint32_t>(xfrGetInteger(slot.channel, slot.operation->counter)));
        if (now != before) {
            advanced = true;
            if (slot.operation->progress) slot.operation->progress(now);
        }
    }
    if (slot.operation->afterStep && !slot.operation->afterStep()) {
        xfrAbort(slot.channel);
        end(slot, XFR_FILE_IO);
        startNext(slot);
        return true;
    }
    if (result > 0) {
        if (result != kOnlyWaited) slot.lastState = result;
        return advanced;
    }
    end(slot, result);
    startNext(slot);
    return true;
}

bool ChannelLoop::stepBeside() {
    // A loop with a deadline bounds the library's waits, which every
    // channel shares: the work beside waits for it to end.
    if (workingBeside == nullptr || workingBeside == this || deadline_) return false;
    bool moved = false;
    for (Slot& slot : workingBeside->slots_) {
        if (!slot.operation) continue;
        moved = workingBeside->step(slot, false) || moved;
        if (!slot.operation) xfrSetInteger(slot.channel, XFR_SET_AUTO_CALL, 1);
    }
    return moved;
}

int ChannelLoop::addWaits(std::vector<pollfd>& set, Clock::time_point now) const {
    int wait = kLongestRoundWaitMs;
    for (const Slot& slot : slots_) {
        if (!slot.operation) continue;
        wait = std::min(wait, addStepWait(slot.channel, set));
        if (slot.operation->deadline) wait = std::min(wait, msUntil(*slot.operation->deadline, now));
    }
    return wait;
}

void ChannelLoop::waitForSteps(int& atOnceRounds) {
    std::vector<pollfd> set;
    const Clock::time_point now = Clock::now();
    int wait = addWaits(set, now);
    // The work beside takes its steps in these rounds (see stepBeside).
    if (workingBeside != nullptr && workingBeside != this && !deadline_) {
        wait = std::min(wait, workingBeside->addWaits(set, now));
    }
    if (deadline_) wait = std::min(wait, msUntil(*deadline_, now));
    if (wait > 0) {
        atOnceRounds = 0;
    } else if (++atOnceRounds > kAtOnceRounds) {
        wait = 1;
    } else {
        return;  // a channel's next step is due at once
    }
    // Ctrl-C ends the poll (EINTR); the loop then looks at it.
    if (poll(set.data(), static_cast<nfds_t>(set.size()), wait) < 0 && errno != EINTR) xfrSleep(1);
}

bool ChannelLoop::running() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.operation.has_value(); });
}

int32_t ChannelLoop::runRounds(const std::function<bool()>& enough) {
    InterruptPoint interruptPoint;
    // The logins beside (or, for their own loop, each other) share the rounds.
    const NoSleepInSteps noSleep(workingBeside == this ||
                                 (workingBeside != nullptr && !deadline_ && workingBeside->running()));
    const Clock::time_point begin = Clock::now();
    int atOnceRounds = 0;  // rounds in a row that moved nothing and waited for nothing
    for (Slot& slot : slots_) {
        if (!slot.operation) startNext(slot);
    }
    for (;;) {
        if (enough && enough()) return 0;
        bool busy = false;
        bool moved = false;
        if (interruptRequested()) {
            // Closes each local file and data connection; the sessions stay.
            for (Slot& slot : slots_) {
                if (!slot.operation) continue;
                xfrAbort(slot.channel);
                end(slot, kInterrupted);
            }
            return kInterrupted;
        }
        const bool late = deadline_ && Clock::now() >= *deadline_;
        for (Slot& slot : slots_) {
            if (!slot.operation) continue;
            busy = busy || !late;
            moved = step(slot, late) || moved;
        }
        moved = stepBeside() || moved;
        if (tick_) tick_();
        // A slot is idle only once its operation ended and no next one came.
        if (!busy) return 0;
        // A step that found nothing to do returns at once: the loop waits in
        // one poll on what every channel's next step waits for, until one of
        // them is ready or the shortest of their waits is over.
        if (moved) {
            atOnceRounds = 0;
        } else {
            waitForSteps(atOnceRounds);
        }
        if (rateLimit_ > 0) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
            const double ahead = static_cast<double>(bytes()) / static_cast<double>(rateLimit_) - elapsed;
            if (ahead > 0.0) xfrSleep(static_cast<uint32_t>(std::min(ahead, kLongestPace) * 1000.0));
        }
    }
}

int32_t driveOne(int32_t channel, Operation operation, uint64_t rateLimit) {
    int32_t result = 0;
    bool given = false;
    auto finished = std::move(operation.finished);
    operation.finished = [&](int32_t code, int32_t lastState) {
        result = code;
        if (finished) finished(code, lastState);
    };
    ChannelLoop loop({channel}, [&](int32_t) -> std::optional<Operation> {
        if (given) return std::nullopt;
        given = true;
        return operation;
    });
    loop.setRateLimit(rateLimit);
    const int32_t stopped = loop.run();
    return stopped == kInterrupted ? kInterrupted : result;
}

}  // namespace xfrclient
