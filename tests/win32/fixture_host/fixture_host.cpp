// The Linux side of the Windows tests: plays the scripted servers and runs
// the real FTP servers that the test programs under Wine ask for.
//
//   xfr_fixture_host PORT_FILE
//
// listens on 127.0.0.1 (an ephemeral port), writes the port to PORT_FILE and
// serves each connection on a thread of its own until it is killed. A
// connection holds one fixture: its first message opens it, the next ones ask
// about it, and the fixture is stopped when the client ends or closes the
// connection (support/fixture_wire.h has the messages).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "support/fixture_wire.h"
#include "support/real_servers.h"
#include "support/scripted_server.h"
#include "support/test_sockets.h"

using namespace xfr::test;
using wire::Fields;

namespace {

// Milliseconds a single reply may take to send. Waiting for a request has no deadline, because a
// test may stay silent between two messages for as long as it runs.
constexpr int kSendWaitMs = 10000;

// Accepts a whole decimal number from 0 to 3600000, an hour in milliseconds. The range is checked
// on the long, before the cast, so the int cannot overflow. "12x" fails because strtol stops at
// the x, and "" needs its own test because strtol leaves end on the terminator there. On failure
// value is left unchanged.
bool toInt(const std::string& text, int& value) {
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end == nullptr || *end != '\0' || number < 0 || number > 3600000) return false;
    value = static_cast<int>(number);
    return true;
}

// Owns the client's socket for the life of one fixture; destroying it gives up the descriptor.
class Connection {
public:
    explicit Connection(Fd fd) : fd_(std::move(fd)) {}

    // The next request; false once the client has closed or ended.
    bool next(Fields& request) {
        std::string error;
        if (wire::readMessage(fd_.get(), reader_, request, Clock::time_point::max(), -1, error) !=
            ReadResult::Data) {
            if (!error.empty()) std::fprintf(stderr, "fixture host: %s\n", error.c_str());
            return false;
        }
        // A true result promises at least one field, which is why the callers read request[0]
        // without a check of their own.
        return !request.empty() && request[0] != wire::kEnd;
    }
    // A failed send is only logged. The serving loop goes on to next(), and that call is what
    // notices that the client has gone.
    void answer(const Fields& reply) {
        std::string error;
        if (!wire::sendMessage(fd_.get(), reply, deadlineIn(kSendWaitMs), error)) {
            std::fprintf(stderr, "fixture host: %s\n", error.c_str());
        }
    }

private:
    Fd fd_;
    // Kept beside the socket and not made anew per call, so that one reader sees the whole stream
    // of messages.
    LineReader reader_;
};

void serveScript(Connection& connection, const Fields& opening) {
    std::vector<Step> steps;
    int stepTimeoutMs = 0;
    // The opening is the verb, the step timeout and the packed steps. The size is tested first,
    // since the later operands index into the fields.
    if (opening.size() != 3 || !toInt(opening[1], stepTimeoutMs) || !wire::unpackSteps(opening[2], steps)) {
        connection.answer({"0", "malformed script request"});
        // "0" stands where the port would be, so the client can tell a refusal from a started
        // server by the first field.
        return;
    }
    // Lives in this frame, so the scripted server goes away when the request loop ends and the
    // function returns.
    ScriptedServer server(std::move(steps), stepTimeoutMs);
    connection.answer({std::to_string(server.port())});
    Fields request;
    while (connection.next(request)) {
        const std::string& verb = request[0];
        int ms = 0;
        // Blocks this connection's thread for the wait; further requests are read only after the
        // answer. A wait without a readable time falls through to the unknown reply, so each
        // request still gets exactly one answer.
        if (verb == wire::kWait && request.size() == 2 && toInt(request[1], ms)) {
            connection.answer({server.waitFinished(ms) ? "1" : "0"});
        } else if (verb == wire::kReceived) {
            connection.answer({wire::packList(server.received())});
        } else if (verb == wire::kReceivedBytes) {
            connection.answer({server.receivedBytes()});
        } else if (verb == wire::kFailures) {
            connection.answer({wire::packList(server.failures())});
        } else if (verb == wire::kDataReceived) {
            connection.answer({wire::packList(server.dataReceived())});
        } else if (verb == wire::kReport) {
            connection.answer({server.report()});
        } else {
            connection.answer({wire::kUnknown, verb});
        }
    }
}

