// The messages between the Windows tests and the fixture host, the Linux
// program that plays their scripted servers and runs their real FTP servers
// (tests/win32/fixture_host). One TCP connection per fixture; the client asks,
// the host answers, one message each way.
//
// A message is one line: its fields separated by single spaces, each with
// %XX in place of the bytes that would break the line (controls, space, '%',
// bytes from 0x7f up), ended by LF. A list travels as one field, packed as
// "length:bytes" per item; a script as a list of packed steps.
#pragma once

#include <string>
#include <vector>

#include "support/scripted_server.h"
#include "support/test_sockets.h"

namespace xfr::test::wire {

// The environment variable that names the host's port on 127.0.0.1.
constexpr const char* kHostPortVariable = "XFR_FIXTURE_HOST_PORT";

// Requests. The first message of a connection opens its fixture:
//   script TIMEOUT_MS STEPS  -> PORT                           (a ScriptedServer)
//   real-server KIND [ADDRESS] -> STATE REASON HOST PORT USER PASSWORD ROOT
//                               (ADDRESS 127.0.0.1, the default, or ::1)
// and the others ask about it; "end" (or the close) ends it, and the host
// closes the connection once the fixture has stopped.
constexpr const char* kScript = "script";
constexpr const char* kWait = "wait";                    // MS -> 1 | 0
constexpr const char* kReceived = "received";            // -> LINES
constexpr const char* kReceivedBytes = "received-bytes";  // -> BYTES
constexpr const char* kFailures = "failures";            // -> LINES
constexpr const char* kDataReceived = "data-received";   // -> LIST
constexpr const char* kReport = "report";                // -> TEXT
constexpr const char* kRealServer = "real-server";
constexpr const char* kWriteFile = "write-file";          // NAME BYTES -> 1 | 0
constexpr const char* kMakeDirectory = "make-directory";  // NAME -> 1 | 0
constexpr const char* kReadFile = "read-file";            // NAME -> 1 | 0, BYTES
constexpr const char* kEnd = "end";
// The answer to a request the host does not know, with the request's name.
constexpr const char* kUnknown = "unknown-request";

using Fields = std::vector<std::string>;

std::string encodeMessage(const Fields& fields);
// The line may end in LF or not; false when an escape is malformed.
bool decodeMessage(const std::string& line, Fields& fields);

std::string packList(const std::vector<std::string>& items);
bool unpackList(const std::string& packed, std::vector<std::string>& items);

std::string packSteps(const std::vector<Step>& steps);
bool unpackSteps(const std::string& packed, std::vector<Step>& steps);

bool sendMessage(int fd, const Fields& fields, Deadline deadline, std::string& error);
// Data with the next message in `fields`; the other results as receiveSome's.
ReadResult readMessage(int fd, LineReader& reader, Fields& fields, Deadline deadline, int stopFd,
                       std::string& error);

}  // namespace xfr::test::wire
