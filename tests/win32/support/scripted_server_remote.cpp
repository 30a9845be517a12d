// ScriptedServer in the Windows build: the script is played by the fixture
// host on the Linux side of 127.0.0.1, and every question about it goes there.
// The class's own members keep only the port and the failures seen here (the
// host cannot be reached, or stops answering).
#include "support/scripted_server.h"

#include <cstdlib>

#include "support/fixture_host_client.h"
#include "support/fixture_wire.h"

namespace xfr::test {

namespace {

std::vector<std::string> unpackedOrEmpty(const wire::Fields& reply) {
    std::vector<std::string> items;
    // An answer without exactly one field, or one that does not unpack, counts as an empty list;
    // clearing drops items that may have been unpacked before the fault.
    if (reply.size() != 1 || !wire::unpackList(reply[0], items)) items.clear();
    return items;
}

}  // namespace

ScriptedServer::ScriptedServer(std::vector<Step> steps, int stepTimeoutMs) : stepTimeoutMs_(stepTimeoutMs) {
    FixtureHostSession& host = sessionOf(this);
    wire::Fields reply;
    const bool opened =
        host.open({wire::kScript, std::to_string(stepTimeoutMs), wire::packSteps(steps)}, reply);
    // A failed request or an answer of another shape gives 0, which takes the same branch as a
    // number out of range. port_ is not assigned there, and waitFinished, failures and report read
    // a port_ of 0 as a script that never started.
    const long port = opened && reply.size() == 1 ? std::strtol(reply[0].c_str(), nullptr, 10) : 0;
    if (port <= 0 || port > 65535) {
        failures_.push_back(opened ? "the fixture host could not start the script: " + quotedBytes(wire::encodeMessage(reply))
                                   : host.error());
        finished_ = true;
        return;
    }
    port_ = static_cast<uint16_t>(port);
}

ScriptedServer::~ScriptedServer() { endSession(this); }

bool ScriptedServer::waitFinished(int timeoutMs) {
    if (port_ == 0) return false;
    wire::Fields reply;
    // The timeout is used twice: as text for the host's own wait, and as extra time for the
    // answer. A wait of 15000 ms thus has 25000 ms here before the session gives up.
    return sessionOf(this).ask({wire::kWait, std::to_string(timeoutMs)}, reply, timeoutMs) && reply.size() == 1 &&
           reply[0] == "1";
}

std::vector<std::string> ScriptedServer::received() const {
    wire::Fields reply;
    sessionOf(this).ask({wire::kReceived}, reply);
    return unpackedOrEmpty(reply);
}

std::string ScriptedServer::receivedBytes() const {
    wire::Fields reply;
    // Empty both when nothing was received and when the request failed; after a lost connection,
    // failures() adds the session's error.
    return sessionOf(this).ask({wire::kReceivedBytes}, reply) && reply.size() == 1 ? reply[0] : "";
}

std::vector<std::string> ScriptedServer::failures() const {
    std::vector<std::string> all = failures_;
    if (port_ == 0) return all;
    wire::Fields reply;
    FixtureHostSession& host = sessionOf(this);
    if (!host.ask({wire::kFailures}, reply)) {
        // A host that stops answering becomes a failure itself, so a test that expects an empty
        // list does not pass by losing its host.
        all.push_back(host.error());
        return all;
    }
    for (const std::string& failure : unpackedOrEmpty(reply)) all.push_back(failure);
    return all;
}

std::vector<std::string> ScriptedServer::dataReceived() const {
    wire::Fields reply;
    sessionOf(this).ask({wire::kDataReceived}, reply);
    return unpackedOrEmpty(reply);
}

std::string ScriptedServer::report() const {
    std::string out;
    if (port_ != 0) {
        wire::Fields reply;
        FixtureHostSession& host = sessionOf(this);
        out = host.ask({wire::kReport}, reply) && reply.size() == 1 ? reply[0] : "scripted server: " + host.error();
    } else {
        out = "scripted server: not started";
    }
    // After a failed start this puts the constructor's reason below the "not started" line.
    for (const std::string& failure : failures_) out += "\n  failure: " + failure;
    return out;
}

}  // namespace xfr::test