// The answer to a real-server request that names no server: the fields of
// every answer, so that the reason reaches the test.
Fields notStarted(const std::string& reason) { return {"failed", reason, "", "0", "", "", ""}; }

// "real-server KIND [ADDRESS]": the server on 127.0.0.1, or on the loopback
// ADDRESS names ("127.0.0.1" or "::1").
void serveRealServer(Connection& connection, const Fields& opening) {
    const ServerKind* kind = nullptr;
    for (const ServerKind& candidate : allServerKinds()) {
        if ((opening.size() == 2 || opening.size() == 3) && opening[1] == serverName(candidate)) kind = &candidate;
    }
    if (kind == nullptr) {
        connection.answer(notStarted("no such server kind"));
        return;
    }
    Loopback loopback = Loopback::V4;
    if (opening.size() == 3) {
        if (opening[2] == loopbackAddress(Loopback::V6)) {
            loopback = Loopback::V6;
        } else if (opening[2] != loopbackAddress(Loopback::V4)) {
            connection.answer(notStarted("no such loopback address: " + quotedBytes(opening[2])));
            return;
        }
    }
    RealServer server(*kind, loopback);
    const char* state = server.state() == RealServer::State::Running       ? "running"
                        : server.state() == RealServer::State::Unavailable ? "unavailable"
                                                                           : "failed";
    connection.answer({state, server.reason(), server.host(), std::to_string(server.port()), server.user(),
                       server.password(), server.root()});
    Fields request;
    while (connection.next(request)) {
        const std::string& verb = request[0];
        if (verb == wire::kWriteFile && request.size() == 3) {
            connection.answer({server.writeFile(request[1], request[2]) ? "1" : "0"});
        } else if (verb == wire::kMakeDirectory && request.size() == 2) {
            connection.answer({server.makeDirectory(request[1]) ? "1" : "0"});
        } else if (verb == wire::kReadFile && request.size() == 2) {
            std::string bytes;
            const bool read = server.readFile(request[1], bytes);
            connection.answer({read ? "1" : "0", bytes});
        } else {
            connection.answer({wire::kUnknown, verb});
        }
    }
}

// Body of one connection's thread. The first message picks the fixture, and the chosen function
// then handles the later messages until the client is done. An unknown verb gets one reply and the
// connection ends.
void serve(Fd fd) {
    Connection connection(std::move(fd));
    Fields opening;
    if (!connection.next(opening)) return;
    if (opening[0] == wire::kScript) {
        serveScript(connection, opening);
    } else if (opening[0] == wire::kRealServer) {
        serveRealServer(connection, opening);
    } else {
        connection.answer({wire::kUnknown, opening[0]});
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT_FILE\n", argv[0]);
        return 2;
    }
    std::string error;
    // Port 0 lets the system choose a free port; localPort reads the chosen one back below.
    Fd listener = listenOn("127.0.0.1", 0, error);
    if (!listener) {
        std::fprintf(stderr, "fixture host: %s\n", error.c_str());
        return 1;
    }
    // Written whole and then renamed, so that a reader never sees half a number.
    const std::string portFile = argv[1], partial = portFile + ".partial";
    if (FILE* out = std::fopen(partial.c_str(), "w")) {
        std::fprintf(out, "%u\n", static_cast<unsigned>(localPort(listener.get())));
        std::fclose(out);
    }
    if (std::rename(partial.c_str(), portFile.c_str()) != 0) {
        std::fprintf(stderr, "fixture host: cannot write %s\n", portFile.c_str());
        return 1;
    }
    for (;;) {
        Fd connection = acceptOne(listener.get(), Clock::time_point::max(), -1, error);
        if (!connection) {
            std::fprintf(stderr, "fixture host: %s\n", error.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // e.g. out of descriptors
            continue;
        }
        // Ownership of the socket moves into the thread. Nothing joins it, as this loop never
        // ends, and a fixture that waits does not hold up other connections.
        std::thread(serve, std::move(connection)).detach();
    }
}
