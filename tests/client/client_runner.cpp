/*
 * Starts the client binary as a child process with a prepared environment, and gathers what it
 * prints until both of its outputs close or the time limit passes. One poll loop serves stdout,
 * stderr, the stdin pipe and the pseudo-terminal together, so neither process can stall on a full
 * pipe while the other waits. Pipes and terminal must exist before the fork, and each process then
 * closes the ends it does not use, since end of file depends on that. Small helpers build the
 * variables and scripted replies that tests pass in.
 */
#include "client_runner.h"

#include "support/real_servers.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace xfr::test {

namespace {

const std::string kClient = XFR_BINARY_DIR "/client/xfr";

// The "Threads:" line of /proc/PID/status; 0 once the process has gone.
int threadsOf(pid_t process) {
    std::FILE* status = std::fopen(("/proc/" + std::to_string(process) + "/status").c_str(), "r");
    if (status == nullptr) return 0;
    int threads = 0;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
    }
    std::fclose(status);
    return threads;
}

}  // namespace

// Each output is cut to its first 4000 characters, so a client that prints megabytes does not
// flood the failure message.
std::string describe(const ClientRun& run) {
    std::string text = "xfr";
    for (const std::string& argument : run.arguments) text += " '" + argument + "'";
    return text + "\nexit status: " + std::to_string(run.status) + "\nstdout:\n" + run.out.substr(0, 4000) +
           "\nstderr:\n" + run.err.substr(0, 4000);
}

