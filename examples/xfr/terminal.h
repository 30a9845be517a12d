// What the client needs of the terminal: whether output goes to one, its
// width, a password read without echo, and Ctrl-C during a transfer.
#pragma once

#include <cstdio>
#include <string>

namespace xfrclient {

bool isTerminal(std::FILE* stream);
// Columns of the terminal behind `stream`; COLUMNS or 80 when unknown.
int terminalWidth(std::FILE* stream);

// Prompts on stderr and reads one line from the terminal with echo off.
// False when stdin is not a terminal or nothing could be read.
bool readPassword(const std::string& prompt, std::string& password);

// While one exists, Ctrl-C sets a flag instead of ending the process, so
// that a running transfer can be aborted cleanly.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
    static bool requested();
};

}  // namespace xfrclient
