/*
 * Asks the system for terminal properties, switches echo off around a password, and turns SIGINT
 * into a flag. While an InterruptGuard lives, the handler does nothing but set interruptFlag, and
 * requested() lets the running work poll it.
 */
#include "terminal.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace xfrclient {
namespace {

volatile std::sig_atomic_t interruptFlag = 0;

extern "C" void onInterrupt(int) { interruptFlag = 1; }

}  // namespace

bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

int terminalWidth(std::FILE* stream) {
    winsize size{};
    // A terminal may report zero columns, which counts as unknown.
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    if (const char* columns = std::getenv("COLUMNS")) {
        const int value = std::atoi(columns);
        if (value > 0) return value;
    }
    return 80;
}

bool readPassword(const std::string& prompt, std::string& password) {
    if (!isTerminal(stdin)) return false;
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;  // the Enter key still moves to the next line
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return false;
    char line[256];
    const bool got = std::fgets(line, sizeof line, stdin) != nullptr;
    // Echo comes back before the result is looked at, so end of input also leaves the terminal
    // usable.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!got) return false;
    line[std::strcspn(line, "\r\n")] = '\0';
    password = line;
    return true;
}

InterruptGuard::InterruptGuard() {
    // Cleared before the handler goes in, so that an earlier Ctrl-C does not stop the new
    // operation.
    interruptFlag = 0;
    std::signal(SIGINT, onInterrupt);
}

InterruptGuard::~InterruptGuard() { std::signal(SIGINT, SIG_DFL); }

bool InterruptGuard::requested() { return interruptFlag != 0; }

}  // namespace xfrclient
