// What the client needs of the terminal and the process: whether output
// goes to a terminal, its width, a password read without echo, and Ctrl-C.
#pragma once

#include <cstdio>
#include <string>

namespace xfrclient {

bool isTerminal(std::FILE* stream);

// Text from the server made safe to print: control characters (CR and LF
// among them) and DEL become \xNN, so that a reply or a name cannot move the
// cursor, set the window title or end a line early. Backslash is kept as it
// is; bytes of 0x80 and above are left alone, as UTF-8 names are made of them.
std::string escapeServerText(const std::string& text);

// Server text that is the command's output (a listing, a reply to quote, a
// directory): CR LF becomes LF. On a terminal each line is escaped as above
// (LF and TAB kept); into a pipe or a file it stays byte for byte, so that
// names come out as the server sent them.
std::string serverDataFor(std::FILE* stream, const std::string& text);
// serverDataFor(stream, text) written to the stream, then flushed.
void printServerData(std::FILE* stream, const std::string& text);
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