ClientRun runClient(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& variables,
                    const std::string& directory, const ClientInput& input) {
    ClientRun run;
    run.arguments = arguments;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        // Names given in `variables` are skipped here and added below, so no name appears twice.
        // With XFR_PORT and HOME inherited and HOME passed in, both inherited entries are dropped
        // and only the new HOME goes in.
        if (name.compare(0, 4, "XFR_") != 0 && variables.count(name) == 0) environment.push_back(text);
    }
    for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
    std::vector<char*> argv{const_cast<char*>(kClient.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // These pointers go into the strings of `environment`, which must not grow or change from here
    // until the execve.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    int inPipe[2] = {-1, -1};
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0 || (input.useStdin && pipe(inPipe) != 0)) {
        ADD_FAILURE() << "pipe failed";
        return run;
    }
    int terminalFd = -1;  // the pseudo-terminal's master side
    int terminalSide = -1;
    if (!input.prompt.empty()) {
        terminalFd = posix_openpt(O_RDWR | O_NOCTTY);
        const char* side = terminalFd >= 0 && grantpt(terminalFd) == 0 && unlockpt(terminalFd) == 0
                               ? ptsname(terminalFd)
                               : nullptr;
        if (side != nullptr) terminalSide = open(side, O_RDWR | O_NOCTTY);
        if (terminalSide < 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return run;
        }
    }
    const auto begin = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        // The terminal wins over the pipe when both a prompt and useStdin are set.
        const int stdinFd = terminalSide >= 0 ? terminalSide
                            : input.useStdin  ? inPipe[0]
                                              : open("/dev/null", O_RDONLY);
        dup2(stdinFd, 0);
        if (terminalFd >= 0) close(terminalFd);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        // Holding the write end of its own stdin would keep the client from ever seeing end of
        // input.
        if (input.useStdin) close(inPipe[1]);
        if (chdir(directory.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        // _exit leaves out the exit handlers and stdio buffers copied from the test process. A
        // status of 126 means the directory could not be entered, 127 that the client could not be
        // started.
        _exit(127);
    }
    // While the parent holds a write end, reads never report end of file and the loop below would
    // run to its deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    if (terminalSide >= 0) close(terminalSide);
    bool typed = false;
    if (input.useStdin) {
        close(inPipe[0]);
        // A blocking write of a large input could hang here while the client itself waits for its
        // output to be read.
        fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    }
    if (child < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        ADD_FAILURE() << "fork failed";
        return run;
    }

    const auto deadline = begin + std::chrono::milliseconds(input.limitMs);
    // Without a condition to ask, the run counts as already interrupted, which lets poll sleep for
    // the whole time left.
    bool interrupted = !input.interruptWhen;
    size_t written = 0;
    int inFd = input.useStdin ? inPipe[1] : -1;
    // poll skips negative descriptors, so unused or finished streams keep their slot and the
    // indexes stay fixed.
    pollfd streams[4] = {
        {outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inFd, POLLOUT, 0}, {terminalFd, POLLIN, 0}};
    std::string* texts[2] = {&run.out, &run.err};
    int openStreams = 2;
    bool killed = false;
    while (openStreams > 0) {
        if (!interrupted && input.interruptWhen()) {
            kill(child, SIGINT);
            interrupted = true;
        }
        // Checked before poll, so empty stdinData closes the pipe on the first pass and the client
        // reads end of file at once.
        if (inFd >= 0 && written >= input.stdinData.size()) {
            close(inFd);
            inFd = -1;
            streams[2].fd = -1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(child, SIGKILL);
            killed = true;
            break;
        }
        // With 5000 ms left, a pending interrupt condition gives a wait of 20 ms, and none gives
        // 5000.
        int wait = interrupted ? static_cast<int>(left.count()) : std::min<int>(20, static_cast<int>(left.count()));
        if (input.countThreads) {
            run.mostThreads = std::max(run.mostThreads, threadsOf(child));
            wait = std::min(wait, 2);
        }
        if (poll(streams, 4, wait) < 0) break;
        if (terminalFd >= 0 && (streams[3].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[4096];
            const ssize_t got = read(terminalFd, buffer, sizeof buffer);
            if (got > 0) {
                run.terminal.append(buffer, static_cast<size_t>(got));
            } else {
                streams[3].fd = -1;  // EIO once the client has closed its side
            }
        }
        if (inFd >= 0 && (streams[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t put = write(inFd, input.stdinData.data() + written, input.stdinData.size() - written);
            if (put > 0) {
                written += static_cast<size_t>(put);
            } else if (put < 0 && errno != EAGAIN) {
                // Counting the rest as written makes the next pass close the pipe.
                written = input.stdinData.size();  // the client closed its end
            }
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts too: after the last data it is what leads to the read of 0 that
            // closes the stream.
            if (streams[i].fd < 0 || (streams[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            char buffer[65536];
            const ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<size_t>(got));
            } else {
                close(streams[i].fd);
                streams[i].fd = -1;
                --openStreams;
            }
        }
        // The search covers all of stderr so far, so a prompt split over two reads is still found.
        if (terminalFd >= 0 && !typed && run.err.find(input.prompt) != std::string::npos) {
            typed = write(terminalFd, input.typed.data(), input.typed.size()) ==
                    static_cast<ssize_t>(input.typed.size());
        }
    }
    for (int i = 0; i < 2; ++i) {
        // Still open only when the loop was left early, by the deadline or a failed poll.
        if (streams[i].fd >= 0) close(streams[i].fd);
    }
    if (inFd >= 0) close(inFd);
    if (terminalFd >= 0) close(terminalFd);
    int status = 0;
    waitpid(child, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (killed) {
        ADD_FAILURE() << "killed after " << input.limitMs << " ms: " << describe(run);
    } else if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    return run;
}

std::map<std::string, std::string> serverVariables(const RealServer& server) {
    return {{"XFR_HOST", server.host()},
            {"XFR_PORT", std::to_string(server.port())},
            {"XFR_USER", server.user()},
            {"XFR_PASSWORD", server.password()}};
}

std::vector<Step> FeaturesReply(const std::string& lines) {
    // Each line in `lines` must bring its own \r\n, because the closing 211 line is appended
    // directly after them.
    return {Expect("FEAT"), Send("211-Features:\r\n" + lines + "211 End\r\n")};
}

Step ExtendedPassiveReply() { return PassiveReplyText("229 Entering Extended Passive Mode (|||{port}|)\r\n"); }

}  // namespace xfr::test
