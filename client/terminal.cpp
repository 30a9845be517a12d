#include "terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace xfrclient {
namespace {

volatile std::sig_atomic_t interruptFlag = 0;
volatile std::sig_atomic_t drivenDepth = 0;

// Written before the handler may read them; a fixed size, since the handler
// can only use what already exists.
char cleanupFile[4096];
char cleanupDirectory[4096];

extern "C" void onInterrupt(int) {
    if (drivenDepth > 0 && interruptFlag == 0) {
        interruptFlag = 1;
        return;
    }
    if (cleanupFile[0] != '\0') unlink(cleanupFile);
    if (cleanupDirectory[0] != '\0') rmdir(cleanupDirectory);
    static const char kText[] = "\nxfr: interrupted\n";
    ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)ignored;
    _exit(130);
}

// The first byte is written last, so that the handler sees either the
// whole path or an empty one.
void copyPath(char* target, const std::string& path) {
    target[0] = '\0';
    if (path.empty() || path.size() >= sizeof cleanupFile) return;
    std::memcpy(target + 1, path.c_str() + 1, path.size());  // with its zero byte
    target[0] = path[0];
}

}  // namespace

namespace {

// `text` with its control characters as \xNN, but for those in `kept`.
std::string escapeControls(const std::string& text, const char* kept) {
    static const char kHex[] = "0123456789abcdef";
    std::string safe;
    safe.reserve(text.size());
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 || byte == 0x7f) && (c == '\0' || std::strchr(kept, c) == nullptr)) {
            safe += "\\x";
            safe += kHex[byte >> 4];
            safe += kHex[byte & 0x0f];
        } else {
            safe += c;
        }
    }
    return safe;
}

}  // namespace

std::string escapeServerText(const std::string& text) { return escapeControls(text, ""); }

std::string serverDataFor(std::FILE* stream, const std::string& text) {
    std::string lines;
    lines.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lines += text[i];
    }
    return isTerminal(stream) ? escapeControls(lines, "\n\t") : lines;
}

void printServerData(std::FILE* stream, const std::string& text) {
    const std::string data = serverDataFor(stream, text);
    std::fwrite(data.data(), 1, data.size(), stream);
    std::fflush(stream);
}

bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

int terminalWidth(std::FILE* stream) {
    winsize size{};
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
    // Echo goes off before the prompt shows: nothing typed after it is echoed.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return false;
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    char line[256];
    const bool got = std::fgets(line, sizeof line, stdin) != nullptr;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!got) return false;
    line[std::strcspn(line, "\r\n")] = '\0';
    password = line;
    return true;
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read of stdin or a write to stdout that waits ends
    // with EINTR, so that the loop sees the flag at once.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool interruptRequested() { return interruptFlag != 0; }

void clearInterrupt() { interruptFlag = 0; }

InterruptPoint::InterruptPoint() { drivenDepth = drivenDepth + 1; }
InterruptPoint::~InterruptPoint() { drivenDepth = drivenDepth - 1; }

void setEmergencyCleanup(const std::string& file, const std::string& directory) {
    // Cleared first, so that a Ctrl-C in between never sees half a path.
    cleanupFile[0] = '\0';
    cleanupDirectory[0] = '\0';
    copyPath(cleanupDirectory, directory);
    copyPath(cleanupFile, file);
}

}  // namespace xfrclient
