// The built xfr client run as a child process, for the client's tests: its
// exit status, both outputs and how long it ran.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace xfr::test {

struct ClientRun {
    std::vector<std::string> arguments;
    int status = -1;  // exit status; -1 when killed or not started
    std::string out;
    std::string err;
    double seconds = 0;  // from start to exit
    std::string terminal;  // the pseudo-terminal's output, with ClientInput::prompt
    int mostThreads = 0;   // with ClientInput::countThreads: the most the process had at once
};

struct ClientInput {
    std::string stdinData;                  // written to a pipe on stdin; stdin is /dev/null without it
    bool useStdin = false;
    std::function<bool()> interruptWhen;    // SIGINT (Ctrl-C) once it returns true, asked every 20 ms
    int limitMs = 60000;                    // then the child is killed (and the test fails)
    // With a prompt, stdin is a pseudo-terminal: `typed` goes in once
    // stderr shows `prompt`, and what the terminal echoed is run.terminal.
    std::string prompt;
    std::string typed;
    // The child's threads counted every 2 ms or so (/proc/PID/status), the
    // most of them kept in ClientRun::mostThreads.
    bool countThreads = false;
};

// "xfr ARGS" with its exit status and both outputs, for failure messages.
std::string describe(const ClientRun& run);

// Runs the client in `directory` with `variables` put into a copy of the
// environment that holds no XFR_ variable of its own.
ClientRun runClient(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& variables,
                    const std::string& directory, const ClientInput& input = {});

class RealServer;
// XFR_HOST, XFR_PORT, XFR_USER and XFR_PASSWORD naming the server, for runClient.
std::map<std::string, std::string> serverVariables(const RealServer& server);

struct Step;
// A scripted server's answer to EPSV, which the client sends first for a
// passive data connection: "229 ... (|||PORT|)" with its listener open.
Step ExtendedPassiveReply();
// FEAT, which a run sends after the login when a command needs it (mirror,
// ls --machine), answered with these feature lines (" MLST type*;size*;\r\n").
std::vector<Step> FeaturesReply(const std::string& lines);

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace xfr::test
