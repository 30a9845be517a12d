// The receive ring of a connection: non-blocking loads from its socket, and
// the take, peek and line reads over it.
#include "net/queue.h"

#include <cstring>

#include "core/deadline.h"
#include "core/log.h"
#include "core/settings.h"
#include "net/sockets.h"
#include "net/tls.h"
#include "xfr32.h"

namespace xfr {

namespace {

constexpr uint32_t kRingMask = kQueueRingSize - 1;
constexpr uint32_t kQueueCapacity = kQueueRingSize - 1;  // one slot stays free

static_assert((kQueueRingSize & kRingMask) == 0, "the ring size must be a power of two");

bool queueEmpty(const SocketQueue& queue) { return queue.readIndex == queue.writeIndex; }

uint32_t queueUsed(const SocketQueue& queue) {
    return (static_cast<uint32_t>(queue.writeIndex) - queue.readIndex) & kRingMask;
}

// Copies up to count queued bytes from the oldest on, in at most two pieces
// (the ring may wrap); returns the index behind the last byte copied.
uint32_t copyOut(const SocketQueue& queue, char* buffer, uint32_t count, uint32_t* copied) {
    const uint32_t used = queueUsed(queue);
    const uint32_t n = count < used ? count : used;
    const uint32_t start = queue.readIndex;
    const uint32_t first = n < kQueueRingSize - start ? n : kQueueRingSize - start;
    std::memcpy(buffer, queue.ring + start, first);
    std::memcpy(buffer + first, queue.ring, n - first);
    *copied = n;
    return (start + n) & kRingMask;
}

// Whether a load may receive: not when the socket is not readable or (in
// classic timing) an exception is pending; otherwise one poll, as a pending
// error shows as readable and the receive reports it.
bool readyToReceive(const SocketQueue& queue) {
    // TLS may hold decrypted bytes that the socket no longer shows.
    if (recordPending(queue.socket)) return true;
    if (queue.socket == 0) return false;  // no connection: nothing to receive
    return classicTiming() ? waitReadable(queue.socket, 0) == 1 : pollSocket(queue.socket, kPollReadable) == 1;
}

// Whether the ring holds a line through its LF already: reading it needs no
// load (classic timing loads before every read, as ever).
bool lineQueued(const SocketQueue& queue) {
    if (classicTiming()) return false;
    const uint32_t used = queueUsed(queue);
    for (uint32_t i = 0; i < used; ++i) {
        if (queue.ring[(queue.readIndex + i) & kRingMask] == '\n') return true;
    }
    return false;
}

// One receive of up to size bytes into buffer, traced. The count (never
// more than was asked for, whatever the receive claims), kPeerClosed when
// the peer closed the connection, or the negated error of a failed receive
// (below kPeerClosed).
int32_t receiveOnce(const SocketQueue& queue, void* buffer, uint32_t size) {
    const int32_t received = recordReceive(queue.socket, buffer, static_cast<int32_t>(size));
    if (received == kRecordIncomplete) return 0;  // part of a TLS record, or only a ticket
    traceFormat("recv(%d):%d\r\n", static_cast<int>(queue.socket), static_cast<int>(received));
    if (received == 0) return kPeerClosed;
    if (received < 0) return received < kPeerClosed ? received : XFR_READ_ERROR;
    return static_cast<uint32_t>(received) < size ? received : static_cast<int32_t>(size);
}

// One load into the ring: the count added, 0 when nothing was ready or the
// ring is full, or receiveOnce's failure.
int32_t loadRing(SocketQueue& queue) {
    if (!readyToReceive(queue)) return 0;

    // An empty ring starts afresh at 0, so one receive can fill it whole.
    if (queueEmpty(queue)) {
        queue.readIndex = 0;
        queue.writeIndex = 0;
    }
    const uint32_t used = queueUsed(queue);
    if (used == kQueueCapacity) return 0;
    const uint32_t room = kQueueCapacity - used;
    const uint32_t at = queue.writeIndex;

    int32_t received;
    if (at + room <= kQueueRingSize) {
        // The free space is one piece: receive straight into it.
        received = receiveOnce(queue, queue.ring + at, room);
    } else {
        uint8_t scratch[kQueueCapacity];
        received = receiveOnce(queue, scratch, room);
        if (received > 0) {
            const uint32_t count = static_cast<uint32_t>(received);
            const uint32_t first = kQueueRingSize - at;
            std::memcpy(queue.ring + at, scratch, count < first ? count : first);
            if (count > first) std::memcpy(queue.ring, scratch + first, count - first);
        }
    }
    if (received <= 0) return received;

    const uint32_t index = (at + static_cast<uint32_t>(received)) & kRingMask;
    queue.writeIndex = static_cast<uint16_t>(index);
    queue.ring[index] = 0;  // a zero always follows the newest byte
    return received;
}

// The data path's receive: the ring's bytes first (a queue used for lines
// before may hold some), else one receive straight into buffer. One poll
// per receive: urgent data means nothing on a data connection, so the
// exception check of the line readers' loads is left out; a TLS link polls
// the socket itself where what it holds does not suffice.
int32_t receiveDirect(SocketQueue& queue, char* buffer, uint32_t size) {
    if (!queueEmpty(queue)) {
        uint32_t moved = 0;
        queue.readIndex = static_cast<uint16_t>(copyOut(queue, buffer, size, &moved));
        return static_cast<int32_t>(moved);
    }
    if (!recordLinked(queue.socket) && pollSocket(queue.socket, kPollReadable) != 1) return 0;
    return receiveOnce(queue, buffer, size);
}

// Peeks what fits, then takes through the first LF among it or everything
// peeked. A zero byte is part of its line: the line ends at its LF all the
// same, so that a zero cannot join the lines behind it to its own.
// Terminates what was taken.
int32_t readPart(SocketQueue& queue, char* buffer, uint32_t size) {
    const int32_t peeked = lineQueued(queue) ? copyQueued(queue, buffer, size - 1) : peekQueue(queue, buffer, size - 1);
    if (peeked < 0) return peeked;
    uint32_t wanted = static_cast<uint32_t>(peeked);
    if (const void* lineEnd = std::memchr(buffer, '\n', static_cast<size_t>(peeked))) {
        wanted = static_cast<uint32_t>(static_cast<const char*>(lineEnd) - buffer) + 1;
    }
    const int32_t taken = takeFromQueue(queue, buffer, wanted);
    if (taken >= 0) buffer[taken] = '\0';
    return taken;
}

}  // namespace

int32_t loadQueue(SocketQueue& queue) {
    const int32_t loaded = loadRing(queue);
    // The line readers take a close and a failed receive alike.
    return loaded < 0 ? kPeerClosed : loaded;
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
            // The first empty pass only fixes the deadline and tries again
            // (a look that must not wait looks once, but in classic timing).
            deadline = now + limit;
            first = false;
            if (limit == 0 && !classicTiming()) return 0;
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

int32_t copyQueued(const SocketQueue& queue, char* buffer, uint32_t count) {
    uint32_t copied = 0;
    copyOut(queue, buffer, count, &copied);
    return static_cast<int32_t>(copied);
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

int32_t receiveData(SocketQueue& queue, char* buffer, uint32_t size) {
    // Two tries, as a wait with limit 0 makes: a byte that comes between
    // them is not left for the next step.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int32_t received = receiveDirect(queue, buffer, size);
        if (received != 0) return received;
        ++queue.emptyLoads;
    }
    return 0;
}

int32_t receiveMore(SocketQueue& queue, char* buffer, uint32_t size) {
    if (queue.receivesNow == 0 || !queueEmpty(queue)) return receiveDirect(queue, buffer, size);
    const int32_t received = receiveOnce(queue, buffer, size);
    // Drained for now: the next step goes on.
    return received == platform::NetError::kWouldBlock ? 0 : received;
}

void beginDataReceives(SocketQueue& queue) {
    queue.receivesNow = platform::socketSetNonBlocking(queue.socket, true) == 0 ? 1 : 0;
}

void resetQueue(SocketQueue& queue) {
    queue.readIndex = 0;
    queue.writeIndex = 0;
    queue.ring[0] = 0;
    queue.receivesNow = 0;
}

}  // namespace xfr
