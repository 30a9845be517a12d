// The receive ring of one connection, filled by non-blocking loads.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "core/channel.h"

namespace xfr {

constexpr uint32_t kQueueRingSize = 4096;

// Receive ring of one connection. Holds at most 4095 bytes; the spare byte
// lets a zero always follow the newest byte. It lives in the channel record's
// QueueStorage, whose zero bytes are an empty queue without a socket.
struct SocketQueue {
    uint8_t ring[kQueueRingSize + 1];
    uint16_t readIndex;
    uint16_t writeIndex;
    // Set once the data path made the socket non-blocking: a receive within
    // a step then needs no poll before it (it finds out itself).
    uint8_t receivesNow;
    platform::SocketHandle socket;
    uint32_t emptyLoads;
};

static_assert(std::is_trivial_v<SocketQueue>, "the record's zero-filled bytes must be a queue");
static_assert(sizeof(SocketQueue) == sizeof(QueueStorage) &&
                  alignof(SocketQueue) <= alignof(QueueStorage),
              "kQueueStorageSize in core/channel.h must be the queue's size");

// The queue in a record's storage. A trivial type comes to life in the bytes
// the record was created with; launder makes the pointer to them one to it.
inline SocketQueue& queueIn(QueueStorage& storage) {
    return *std::launder(reinterpret_cast<SocketQueue*>(storage.bytes));
}
inline const SocketQueue& queueIn(const QueueStorage& storage) {
    return *std::launder(reinterpret_cast<const SocketQueue*>(storage.bytes));
}
inline SocketQueue& controlQueue(ChannelRecord& record) { return queueIn(record.controlQueueStorage); }
inline SocketQueue& dataQueue(ChannelRecord& record) { return queueIn(record.dataQueueStorage); }
inline const SocketQueue& controlQueue(const ChannelRecord& record) {
    return queueIn(record.controlQueueStorage);
}
inline const SocketQueue& dataQueue(const ChannelRecord& record) {
    return queueIn(record.dataQueueStorage);
}

// The receive result of the peer's orderly close; a failed receive gives
// its negated error instead (always below this).
constexpr int32_t kPeerClosed = -1;

// Bytes added (> 0), 0 when nothing was ready, -1 on peer close or error.
int32_t loadQueue(SocketQueue& queue);
// 1 when data is queued, 0 when none came within limit ms, or a load error.
int32_t waitQueueData(SocketQueue& queue, uint32_t limit);
// Bytes moved; or the load result (0 or negative) when it found nothing.
int32_t takeFromQueue(SocketQueue& queue, char* buffer, uint32_t count);
// Copies up to count queued bytes without taking them, and without a load.
int32_t copyQueued(const SocketQueue& queue, char* buffer, uint32_t count);
// Loads, then copies up to count bytes without taking them.
int32_t peekQueue(SocketQueue& queue, char* buffer, uint32_t count);
// Reads through the next LF within limit ms; always zero-terminates.
int32_t readLine(SocketQueue& queue, char* buffer, uint32_t size, uint32_t limit);
// The data path: bytes go from the socket straight into buffer, the ring's
// bytes first if it holds any. Each returns the count moved (at most size),
// 0 when nothing was ready, kPeerClosed at the peer's close, or the negated
// error of a failed receive (a reset), which is no end of the data.
// receiveData begins a step: it tries twice, as a wait with limit 0 does,
// and counts each empty try in emptyLoads. receiveMore goes on within a
// step that has moved data: one try, not counted.
// receiveMore receives without a poll when beginDataReceives made the socket
// non-blocking.
int32_t receiveData(SocketQueue& queue, char* buffer, uint32_t size);
int32_t receiveMore(SocketQueue& queue, char* buffer, uint32_t size);
// Makes the queue's socket non-blocking for the receives of a download or
// listing; a socket that cannot be switched keeps a poll before each receive.
void beginDataReceives(SocketQueue& queue);
// Empties the ring.
void resetQueue(SocketQueue& queue);

}  // namespace xfr
