// What the client needs of the terminal and the process: whether output
// goes to a terminal, its width, a password read without echo, and Ctrl-C.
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

// Ctrl-C for the whole run. While an operation is driven step by step
// (InterruptPoint alive) it only sets a flag that the loop reads between
// steps, so that the transfer is aborted cleanly; elsewhere, and at a second
// Ctrl-C, the process removes its temporary stream directory and exits with
// 130 at once. Broken pipes become EPIPE errors instead of ending the process.
void installSignalHandlers();
bool interruptRequested();
// Forgets a Ctrl-C that has been dealt with (before the closing QUIT).
void clearInterrupt();

class InterruptPoint {
public:
    InterruptPoint();
    ~InterruptPoint();
    InterruptPoint(const InterruptPoint&) = delete;
    InterruptPoint& operator=(const InterruptPoint&) = delete;
};

// Paths removed by an exit at Ctrl-C (a FIFO and its directory); at most
// one of each is registered at a time. Empty text clears them.
void setEmergencyCleanup(const std::string& file, const std::string& directory);

}  // namespace xfrclient
