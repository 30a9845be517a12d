// The socket calls under support/test_sockets.h that differ between POSIX
// sockets (test_sockets.cpp) and Windows Sockets
// (win32/support/test_sockets_win32.cpp). listenOn and acceptOne are built on
// them once, in test_sockets_common.cpp, for both.
#pragma once

#include <cstdint>
#include <string>

#include "support/test_sockets.h"

namespace xfr::test::native {

// The readiness to wait for (waitFor's events) before an accept.
extern const short kReadable;

// "time-out" or "stopped", for a wait that did not end ready.
std::string waitText(WaitResult result);

enum class Family { V4, V6 };
// The family of a numeric address ("127.0.0.1", "::1"); false for anything
// else (a name, a bracketed or scoped address).
bool numericFamily(const std::string& address, Family& family);
// A non-blocking TCP socket of the family, close-on-exec where the system has
// that; empty with `error` set when none can be made.
Fd newSocket(Family family, std::string& error);
// Binds `fd` (a socket of the address's family) to the numeric address and
// port, which the socket then holds for itself, and listens. False when the
// system refuses (lastError() says why).
bool bindAndListen(int fd, const std::string& address, uint16_t port);
// Replies and data pieces must leave one by one, as a script sends them.
void noDelay(int fd);

enum class AcceptResult { Accepted, NotYet, Failed };
// One accept on a listener found readable: the connection, non-blocking, in
// `connection`; NotYet when none is there after all (taken back by its peer,
// or the call interrupted); Failed when the system refuses (lastError() says why).
AcceptResult acceptPending(int listener, Fd& connection);

}  // namespace xfr::test::native
