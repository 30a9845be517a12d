// The Windows tests' side of the fixture host (tests/win32/fixture_host): a
// session per fixture, on 127.0.0.1 at the port named by
// XFR_FIXTURE_HOST_PORT, which .ci/windows.sh sets. Without the host every
// request fails with a message that says so: a fixture never passes by
// default.
#pragma once

#include <mutex>
#include <string>

#include "support/fixture_wire.h"
#include "support/test_sockets.h"

namespace xfr::test {

class FixtureHostSession {
public:
    FixtureHostSession() = default;
    ~FixtureHostSession() { end(); }
    FixtureHostSession(const FixtureHostSession&) = delete;
    FixtureHostSession& operator=(const FixtureHostSession&) = delete;

    // Connects and opens the fixture; false, with error(), when the host
    // cannot be reached or does not answer.
    bool open(const wire::Fields& request, wire::Fields& reply);
    // One request and its answer. The answer may take `answerWaitMs` (a wait
    // on the host's side) on top of the usual few seconds.
    bool ask(const wire::Fields& request, wire::Fields& reply, int answerWaitMs = 0);
    // Ends the fixture and waits until the host has stopped it (bounded).
    void end();
    std::string error() const;

private:
    bool exchange(const wire::Fields& request, wire::Fields& reply, int answerWaitMs);

    mutable std::mutex mutex_;
    Fd fd_;
    LineReader reader_;
    std::string error_;
};

// The session of the fixture object `owner`, made on first use; ended and
// dropped by endSession. The fixtures' classes keep no room for it.
FixtureHostSession& sessionOf(const void* owner);
void endSession(const void* owner);

}  // namespace xfr::test
