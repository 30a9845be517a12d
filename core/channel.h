// The per-channel control block, the channel table and the library globals.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace xfr {

constexpr int kMaxChannels = 32;
constexpr int kBlocksPerChannel = 14;
constexpr int kBlockSlots = kMaxChannels * kBlocksPerChannel;  // 448

// Sizes of the channel's buffers (blocks 1 to 13).
constexpr uint32_t kTransferBufferSize = 16384;
constexpr uint32_t kTextBufferSize = 4096;  // sendText, recvText, replyText, logText
constexpr uint32_t kShortTextSize = 64;     // serverName, userName, password
constexpr uint32_t kNameBufferSize = 255;   // file names, directories, command
constexpr uint32_t kShortArgumentMax = 64;  // characters kept of a server, user, password
constexpr uint32_t kNameArgumentMax = 255;  // characters kept of a name, directory, command
constexpr uint32_t kLocalDirMax = 254;      // characters of a local directory name
constexpr uint32_t kLocalDirStoredMax = kLocalDirMax + 1;  // and its separator, in localDir
// A download gathers what several receives bring here and writes it to the
// file at once: fewer, larger file writes; an upload gathers blocks of the
// file here for one send. Part of the record (block 0), so that block 1
// keeps its size; 128 KiB per channel, 4 MiB for 32 channels.
constexpr uint32_t kDataBufferSize = 128 * 1024;

// The receive ring of one connection: at most kQueueRingSize - 1 bytes; the
// spare byte lets a zero always follow the newest byte. The work on it
// belongs to the network layer (net/queue.h); zero bytes are an empty ring.
constexpr uint32_t kQueueRingSize = 4096;

struct ReceiveQueue {
    uint8_t ring[kQueueRingSize + 1];
    uint16_t readIndex;
    uint16_t writeIndex;
    // Set once the data path made the socket non-blocking: a receive within
    // a step then needs no poll before it (it finds out itself).
    uint8_t receivesNow;
    uint32_t emptyLoads;  // loads that found nothing (the trace's and the tests' count)
};

// The TLS link of one connection, opaque to all but the TLS record layer
// (net/tls_openssl.cpp); null: the connection is plain.
struct TlsLink {
    void* ssl;          // OpenSSL's SSL
    uint8_t broken;     // a fatal error ended it: no send or receive can succeed
    uint8_t endLogged;  // its end without close_notify has been logged
};

// One connection of a channel, the control or the data connection: its
// socket, what it received and nobody took yet, and its TLS link, together,
// so that whatever reads or writes the connection holds all three. Zero
// bytes are no connection.
struct Connection {
    platform::SocketHandle socket;  // 0 = none
    ReceiveQueue queue;
    TlsLink link;
};

// What the control connection owes: replies to the commands sent (and the
// greeting) not yet read, for the one reader of replies, net/replies.h. No
// other code reads or writes it.
struct ReplyLedger {
    uint32_t owed;            // final replies still to come, oldest command first
    uint8_t preliminarySeen;  // the oldest owed has had its 1xx reply
    // An operation began while replies were owed: its first state waits
    // for them, up to settleDeadline (a tick count).
    uint8_t settling;
    uint32_t settleDeadline;
};

// Room for the channel's TLS settings and session (TlsChannel in net/tls.h,
// which checks that it fits); zero bytes are the defaults and no session.
constexpr uint32_t kTlsStorageSize = 1408;

struct TlsStorage {
    alignas(void*) uint8_t bytes[kTlsStorageSize];
};

struct ChannelRecord {
    Connection control;  // the control connection
    Connection data;     // the data connection of a transfer or listing
    ReplyLedger replies;
    uint32_t localAddress;   // host byte order
    uint32_t serverAddress;  // host byte order
    char* listBuffer;        // caller's memory during a listing
    uint32_t listSpace;
    uint32_t listLength;

    char* serverName;      // block 5
    char* userName;        // block 6
    char* password;        // block 7
    char* fileName;        // block 8
    char* fileName2;       // block 9
    char* sendText;        // block 2
    char* recvText;        // block 3
    char* replyText;       // block 4
    char* replyTail;       // into recvText, behind the reply code
    char* transferBuffer;  // block 1
    char* serverDir;       // block 10
    char* localDir;        // block 11
    char* commandText;     // block 12
    char* logText;         // block 13

