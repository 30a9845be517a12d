// The script played in this process, on a thread of its own.
#include "support/scripted_server.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace xfr::test {

namespace {

using Kind = Step::Kind;

// Walks nested groups depth first, so the flat list keeps the order in which the steps were
// written. Steps that are not groups are moved out, which leaves `steps` holding emptied ones; the
// constructor passes its own by-value copy.
void flatten(std::vector<Step>& steps, std::vector<Step>& out) {
    for (Step& step : steps) {
        if (step.kind == Kind::Group) {
            flatten(step.steps, out);
        } else {
            out.push_back(std::move(step));
        }
    }
}

// A text shorter than the prefix compares unequal instead of throwing, and an empty prefix matches
// every line.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The search resumes after the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty, or the loop would never end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

constexpr const char* kForeignAddress = "127.0.0.2";

// A close with a linger time of 0 resets the connection: bytes still on
// their way to the peer are dropped.
void resetOnClose(const Fd& fd) {
    if (!fd) return;
    // The option only changes what a later close does; the caller still has to reset the Fd.
    const linger abortive{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

}  // namespace

// The thread starts last, once the steps, the stop pipe, the listener and the port are in place,
// because it uses the first three without taking the lock. When the set-up fails no thread runs,
// and finished_ is set along with a failure so that waitFinished() returns false at once.
ScriptedServer::ScriptedServer(std::vector<Step> steps, int stepTimeoutMs)
    : stepTimeoutMs_(stepTimeoutMs) {
    flatten(steps, steps_);
    // The stop signal: the waits on the script's thread also watch the read end. Nothing here
    // takes the byte out again, so once written it ends later waits as well as the current one.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        failures_.push_back("pipe: " + lastError());
        finished_ = true;
        return;
    }
    stopRead_.reset(fds[0]);
    stopWrite_.reset(fds[1]);
    std::string error;
    listener_ = listenOn("127.0.0.1", 0, error);
    if (!listener_) {
        failures_.push_back(error);
        finished_ = true;
        return;
    }
    // The listener asked for port 0, which lets the system choose a free one; the number has to be
    // read back before a client can be told.
    port_ = localPort(listener_.get());
    thread_ = std::thread([this] { run(); });
}

// Wakes the thread from whatever wait it is in, then joins it, so the members it uses outlive it.
// Without the byte, a Silence step or the final recording loop could block the join indefinitely.
ScriptedServer::~ScriptedServer() {
    if (stopWrite_) {
        char byte = 1;
        ssize_t ignored = ::write(stopWrite_.get(), &byte, 1);
        (void)ignored;
    }
    if (thread_.joinable()) thread_.join();
}

// False both on a time-out and when a step failed; report() tells them apart. The predicate also
// covers a script that finished before the call.
bool ScriptedServer::waitFinished(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    finishedChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return finished_; });
    return finished_ && failures_.empty();
}

// Returns a copy, since the thread may go on appending lines even after the script has finished.
std::vector<std::string> ScriptedServer::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::string ScriptedServer::receivedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return receivedBytes_;
}

std::vector<std::string> ScriptedServer::failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

std::vector<std::string> ScriptedServer::dataReceived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dataReceived_;
}

std::string ScriptedServer::report() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out = "scripted server: ";
    // current_ counts from 0 and the text from 1: with three steps and current_ at 1 it says "at
    // step 2 of 3". After a failure it stays on the failed step; a value equal to the number of
    // steps means all were played.
    if (current_ < steps_.size()) {
        out += "at step " + std::to_string(current_ + 1) + " of " +
               std::to_string(steps_.size()) + " " + steps_[current_].describe();
    } else {
        out += "all " + std::to_string(steps_.size()) + " steps played";
    }
    for (const std::string& failure : failures_) out += "\n  failure: " + failure;
    out += "\n  received:";
    for (const std::string& line : received_) out += " " + quotedBytes(line);
    return out;
}

