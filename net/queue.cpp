// The receive ring of a connection: non-blocking loads from its socket, and
// the take, peek and line reads over it.
#include "net/queue.h"

#include <cstring>

#include "core/deadline.h"
#include "core/log.h"
#include "core/settings.h"
#include "net/sockets.h"
#include "net/tls.h"

namespace xfr {

namespace {

constexpr uint32_t kRingMask = kQueueRingSize - 1;
constexpr uint32_t kQueueCapacity = kQueueRingSize - 1;  // one slot stays free

static_assert((kQueueRingSize & kRingMask) == 0, "the ring size must be a power of two");

bool queueEmpty(const SocketQueue& queue) { return queue.readIndex == queue.writeIndex; }

uint32_t queueUsed(const SocketQueue& queue) {
    return (static_cast<uint32_t>(queue.writeIndex) - queue.readIndex) & kRingMask;
}

// Copies up to count queued bytes from the oldest on; returns the index
// behind the last byte copied.
uint32_t copyOut(const SocketQueue& queue, char* buffer, uint32_t count, uint32_t* copied) {
    uint32_t index = queue.readIndex;
    uint32_t n = 0;
    while (n < count && index != queue.writeIndex) {
        buffer[n++] = static_cast<char>(queue.ring[index]);
        index = (index + 1) & kRingMask;
    }
    *copied = n;
    return index;
}

// Peeks what fits, then takes through the first LF among it (the search
// stops at a zero byte) or everything peeked. Terminates what was taken.
int32_t readPart(SocketQueue& queue, char* buffer, uint32_t size) {
    const int32_t peeked = peekQueue(queue, buffer, size - 1);
    if (peeked < 0) return peeked;
    uint32_t wanted = static_cast<uint32_t>(peeked);
    for (uint32_t i = 0; i < static_cast<uint32_t>(peeked) && buffer[i] != '\0'; ++i) {
        if (buffer[i] == '\n') {
            wanted = i + 1;
            break;
        }
    }
    const int32_t taken = takeFromQueue(queue, buffer, wanted);
    if (taken >= 0) buffer[taken] = '\0';
    return taken;
}

}  // namespace

int32_t loadQueue(SocketQueue& queue) {
    // TLS may hold decrypted bytes that the socket no longer shows.
    if (!recordPending(queue.socket) && waitReadable(queue.socket, 0) != 1) return 0;

    if (queueEmpty(queue)) {
        queue.readIndex = 0;
        queue.writeIndex = 0;
        std::memset(queue.ring, 0, kQueueRingSize);
    }
    const uint32_t used = queueUsed(queue);
    if (used == kQueueCapacity) return 0;

    uint8_t scratch[kQueueCapacity];
    const int32_t received =
        recordReceive(queue.socket, scratch, static_cast<int32_t>(kQueueCapacity - used));
    if (received == kRecordIncomplete) return 0;  // part of a TLS record, or only a ticket
    traceFormat("recv(%d):%d\r\n", static_cast<int>(queue.socket), static_cast<int>(received));
    if (received <= 0) return -1;  // the peer closed, or the receive failed

    // Never more than was asked for, whatever the receive claims.
    const uint32_t count = static_cast<uint32_t>(received) < kQueueCapacity - used
                               ? static_cast<uint32_t>(received)
                               : kQueueCapacity - used;
    uint32_t index = queue.writeIndex;
    for (uint32_t i = 0; i < count; ++i) {
        queue.ring[index] = scratch[i];
        index = (index + 1) & kRingMask;
    }
    queue.writeIndex = static_cast<uint16_t>(index);
    queue.ring[index] = 0;
    return static_cast<int32_t>(count);
}

int32_t waitQueueData(SocketQueue& queue, uint32_t limit) {
    uint32_t pause = settings.sleepTime.get();
    uint32_t deadline = 0;
    bool first = true;
    while (queueEmpty(queue)) {
        const int32_t loaded = loadQueue(queue);
        if (loaded > 0) return 1;
        if (loaded < 0) return loaded;
        ++queue.emptyLoads;
        const uint32_t now = platform::tickCount();
        if (first) {
            // The first empty pass only fixes the deadline and tries again.
            deadline = now + limit;
            first = false;
            continue;
        }
        if (deadlineReached(now, deadline)) return 0;
        pauseOn(queue.socket, kPollReadable, pause);
        pause += 10;
    }
    return 1;
}

int32_t takeFromQueue(SocketQueue& queue, char* buffer, uint32_t count) {
    if (queueEmpty(queue)) {
        const int32_t loaded = loadQueue(queue);
        if (loaded == 0) ++queue.emptyLoads;
        traceFormat("xfrQueueLoad=%d\r\n", static_cast<int>(loaded));
        if (loaded < 1) return loaded;
    }
    uint32_t moved = 0;
    queue.readIndex = static_cast<uint16_t>(copyOut(queue, buffer, count, &moved));
    return static_cast<int32_t>(moved);
}

int32_t peekQueue(SocketQueue& queue, char* buffer, uint32_t count) {
    const int32_t loaded = loadQueue(queue);
    if (loaded == 0) ++queue.emptyLoads;
    // The peer's close is reported once what it sent before closing has been
    // taken: a reply followed at once by the close is still read.
    if (loaded < 0 && queue.readIndex == queue.writeIndex) return loaded;
    uint32_t copied = 0;
    copyOut(queue, buffer, count, &copied);
    return static_cast<int32_t>(copied);
}

int32_t readLine(SocketQueue& queue, char* buffer, uint32_t size, uint32_t limit) {
    if (buffer == nullptr || size == 0) return 0;
    const uint32_t deadline = platform::tickCount() + limit;
    int32_t n = readPart(queue, buffer, size);
    if (n < 0) {
        buffer[0] = '\0';
        return n;
    }
    // readPart leaves room for the terminator, so n stays below size.
    while (static_cast<uint32_t>(n) < size) {
        if (deadlineReached(platform::tickCount(), deadline)) break;
        if (n > 0 && buffer[n - 1] == '\n') break;
        if (waitQueueData(queue, limit) != 1) break;
        const int32_t part = readPart(queue, buffer + n, size - static_cast<uint32_t>(n));
        if (part <= 0) break;
        n += part;
    }
    buffer[n] = '\0';
    return n;
}

void resetQueue(SocketQueue& queue) {
    queue.readIndex = 0;
    queue.writeIndex = 0;
    std::memset(queue.ring, 0, sizeof queue.ring);
}

}  // namespace xfr
