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

bool queueEmpty(const ReceiveQueue& queue) { return queue.readIndex == queue.writeIndex; }

uint32_t queueUsed(const ReceiveQueue& queue) {
    return (static_cast<uint32_t>(queue.writeIndex) - queue.readIndex) & kRingMask;
}

// Copies up to count queued bytes from the oldest on, in at most two pieces
// (the ring may wrap); returns the index behind the last byte copied.
uint32_t copyOut(const ReceiveQueue& queue, char* buffer, uint32_t count, uint32_t* copied) {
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
bool readyToReceive(const Connection& connection) {
    // TLS may hold decrypted bytes that the socket no longer shows.
    if (recordPending(connection)) return true;
    const platform::SocketHandle socket = connection.socket;
    if (socket == 0) return false;  // no connection: nothing to receive
    // A non-blocking socket finds out itself: the receive is the look.
    if (connection.queue.receivesNow != 0 && !classicTiming()) return true;
    return classicTiming() ? waitReadable(socket, 0) == 1 : pollSocket(socket, kPollReadable) == 1;
}

// Whether the ring holds a line through its LF already: reading it needs no
// load (classic timing loads before every read, as ever).
bool lineQueued(const ReceiveQueue& queue) {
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
int32_t receiveOnce(Connection& connection, void* buffer, uint32_t size) {
    const int32_t received = recordReceive(connection, buffer, static_cast<int32_t>(size));
    if (received == kRecordIncomplete) return 0;  // part of a TLS record, or only a ticket
    traceFormat("recv(%d):%d\r\n", static_cast<int>(connection.socket), static_cast<int>(received));
    if (received == 0) return kPeerClosed;
    // A non-blocking socket with nothing to read: nothing yet.
    if (received == platform::NetError::kWouldBlock) return 0;
    if (received < 0) return received < kPeerClosed ? received : XFR_READ_ERROR;
    return static_cast<uint32_t>(received) < size ? received : static_cast<int32_t>(size);
}

// One load into the ring: the count added, 0 when nothing was ready or the
// ring is full, or receiveOnce's failure.
int32_t loadRing(Connection& connection) {
    if (!readyToReceive(connection)) return 0;
    ReceiveQueue& queue = connection.queue;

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
        received = receiveOnce(connection, queue.ring + at, room);
    } else {
        uint8_t scratch[kQueueCapacity];
        received = receiveOnce(connection, scratch, room);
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
int32_t receiveDirect(Connection& connection, char* buffer, uint32_t size) {
    ReceiveQueue& queue = connection.queue;
    if (!queueEmpty(queue)) {
        uint32_t moved = 0;
        queue.readIndex = static_cast<uint16_t>(copyOut(queue, buffer, size, &moved));
        return static_cast<int32_t>(moved);
    }
    // A non-blocking socket's receive is its own look (nothing yet is 0).
    if (queue.receivesNow == 0 && !recordLinked(connection) && pollSocket(connection.socket, kPollReadable) != 1) {
        return 0;
    }
    return receiveOnce(connection, buffer, size);
}

// Peeks what fits, then takes through the first LF among it or everything
// peeked. A zero byte is part of its line: the line ends at its LF all the
// same, so that a zero cannot join the lines behind it to its own.
// Terminates what was taken.
int32_t readPart(Connection& connection, char* buffer, uint32_t size) {
    const int32_t peeked = lineQueued(connection.queue) ? copyQueued(connection, buffer, size - 1)
                                                        : peekQueue(connection, buffer, size - 1);
    if (peeked < 0) return peeked;
    uint32_t wanted = static_cast<uint32_t>(peeked);
    if (const void* lineEnd = std::memchr(buffer, '\n', static_cast<size_t>(peeked))) {
        wanted = static_cast<uint32_t>(static_cast<const char*>(lineEnd) - buffer) + 1;
    }
    const int32_t taken = takeFromQueue(connection, buffer, wanted);
    if (taken >= 0) buffer[taken] = '\0';
    return taken;
}

}  // namespace

int32_t loadQueue(Connection& connection) {
    const int32_t loaded = loadRing(connection);
    // The line readers take a close and a failed receive alike.
    return loaded < 0 ? kPeerClosed : loaded;
}

int32_t waitQueueData(Connection& connection, uint32_t limit) {
    ReceiveQueue& queue = connection.queue;
    uint32_t pause = settings.sleepTime.get();
    uint32_t deadline = 0;
    bool first = true;
    while (queueEmpty(queue)) {
        const int32_t loaded = loadQueue(connection);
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
        pauseOn(connection.socket, kPollReadable, pause);
        pause += 10;
    }
    return 1;
}

int32_t takeFromQueue(Connection& connection, char* buffer, uint32_t count) {
    ReceiveQueue& queue = connection.queue;
    if (queueEmpty(queue)) {
        const int32_t loaded = loadQueue(connection);
        if (loaded == 0) ++queue.emptyLoads;
        traceFormat("xfrQueueLoad=%d\r\n", static_cast<int>(loaded));
        if (loaded < 1) return loaded;
    }
    uint32_t moved = 0;
    queue.readIndex = static_cast<uint16_t>(copyOut(queue, buffer, count, &moved));
    return static_cast<int32_t>(moved);
}

int32_t copyQueued(const Connection& connection, char* buffer, uint32_t count) {
    uint32_t copied = 0;
    copyOut(connection.queue, buffer, count, &copied);
    return static_cast<int32_t>(copied);
}

int32_t peekQueue(Connection& connection, char* buffer, uint32_t count) {
    ReceiveQueue& queue = connection.queue;
    const int32_t loaded = loadQueue(connection);
    if (loaded == 0) ++queue.emptyLoads;
    // The peer's close is reported once what it sent before closing has been
    // taken: a reply followed at once by the close is still read.
    if (loaded < 0 && queue.readIndex == queue.writeIndex) return loaded;
    uint32_t copied = 0;
    copyOut(queue, buffer, count, &copied);
    return static_cast<int32_t>(copied);
}

int32_t readLine(Connection& connection, char* buffer, uint32_t size, uint32_t limit) {
    if (buffer == nullptr || size == 0) return 0;
    const uint32_t deadline = platform::tickCount() + limit;
    int32_t n = readPart(connection, buffer, size);
    if (n < 0) {
        buffer[0] = '\0';
        return n;
    }
    // readPart leaves room for the terminator, so n stays below size.
    while (static_cast<uint32_t>(n) < size) {
        if (deadlineReached(platform::tickCount(), deadline)) break;
        if (n > 0 && buffer[n - 1] == '\n') break;
        if (waitQueueData(connection, limit) != 1) break;
        const int32_t part = readPart(connection, buffer + n, size - static_cast<uint32_t>(n));
        if (part <= 0) break;
        n += part;
    }
    buffer[n] = '\0';
    return n;
}

int32_t receiveData(Connection& connection, char* buffer, uint32_t size) {
    // Two tries, as a wait with limit 0 makes: a byte that comes between
    // them is not left for the next step.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int32_t received = receiveDirect(connection, buffer, size);
        if (received != 0) return received;
        ++connection.queue.emptyLoads;
    }
    return 0;
}

int32_t receiveMore(Connection& connection, char* buffer, uint32_t size) {
    return receiveDirect(connection, buffer, size);
}

void beginNonBlockingReceives(Connection& connection) {
    connection.queue.receivesNow = platform::socketSetNonBlocking(connection.socket, true) == 0 ? 1 : 0;
}

void resetQueue(Connection& connection) {
    ReceiveQueue& queue = connection.queue;
    queue.readIndex = 0;
    queue.writeIndex = 0;
    queue.ring[0] = 0;
}

}  // namespace xfr