    uint32_t rxBytes;
    uint32_t rxTotal;
    uint32_t txBytes;
    uint32_t txTotal;
    uint32_t notBefore;  // tick count; 0 = at once
    uint32_t timeStop;   // tick count; 0 = none
    uint32_t stepCount;
    uint32_t stepTick;
    uint32_t channel;
    int32_t replyCode;
    int32_t fileHandle;  // open local file; 0 = none
    // The local file cannot seek (a pipe, a terminal): asked once when a
    // transfer keeps the file, not at every step of its one block per step.
    uint8_t fileCannotSeek;
    // XFR_SET_LOCAL_NO_FOLLOW: a download never writes through a symbolic
    // link; XFR_SET_LOCAL_CREATE_NEW: the next download's file must be new.
    uint8_t localNoFollow;
    uint8_t localCreateNew;
    // A download's existing file is emptied only at its first data (or at
    // a clean end with none): a transfer that fails before leaves it whole.
    uint8_t emptyBeforeWrite;
    // The size a binary download's 150 reply announced ("(1000 bytes)"):
    // fewer bytes than that are no whole file, whatever the final reply says.
    uint8_t sizeAnnounced;
    uint32_t announcedSize;
    int32_t prevState;
    int32_t thisState;
    int32_t nextState;
    int32_t resumeState;
    int32_t lastSockCode;
    int32_t logFile;  // 0 = no log
    platform::SocketHandle listenSocket;
    platform::SocketAddress controlAddr;
    platform::SocketAddress listenAddr;
    platform::SocketAddress dataAddr;
    uint16_t dataPort;
    uint16_t dataPortLow;
    uint16_t dataPortHigh;
    // The latest resolution of serverName, in the resolver's order; stands in
    // for the host entry a Windows Sockets look-up leaves behind.
    uint32_t hostAddresses[8];
    int32_t hostAddressCount;
    char localAddressText[18];
    int32_t timeStopCode;  // 0 stands for -22
    uint32_t nonBlockingArg;
    uint16_t serverPort;
    uint32_t autoCall;
    uint32_t listType;
    uint32_t awaitWritable;
    uint32_t binaryMode;
    uint32_t passive;
    uint32_t appendFlag;
    uint32_t restartOffset;
    uint32_t fileOffset;
    uint32_t nonBlockingConnect;
    char errorReply[256];  // 255 characters and a terminator
    uint8_t listOverflow;
    uint8_t hidePassword;
    uint8_t otpDisabled;
    uint8_t otpChallengeSeen;
    // The session's greeting came: only then is there a session to QUIT.
    uint8_t greeted;
    // What the state of this step waits for when it repeats (set by waitOn,
    // cleared at the start of every step): the AUTO_CALL loop sleeps in a
    // poll on it instead of calling the driver again at once.
    platform::SocketWaitEntry waitFor[2];
    uint32_t waitCount;
    // A built-in pause inside notBefore that ends as soon as its reason is
    // gone: from tick earlyFrom on (the caller's own delay), once
    // earlySocket is ready in earlyMode (kReadyDrained: its send queue is
    // empty). earlySocket 0: notBefore is an exact minimum.
    platform::SocketHandle earlySocket;
    uint32_t earlyMode;
    uint32_t earlyFrom;
    uint32_t sendOffset;  // an upload's bytes in dataBuffer not yet sent
    uint32_t sendLength;
    uint8_t sendsNow;     // the upload gathers blocks and sends until the socket would block
    TlsStorage tlsStorage;  // tlsOf(record), net/tls.h
    // PBSZ and PROT done for the TLS session: kProtection* of
    // ftp/tls_session.cpp; 0 until then.
    uint8_t dataProtection;
    // Received data of a download not yet in the file, or the blocks of an
    // upload read from the file: those from sendOffset on, sendLength of
    // them, are still to be sent (kDataBufferSize).
    char dataBuffer[kDataBufferSize];
};

// ---- library globals ------------------------------------------------------------

struct MemoryBlockSlot {
    platform::MemoryHandle handle;  // 0 = slot free
    uint8_t* pointer;               // the front guard byte
    uint32_t size;                  // requested size plus 2; 0 = slot free
    uint16_t index;                 // the slot's own number
};

struct LibraryState {
    uint16_t attachedChannels;  // 0 = not attached
    ChannelRecord* channelTable[kMaxChannels];
    // Held during attach and release, and around a local directory's write
    // test (every channel's test file has one name). Polls need no lock (each asks
    // about its own sockets) and the open-socket counters are atomic; a
    // channel's record belongs to the one thread driving the channel.
    platform::CriticalSection libraryLock;
    char socketDescription[257];  // what the socket layer reported at start-up
    MemoryBlockSlot blockTable[kBlockSlots];
    uint32_t blockBytes;
    uint32_t blockCount;
    std::atomic<int32_t> listenSocketsOpen;
    std::atomic<int32_t> controlSocketsOpen;
    std::atomic<int32_t> dataSocketsOpen;
};

extern LibraryState library;

// The record of a channel, or null when the library is not attached or the
// number is out of range; *result then holds -15 or -8.
ChannelRecord* lookupChannel(int32_t channel, int32_t* result);

// The attach and release of the library, for xfrAttach and xfrRelease:
// attachChannels and releaseChannels run under libraryLock.
int32_t attachChannels(int32_t channels);
void releaseChannels(int channels);
// Closes whatever sockets and file a channel still holds.
void closeChannelHandles(ChannelRecord& record);

// RAII holder of libraryLock.
class LibraryLockGuard {
public:
    LibraryLockGuard() { library.libraryLock.enter(); }
    ~LibraryLockGuard() { library.libraryLock.leave(); }
    LibraryLockGuard(const LibraryLockGuard&) = delete;
    LibraryLockGuard& operator=(const LibraryLockGuard&) = delete;
};

// Appends the directory separator to a non-empty text that lacks one;
// returns the new length (0 for an empty text).
uint32_t appendDirSeparator(char* text);
// At most maxChars characters of text and a zero byte into buffer (which
// holds maxChars + 1); the count copied, 0 for a negative maxChars.
int32_t copyAtMost(char* buffer, int32_t maxChars, const char* text);

}  // namespace xfr
