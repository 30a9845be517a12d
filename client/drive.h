// Operations driven step by step: AUTO_CALL off, one xfrDriver call per
// step, on one channel or on many from the same loop. Between the steps the
// loop reads the byte counters, checks Ctrl-C and the deadline, keeps the
// rate limit and lets streams be fed or drained. One loop may work beside
// the others: its operations go on in the rounds of whatever loop runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

struct pollfd;

namespace xfrclient {

using Clock = std::chrono::steady_clock;

// The library's sleep time: the first pause of its waits, and the longest
// sleep of a step that cannot run yet. 0 while a loop steps several
// channels' operations (a batch, logins beside other work): a channel that
// only waits must hold up no other, and the loop paces itself.
constexpr int32_t kSleepTimeMs = 1;

// A byte counter of the library, 32 bits that wrap, followed into 64 bits.
// One step moves far less than 4 GiB, so each difference is exact.
class ByteCounter {
public:
    void restart(uint32_t start) {
        total_ = 0;
        last_ = start;
    }
    uint64_t update(uint32_t now) {
        total_ += static_cast<uint32_t>(now - last_);
        last_ = now;
        return total_;
    }
    uint64_t total() const { return total_; }

private:
    uint64_t total_ = 0;
    uint32_t last_ = 0;
};

// One operation in the loop. `start` calls the library function (AUTO_CALL
// is off); it returns 0, or a negative code when the operation failed at
// once. `finished` gets 0, the negative code, or kInterrupted, with the
// state that last ran (which tells, for a login, how far it got).
struct Operation {
    std::function<int32_t()> start;
    std::function<void(int32_t result, int32_t lastState)> finished;
    int32_t counter = 0;                       // XFR_GET_FILE_BYTES_RCVD or _SENT; 0: none
    std::function<void(uint64_t bytes)> progress;  // after a step that moved bytes
    std::function<bool()> beforeStep;          // false ends the operation (local failure)
    std::function<bool()> afterStep;
    // The operation's own bound, beside the loop's: aborted there, it ends
    // with XFR_TIMED_OUT. It bounds none of the library's waits.
    std::optional<Clock::time_point> deadline;
};

class ChannelLoop {
public:
    // The channel's next operation, or none when it has nothing more to do.
    using Next = std::function<std::optional<Operation>(int32_t channel)>;

    ChannelLoop(std::vector<int32_t> channels, Next next);
    ~ChannelLoop();
    ChannelLoop(const ChannelLoop&) = delete;
    ChannelLoop& operator=(const ChannelLoop&) = delete;

    // Operations still running at the deadline are aborted and end with
    // -22; until then every wait of the library is bounded by what is left.
    void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }
    void setRateLimit(uint64_t bytesPerSecond) { rateLimit_ = bytesPerSecond; }
    // Called after every round of steps (a progress display).
    void setTick(std::function<void()> tick) { tick_ = std::move(tick); }

    // Until no channel has an operation. kInterrupted when Ctrl-C stopped
    // it (every running operation aborted), else 0. AUTO_CALL is on again
    // afterwards on every channel of the loop.
    int32_t run();

    // Bytes moved by the finished and running transfers of this loop.
    uint64_t bytes() const;

    // Work beside the other loops (the further channels' logins, while
    // channel 0 lists): from now on every round of any other loop also
    // takes one step of each of this loop's operations, and starts the next
    // operation of a channel whose one ended. A loop with a deadline takes
    // none of these steps (its bound shortens the library's waits, which
    // every channel shares); they are outside the other loop's rate limit,
    // and Ctrl-C there leaves them running. One loop works beside at a time,
    // until it is destroyed.
    void workBeside();
    // A channel more for the loop; while it works beside, its first
    // operation starts, and takes its first step, at once.
    void addChannel(int32_t channel);
    // Runs this loop alone until `enough` is true or no channel has an
    // operation; as run(), but AUTO_CALL is on again only where nothing runs.
    int32_t runUntil(const std::function<bool()>& enough);

private:
    struct Slot {
        int32_t channel;
        std::optional<Operation> operation;
        ByteCounter counter;
        int32_t lastState = 0;
    };

    int32_t runRounds(const std::function<bool()>& enough);
    bool running() const;  // an operation runs on one of the channels
    // One step of the slot's operation, the next one started when it ended;
    // true when it moved. `late`: the loop's deadline has passed.
    bool step(Slot& slot, bool late);
    // A step of each operation of the loop that works beside, if another;
    // true when one moved.
    bool stepBeside();
    bool startNext(Slot& slot);
    void end(Slot& slot, int32_t result);
    void boundWaits();
    // A round moved nothing: waits in one poll on what the channels' next
    // steps wait for (this loop's, and the work beside's when it steps
    // with them), as long as the shortest wait allows. `atOnceRounds`
    // counts the rounds in a row that found a step due at once.
    void waitForSteps(int& atOnceRounds);
    // The waits of this loop's operations added to `set`; the ms they allow.
    int addWaits(std::vector<pollfd>& set, Clock::time_point now) const;

    std::vector<Slot> slots_;
    Next next_;
    std::optional<Clock::time_point> deadline_;
    uint64_t rateLimit_ = 0;
    std::function<void()> tick_;
    uint64_t finishedBytes_ = 0;
};

// Runs one operation on one channel to its end, at most `rateLimit` bytes a
// second (0: no limit); its result.
int32_t driveOne(int32_t channel, Operation operation, uint64_t rateLimit = 0);

}  // namespace xfrclient
