// Operations driven step by step: AUTO_CALL off, one xfrDriver call per
// step, on one channel or on many from the same loop. Between the steps the
// loop reads the byte counters, checks Ctrl-C and the deadline, keeps the
// rate limit and lets streams be fed or drained.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace xfrclient {

using Clock = std::chrono::steady_clock;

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
};

class ChannelLoop {
public:
    // The channel's next operation, or none when it has nothing more to do.
    using Next = std::function<std::optional<Operation>(int32_t channel)>;

    ChannelLoop(std::vector<int32_t> channels, Next next);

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

private:
    struct Slot {
        int32_t channel;
        std::optional<Operation> operation;
        ByteCounter counter;
        int32_t lastState = 0;
    };

    int32_t runRounds();
    bool startNext(Slot& slot);
    void end(Slot& slot, int32_t result);
    void boundWaits();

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
