// The receive ring of one connection, filled by non-blocking loads.
#pragma once

#include <cstdint>

#include "core/channel.h"

namespace xfr {

// Bytes added (> 0), 0 when nothing was ready, -1 on peer close or error.
int32_t loadQueue(SocketQueue& queue);
// 1 when data is queued, 0 when none came within limit ms, or a load error.
int32_t waitQueueData(SocketQueue& queue, uint32_t limit);
// Bytes moved; or the load result (0 or negative) when it found nothing.
int32_t takeFromQueue(SocketQueue& queue, char* buffer, uint32_t count);
// Loads, then copies up to count bytes without taking them.
int32_t peekQueue(SocketQueue& queue, char* buffer, uint32_t count);
// Reads through the next LF within limit ms; always zero-terminates.
int32_t readLine(SocketQueue& queue, char* buffer, uint32_t size, uint32_t limit);
// Empties the ring.
void resetQueue(SocketQueue& queue);

}  // namespace xfr