void ScriptedServer::run() {
    std::string error;
    control_ = acceptOne(listener_.get(), deadlineIn(stepTimeoutMs_), stopRead_.get(), error);
    listener_.reset();  // one control connection; later attempts are refused
    if (!control_) {
        // A deadline of now makes this a poll without waiting. It separates a stop requested by
        // the destructor, which is not recorded, from a client that never came.
        if (waitFor(stopRead_.get(), POLLIN, Clock::now()) != WaitResult::Ready) {
            std::lock_guard<std::mutex> lock(mutex_);
            failures_.push_back("no client connected: " + error);
        }
        finish();
        return;
    }
    for (size_t i = 0; i < steps_.size(); ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            current_ = i;
        }
        const Step& step = steps_[i];
        // Silence ends the script, and steps after it are not played. It counts as finished before
        // the wait begins, so waitFinished() does not hang, while the control connection stays
        // open and unread until the destructor runs.
        if (step.kind == Kind::Silence) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                current_ = steps_.size();
            }
            finish();
            waitFor(stopRead_.get(), POLLIN, Clock::time_point::max());
            return;
        }
        if (!play(step)) {
            // Out of step with the client: closing lets it fail at once.
            data_.reset();
            dataListener_.reset();
            control_.reset();
            finish();
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = steps_.size();
    }
    finish();
    // Keep recording what the client still sends, until it closes or we stop.
    std::string line;
    // Skipped when a Close or Reset step has already dropped the control connection. There is no
    // deadline here, so only the client, an error or the stop pipe ends the loop.
    while (control_ && reader_.readLine(control_.get(), line, Clock::time_point::max(),
                                        stopRead_.get(), error) == ReadResult::Data) {
        record(line);
    }
}

// finished_ changes under the mutex that waitFinished() holds while testing it, so the wake-up
// cannot fall between its test and its wait.
void ScriptedServer::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    finishedChanged_.notify_all();
}

// Returns false in every case, so that a step can record its failure and end the script in one
// return statement.
bool ScriptedServer::fail(const Step& step, const std::string& what) {
    // A wait cut short by the destructor is no failure of the client.
    if (waitFor(stopRead_.get(), POLLIN, Clock::now()) == WaitResult::Ready) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back("step " + std::to_string(current_ + 1) + " " + step.describe() +
                        ": " + what);
    return false;
}

// True only when the whole time has passed; a stop request cuts the wait short and gives false,
// which ends the script without a recorded failure.
bool ScriptedServer::pause(int ms) {
    return waitFor(stopRead_.get(), POLLIN, deadlineIn(ms)) == WaitResult::TimedOut;
}

