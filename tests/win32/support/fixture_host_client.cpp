/*
 * Keeps one connection per fixture object and turns calls on that object into requests and answers
 * over it. sessionOf finds or makes the session under the object's address; open connects it and
 * sends the first request, ask sends later ones, and endSession takes it out of the map and stops
 * it. One lock guards the map, and another in each session keeps two threads' requests and answers
 * from mixing. A failed send or read drops the connection, and until open connects again later
 * requests fail at once with that error.
 */
#include "support/fixture_host_client.h"

#include <cstdlib>
#include <map>
#include <memory>

namespace xfr::test {

namespace {

// Time for the host to answer a request, or to stop a fixture: a real
// server's stop takes up to a second or two.
constexpr int kAnswerWaitMs = 10000;
constexpr int kConnectWaitMs = 5000;

std::mutex sessionsMutex;
std::map<const void*, std::unique_ptr<FixtureHostSession>> sessions;

}  // namespace

bool FixtureHostSession::open(const wire::Fields& request, wire::Fields& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    const char* variable = std::getenv(wire::kHostPortVariable);
    char* end = nullptr;
    const long port = variable != nullptr ? std::strtol(variable, &end, 10) : 0;
    // strtol stops at the first character it cannot use, so "8021x" gives 8021 but leaves *end at
    // 'x' and is refused. The null test has to come first, because end is still null then.
    if (variable == nullptr || *variable == '\0' || *end != '\0' || port <= 0 || port > 65535) {
        error_ = std::string("no fixture host: ") + wire::kHostPortVariable +
                 " does not name its port (.ci/windows.sh starts it)";
        return false;
    }
    std::string error;
    fd_ = connectTo("127.0.0.1", static_cast<uint16_t>(port), deadlineIn(kConnectWaitMs), -1, error);
    if (!fd_) {
        error_ = "fixture host on port " + std::to_string(port) + ": " + error;
        return false;
    }
    return exchange(request, reply, 0);
}

bool FixtureHostSession::ask(const wire::Fields& request, wire::Fields& reply, int answerWaitMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    return exchange(request, reply, answerWaitMs);
}

bool FixtureHostSession::exchange(const wire::Fields& request, wire::Fields& reply, int answerWaitMs) {
    reply.clear();
    if (!fd_) {
        if (error_.empty()) error_ = "no session with the fixture host";
        return false;
    }
    std::string error;
    // One deadline covers sending and reading together: an answerWaitMs of 3000 gives 13000 ms for
    // both.
    const Deadline deadline = deadlineIn(kAnswerWaitMs + answerWaitMs);
    if (!wire::sendMessage(fd_.get(), request, deadline, error)) {
        error_ = "fixture host, " + request[0] + ": " + error;
        fd_.reset();
        return false;
    }
    const ReadResult result = wire::readMessage(fd_.get(), reader_, reply, deadline, -1, error);
    if (result != ReadResult::Data) {
        error_ = "fixture host, " + request[0] + ": " +
                 (result == ReadResult::Closed     ? std::string("closed the connection")
                  : result == ReadResult::TimedOut ? std::string("no answer in time")
                                                   : error);
        // A late answer could otherwise be read as the answer to the next request.
        fd_.reset();
        return false;
    }
    if (!reply.empty() && reply[0] == wire::kUnknown) {
        // The answer was read whole here, so the connection stays usable for further requests.
        error_ = "fixture host does not know the request " + quotedBytes(request[0]);
        return false;
    }
    return true;
}

void FixtureHostSession::end() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fd_) return;
    std::string error;
    const Deadline deadline = deadlineIn(kAnswerWaitMs);
    if (wire::sendMessage(fd_.get(), {wire::kEnd}, deadline, error)) {
        // The host closes once the fixture has stopped: its sockets are closed by then.
        std::string ignored;
        while (receiveSome(fd_.get(), ignored, deadline, -1, error) == ReadResult::Data) ignored.clear();
    }
    fd_.reset();
}

std::string FixtureHostSession::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

FixtureHostSession& sessionOf(const void* owner) {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    std::unique_ptr<FixtureHostSession>& session = sessions[owner];
    if (!session) session = std::make_unique<FixtureHostSession>();
    return *session;
}

void endSession(const void* owner) {
    std::unique_ptr<FixtureHostSession> session;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        auto found = sessions.find(owner);
        if (found == sessions.end()) return;
        // Moved out so that end(), which can wait for seconds, runs without the map's lock and
        // does not hold up other fixtures. Erasing the entry also gives a later object at the same
        // address a fresh session.
        session = std::move(found->second);
        sessions.erase(found);
    }
    session->end();
}

}  // namespace xfr::test
