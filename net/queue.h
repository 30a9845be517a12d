// The receive ring of a connection, filled by non-blocking loads.
#pragma once

#include <cstdint>

#include "core/channel.h"

namespace xfr {

// The receive result of the peer's orderly close; a failed receive gives
// its negated error instead (always below this).
constexpr int32_t kPeerClosed = -1;

// Bytes added (> 0), 0 when nothing was ready, -1 on peer close or error.
int32_t loadQueue(Connection& connection);
// 1 when data is queued, 0 when none came within limit ms, or a load error.
int32_t waitQueueData(Connection& connection, uint32_t limit);
// Bytes moved; or the load result (0 or negative) when it found nothing.
int32_t takeFromQueue(Connection& connection, char* buffer, uint32_t count);
// Copies up to count queued bytes without taking them, and without a load.
int32_t copyQueued(const Connection& connection, char* buffer, uint32_t count);
// Loads, then copies up to count bytes without taking them.
int32_t peekQueue(Connection& connection, char* buffer, uint32_t count);
// Reads through the next LF within limit ms; always zero-terminates.
int32_t readLine(Connection& connection, char* buffer, uint32_t size, uint32_t limit);
// The data path: bytes go from the socket straight into buffer, the ring's
// bytes first if it holds any. Each returns the count moved (at most size),
// 0 when nothing was ready, kPeerClosed at the peer's close, or the negated
// error of a failed receive (a reset), which is no end of the data.
// receiveData begins a step: it tries twice, as a wait with limit 0 does,
// and counts each empty try in emptyLoads. receiveMore goes on within a
// step that has moved data: one try, not counted.
// Neither polls before a receive once beginNonBlockingReceives made the
// socket non-blocking: the receive itself finds out.
int32_t receiveData(Connection& connection, char* buffer, uint32_t size);
int32_t receiveMore(Connection& connection, char* buffer, uint32_t size);
// Makes the connection's socket non-blocking for its receives (a download's
// or listing's, and outside classic timing the control connection's): each
// receive is its own look, with no poll before it. A socket that cannot be
// switched keeps a poll before each receive. A new socket starts blocking
// (useDataSocket, the control connect), the flag cleared with it.
void beginNonBlockingReceives(Connection& connection);
// Empties the ring (the socket stays as it is).
void resetQueue(Connection& connection);

}  // namespace xfr