// Besides logging the line, remembers the latest active-mode target for ensureData(). That target
// is used on the script's thread alone and needs no lock, unlike the two logs, which tests read
// from theirs. A PORT line that does not parse clears the target, so an older one is not used by
// mistake.
void ScriptedServer::record(const std::string& rawLine) {
    std::string line = withoutLineEnd(rawLine);
    if (startsWith(line, "PORT ")) {
        if (!parseHostPort(line, portAddress_, portPort_)) portAddress_.clear();
    }
    // "EPRT |1|127.0.0.1|port|": an IPv4 target as PORT's.
    if (startsWith(line, "EPRT |1|")) {
        const size_t addressEnd = line.find('|', 8);
        const size_t portEnd = addressEnd == std::string::npos ? addressEnd : line.find('|', addressEnd + 1);
        portAddress_.clear();
        if (portEnd != std::string::npos) {
            const std::string port = line.substr(addressEnd + 1, portEnd - addressEnd - 1);
            // Limiting the text to five digits comes before std::stoi, which could otherwise throw
            // on a long number; the range test then leaves 1 to 65535.
            if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                std::stoi(port) > 0 && std::stoi(port) < 65536) {
                portAddress_ = line.substr(8, addressEnd - 8);
                portPort_ = static_cast<uint16_t>(std::stoi(port));
            }
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(line);
    receivedBytes_ += rawLine;
}

// Records the line before the step judges it, so a line that does not match still shows in
// received(). Failures are recorded here too, except a stop; callers just return false.
bool ScriptedServer::readLine(const Step& step, std::string& line) {
    if (!control_) return fail(step, "the control connection is closed");
    std::string error;
    std::string raw;
    switch (reader_.readLine(control_.get(), raw, deadlineIn(stepTimeoutMs_),
                             stopRead_.get(), error)) {
    case ReadResult::Data:
        record(raw);
        line = withoutLineEnd(raw);
        return true;
    case ReadResult::Closed:
        return fail(step, "the client closed the connection; partial line " +
                              quotedBytes(reader_.pending()));
    case ReadResult::TimedOut:
        return fail(step, "no line within " + std::to_string(stepTimeoutMs_) +
                              " ms; partial line " + quotedBytes(reader_.pending()));
    case ReadResult::Stopped:
        return false;
    case ReadResult::Failed:
        break;
    }
    return fail(step, error);
}

bool ScriptedServer::sendControl(const Step& step, const std::string& bytes) {
    if (!control_) return fail(step, "the control connection is closed");
    std::string error;
    if (!sendAll(control_.get(), bytes, deadlineIn(stepTimeoutMs_), stopRead_.get(), error)) {
        return fail(step, error);
    }
    return true;
}

// Makes sure data_ is open, trying in order the connection already there, one accepted on the
// passive port, and one made to the last PORT or EPRT target.
bool ScriptedServer::ensureData(const Step& step) {
    if (data_) return true;
    std::string error;
    if (dataListener_) {
        data_ = acceptOne(dataListener_.get(), deadlineIn(stepTimeoutMs_), stopRead_.get(),
                          error);
        // One connection per passive reply: the listener goes whether or not the accept succeeded.
        dataListener_.reset();
        return data_ ? true : fail(step, "no data connection on the passive port: " + error);
    }
    if (portAddress_.empty()) {
        return fail(step, "no data connection: no passive listener and no PORT target");
    }
    // The target comes from the client, so this keeps a test from connecting to another machine.
    if (!startsWith(portAddress_, "127.")) {
        return fail(step, "PORT target " + portAddress_ + " is not a loopback address");
    }
    std::string source = step.peer == Peer::Foreign ? kForeignAddress : "";
    data_ = connectTo(portAddress_, portPort_, deadlineIn(stepTimeoutMs_), stopRead_.get(),
                      error, source);
    portAddress_.clear();  // the client sends a new PORT for every connection
    return data_ ? true : fail(step, error);
}

// Plays one step on the script's thread. False ends the script: either a failure has been recorded
// or a stop was requested.
bool ScriptedServer::play(const Step& step) {
    std::string error;
    std::string line;
    switch (step.kind) {
    case Kind::Send:
        return sendControl(step, step.text);
    case Kind::Delay:
        return pause(step.ms);
    case Kind::Expect:
        if (!readLine(step, line)) return false;
        return line == step.text || fail(step, "got " + quotedBytes(line));
    case Kind::ExpectPrefix:
        if (!readLine(step, line)) return false;
        return startsWith(line, step.text) || fail(step, "got " + quotedBytes(line));
    case Kind::ExpectAny:
        return readLine(step, line);
    case Kind::SkipUntil:
        // Skipped lines are recorded as well, and each one gets a fresh time-out, so the step as a
        // whole may last longer than stepTimeoutMs_.
        do {
            if (!readLine(step, line)) return false;
        } while (!startsWith(line, step.text));
        return true;
    case Kind::Reset:
        // The linger option must be set before the closes below, which it turns into resets.
        resetOnClose(control_);
        resetOnClose(data_);
        [[fallthrough]];
    case Kind::Close:
        data_.reset();
        dataListener_.reset();
        control_.reset();
        return true;
    case Kind::Silence:
        return true;  // played by run()
    case Kind::PassiveReply: {
        dataListener_ = listenOn("127.0.0.1", 0, error);
        if (!dataListener_) return fail(step, error);
        // Drops the previous data connection, which ensureData() would otherwise reuse instead of
        // accepting on the new port.
        data_.reset();
        uint16_t port = localPort(dataListener_.get());
        // {p1} and {p2} are the high and low bytes of the port, as a PASV reply gives them: 50000
        // becomes 195 and 80, since 195 * 256 + 80 = 50000. {port} is the plain number, as in an
        // EPSV reply.
        std::string reply = replaceAll(step.text, "{p1}", std::to_string(port >> 8));
        reply = replaceAll(reply, "{port}", std::to_string(port));
        return sendControl(step, replaceAll(reply, "{p2}", std::to_string(port & 0xff)));
    }
    case Kind::ActiveConnect:
        if (portAddress_.empty()) return fail(step, "no PORT line received");
        // With both gone, ensureData() has only the PORT target left to use.
        data_.reset();
        dataListener_.reset();
        return ensureData(step);
    case Kind::DataSend:
        if (!ensureData(step)) return false;
        for (size_t i = 0; i < step.pieces.size(); ++i) {
            // The pause falls between pieces, not before the first, so the client can see them
            // arrive separately.
            if (i > 0 && step.ms > 0 && !pause(step.ms)) return false;
            if (!sendAll(data_.get(), step.pieces[i], deadlineIn(stepTimeoutMs_),
                         stopRead_.get(), error)) {
                return fail(step, error);
            }
        }
        return true;
    case Kind::DataReceive:
    case Kind::DataReceiveReset: {
        if (!ensureData(step)) return false;
        std::string bytes;
        ReadResult r;
        // The time-out counts from the last bytes received, not from the start.
        while ((r = receiveSome(data_.get(), bytes, deadlineIn(stepTimeoutMs_),
                                stopRead_.get(), error)) == ReadResult::Data) {
        }
        // A reset is recognised by its error text, so this must stay in step with the wording that
        // receiveSome() produces.
        const bool reset = r == ReadResult::Failed && error == "receive: " + std::string(std::strerror(ECONNRESET));
        data_.reset();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Stored whatever the outcome, so a test can look at a partial upload after a failure.
            dataReceived_.push_back(bytes);
        }
        if (step.kind == Kind::DataReceiveReset) {
            // This kind wants the reset and treats an orderly close as the failure; for
            // DataReceive it is the other way round.
            if (reset) return true;
            if (r == ReadResult::Closed) error = "the client closed the data connection in order";
        } else if (r == ReadResult::Closed) {
            return true;
        }
        if (r == ReadResult::TimedOut) {
            error = "the client did not close the data connection within " +
                    std::to_string(stepTimeoutMs_) + " ms after " +
                    std::to_string(bytes.size()) + " bytes";
        }
        return r != ReadResult::Stopped && fail(step, error);
    }
    case Kind::DataStall:
        // Holds the data connection open, neither sending nor reading, for the step's time.
        return ensureData(step) && pause(step.ms);
    case Kind::DataReset:
        resetOnClose(data_);
        [[fallthrough]];
    case Kind::DataClose:
        // A connection still waiting on the passive port is taken first, as
        // a server does that sends nothing: closing the listener over it
        // would reset it, and the client rightly takes a reset for an error.
        if (!data_ && dataListener_) {
            std::string ignored;
            // Waits 200 ms at most, and the result is ignored: the step also succeeds when no
            // client has connected.
            data_ = acceptOne(dataListener_.get(), deadlineIn(200), stopRead_.get(), ignored);
        }
        data_.reset();
        dataListener_.reset();
        return true;
    case Kind::Group:
        break;  // flattened in the constructor
    }
    return true;
}

}  // namespace xfr::test
