#include "drive.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "status.h"
#include "terminal.h"
#include "xfr32.h"

namespace xfrclient {
namespace {

constexpr int32_t kOnlyWaited = 9999;
constexpr double kLongestPace = 0.1;  // seconds slept at most per round for the rate limit
constexpr auto kShortPause = std::chrono::microseconds(50);
constexpr auto kShortPausesFor = std::chrono::milliseconds(2);  // after the last step that moved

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

bool ChannelLoop::running() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.operation.has_value(); });
}

int32_t ChannelLoop::runRounds(const std::function<bool()>& enough) {
    InterruptPoint interruptPoint;
    // The logins beside (or, for their own loop, each other) share the rounds.
    const NoSleepInSteps noSleep(workingBeside == this ||
                                 (workingBeside != nullptr && !deadline_ && workingBeside->running()));
    const Clock::time_point begin = Clock::now();
    Clock::time_point lastMoved = begin;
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
        // A step that found nothing to do returns at once: a short pause
        // keeps the loop from spinning while every channel waits. A reply on
        // 127.0.0.1 comes within some 50 us of its command, so that right
        // after a step that moved the pause is short; a wait that goes on
        // longer gets 1 ms pauses.
        const Clock::time_point now = Clock::now();
        if (moved) {
            lastMoved = now;
        } else if (now - lastMoved < kShortPausesFor) {
            std::this_thread::sleep_for(kShortPause);
        } else {
            xfrSleep(1);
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
