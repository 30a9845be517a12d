// Ours: the library's side of every case, through the public header, with
// its sessions, its global settings and the AUTO_CALL-off loops of
// docs/driver.md that drive its channels.
#pragma once

#include <cstdint>
#include <string>

#include "bench_support.h"
#include "transfer_report.h"
#include "transfer_work.h"

namespace bench {

// When an AUTO_CALL-off loop pauses: after every step (the loop once given in
// docs/driver.md, kept to measure against) or only when nothing moved.
enum class Pause { EveryStep, WhenIdle };

class Library {
public:
    Library(const Options& o, const WorkFiles& work) : o_(o), work_(work) {}

    // Attaches the library and asks whether it has a timing beside classic.
    void attach();
    bool timingSupported() const { return timingSupported_; }
    unsigned version() const;
    void release();
    // Ends channel 0's session of the one-session cases, if one is open.
    void closeSession();

    // One large transfer on one session, logged in beforehand.
    Figure one(const RealServer& server, const Key& key, Timing timing);
    // `key.count` large transfers at once, on one thread or on threads of their own.
    Figure many(const RealServer& server, const Key& key, Chan chan, Timing timing);
    // `count` small files one after the other in one session (key.op, key.passive).
    Figure files(const RealServer& server, const Key& key, int count, Timing timing);
    Figure logins(const RealServer& server, Timing timing);
    Figure sizes(const RealServer& server, const Key& key, Timing timing);
    // `files` small uploads over `channels` channels of one thread.
    Figure fanout(const RealServer& server, const Key& key, int channels, int files, Timing timing);
    // The CPU of a wait for a reply that the scripted server sends late.
    Figure slowReply(bool driverLoop, Timing timing);
    AllocRow countAllocations(const RealServer& server, Timing timing);
    // The large file into the null device on `channels` channels at once.
    Figure loop(const RealServer& server, const Key& key, int channels, bool autoCall, Pause pause);
    // `files` small downloads over `key.count` channels of one thread,
    // AUTO_CALL off from the login to the QUIT, as `xfr -P N mget` runs
    // them; every call's time goes to `times`.
    Figure batch(const RealServer& server, const Key& key, int files, StepTimes& times);

private:
    void applySettings(uint32_t block, Timing timing);
    bool connectChannel(int channel, const RealServer& server, const Key& key, const std::string& localDir,
                        std::string& why);
    // Every channel of `count` connected at once (on threads), or none.
    bool connectChannels(int count, const RealServer& server, const Key& key, const std::string& localDir,
                         Figure& f);
    bool session(const RealServer& server, const Key& key, std::string& why);
    void closeChannels(int count);

    const Options& o_;
    const WorkFiles& work_;
    bool timingSupported_ = false;
    bool sessionOpen_ = false;  // channel 0's session of the one-channel cases
    uint16_t sessionPort_ = 0;
    bool sessionPassive_ = true;
};

}  // namespace bench
