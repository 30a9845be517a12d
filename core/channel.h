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
// Room for the text of an address of either family (an IPv6 text is at
// most 45 characters).
constexpr int32_t kAddressTextSize = 48;
// The addresses of a server name kept from its resolution.
constexpr int32_t kMaxHostAddresses = 8;
// The FEAT reply kept for XFR_GET_FEATURES_TEXT: room for the 20 to 30
// features servers list.
constexpr uint32_t kFeaturesTextSize = 1024;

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

// What a passed time stop ends the operation with (timeStopCode).
// kTimeStopTimedOut: -22, the response wait's time-out. kTimeStopAfterAccept:
// set once an active data connection is accepted; a time stop then ends the
// operation with the result 1, and the next call with -22 (the error exit
// leaves the time stop passed), as callers of the accept have it. A data
// connect that runs across steps sets the system's time-out,
// platform::NetError::kTimedOut, which ends it as the blocking connect does.
constexpr int32_t kTimeStopTimedOut = 0;
constexpr int32_t kTimeStopAfterAccept = 1;

// The control connection's session: where it goes and what it knows.
struct SessionFields {
    uint32_t serverAddress;                // IPv4: the server's address, host byte order
    uint16_t serverPort;                   // XFR_SET_SERVER_PORT (21)
    platform::SocketAddress peerAddress;   // the server's address of either family (no port)
    platform::SocketAddress controlAddr;   // the server's control address, then this side's
    uint32_t localAddress;                 // IPv4: this side's address, host byte order
    char localAddressText[kAddressTextSize];  // this side's address as text, for PORT and EPRT
    // The latest resolution of serverName, in the resolver's order; stands in
    // for the host entry a Windows Sockets look-up leaves behind.
    platform::SocketAddress hostAddresses[kMaxHostAddresses];
    int32_t hostAddressCount;              // entries of hostAddresses
    // The connect tries the addresses in turn: the next one to try when this
    // one fails (hostAddressCount when none is left), and the tick count at
    // which this one's share of the connect wait ends.
    int32_t nextHostAddress;
    uint32_t attemptEnd;
    uint16_t controlFamily;                // the control socket's family
    // The local control address (XFR_SET_LOCAL_ADDRESS) as the connect took
    // it, once: the family filter and the bind use the same; family 0 = none.
    platform::SocketAddress localBind;
    uint8_t nonBlockingConnect;            // XFR_SET_NON_BLOCKING_CONNECT: the connect runs across steps
    uint8_t nonBlockingArg;                // this connect runs non-blocking, completed in a later step
    uint8_t greeted;                       // the greeting came: only then is there a session to QUIT
    uint8_t otpChallengeSeen;              // the USER reply held an S/KEY challenge
    // PBSZ and PROT done for the TLS session: kProtection* of
    // ftp/tls_session.cpp; 0 until then.
    uint8_t dataProtection;
    // The server answered EPSV or EPRT with 500 or 502 (XFR_EXTENDED_FIRST):
    // PASV and PORT for the rest of the session.
    uint8_t extendedRefused;
    // What FEAT listed (XFR_FEATURE_* bits; 0 until FEAT was read) and its
    // reply as it came, cut to the buffer.
    uint32_t features;
    char featuresText[kFeaturesTextSize];
};

// The replies of the control connection: the ledger of what is owed (only
// net/replies.cpp touches it) and the latest reply read.
struct ReplyFields {
    ReplyLedger ledger;
    int32_t replyCode;      // the latest reply's code
    char* replyTail;        // into recvText, behind the reply code
    char errorReply[256];   // the error lines of the latest reply: 255 characters and a terminator
};

// The step of the state machine and the times that bound it.
struct StepFields {
    int32_t prevState;      // the state the last step ran
    int32_t thisState;      // the state running now; -1 between steps
    int32_t nextState;      // the state the next step runs (goTo sets it, nothing else)
    int32_t resumeState;    // where an operation goes on after a data connection or PBSZ/PROT
    uint32_t notBefore;     // tick count before which no step runs; 0 = at once
    uint32_t timeStop;      // tick count after which the wait fails; 0 = none
    int32_t timeStopCode;   // what a passed time stop reports: kTimeStop*, or a socket code
    uint32_t stepCount;     // steps run (the trace's count)
    uint32_t stepTick;      // the tick count at the start of this step
    int32_t lastSockCode;   // the socket code of the last failure
    uint8_t awaitWritable;  // the next step waits until the control socket takes bytes
    // sendText holds a command the control connection took no byte of when
    // it was formatted: it goes at the start of a later step (outside
    // classic timing no step waits for the socket to take it).
    uint8_t commandWaiting;
    // What the state of this step waits for when it repeats (set by waitOn,
    // cleared at the start of every step): the AUTO_CALL loop sleeps in a
    // poll on it instead of calling the driver again at once.
    platform::SocketWaitEntry waitFor[2];
    uint32_t waitCount;     // entries of waitFor
    // A built-in pause inside notBefore that ends as soon as its reason is
    // gone: from tick earlyFrom on (the caller's own delay), once
    // earlySocket is ready in earlyMode (kReadyDrained: its send queue is
    // empty). earlySocket 0: notBefore is an exact minimum.
    platform::SocketHandle earlySocket;
    uint32_t earlyMode;
    uint32_t earlyFrom;
};

// How the data connection is made.
struct DataSetupFields {
    uint8_t passive;                      // XFR_SET_PASSIVE: PASV, else PORT
    uint16_t dataPort;                    // the port of the data connection (the server's or ours)
    uint16_t dataPortLow;                 // the range of this side's ports for PORT; 0 = any
    uint16_t dataPortHigh;
    platform::SocketHandle listenSocket;  // listening for the server's connection (PORT); 0 = none
    platform::SocketAddress listenAddr;   // its address
    platform::SocketAddress dataAddr;     // the data connection's peer
};

// The transfer of a file: the local file, the counters, the one-shot
// settings and what an upload still has to send.
struct TransferFields {
    int32_t fileHandle;        // open local file; 0 = none
    // The local file cannot seek (a pipe, a terminal): asked once when a
    // transfer keeps the file, not at every step of its one block per step.
    uint8_t fileCannotSeek;
    // A download's existing file is emptied only at its first data (or at
    // a clean end with none): a transfer that fails before leaves it whole.
    uint8_t emptyBeforeWrite;
    // The size a binary download's 150 reply announced ("(1000 bytes)"):
    // fewer bytes than that are no whole file, whatever the final reply says.
    uint8_t sizeAnnounced;
    uint32_t announcedSize;
    uint32_t rxBytes;          // bytes received by this transfer
    uint32_t rxTotal;          // bytes received by the channel
    uint32_t txBytes;          // bytes sent by this transfer
    uint32_t txTotal;          // bytes sent by the channel
    // One-shot settings of the next transfer, all set by their codes and
    // cleared at its end. XFR_SET_RESTART_APPEND sets both of the first two:
    // a download restarts (REST) and an upload appends (APPE).
    uint8_t restartDownload;
    uint8_t appendUpload;
    uint32_t restartOffset;    // XFR_SET_RESTART_OFFSET: REST's offset
    uint32_t fileOffset;       // XFR_SET_LOCAL_FILE_OFFSET: where the local file is read or written from
    uint8_t localCreateNew;    // XFR_SET_LOCAL_CREATE_NEW: the download's file must be new
    uint32_t sendOffset;       // an upload's bytes in dataBuffer not yet sent start here
    uint32_t sendLength;       // and there are this many
    uint8_t sendsNow;          // the upload gathers blocks and sends until the socket would block
    // A pipelined upload sends its data before the STOR or APPE reply: that
    // reply's preliminary line (150) is still to come before the final one.
    uint8_t preliminaryAhead;
};

// A listing into the caller's buffer.
struct ListingFields {
    char* listBuffer;      // the caller's memory during a listing
    uint32_t listSpace;    // its size
    uint32_t listLength;   // bytes in it
    uint32_t listType;     // the listing command (XFR_SET_LIST_TYPE)
    uint8_t listOverflow;  // the listing did not fit
};

// The channel's own options.
struct OptionFields {
    uint8_t autoCall;       // XFR_SET_AUTO_CALL: an operation drives itself to its end
    uint8_t binaryMode;     // TYPE I, else TYPE A
    uint8_t hidePassword;   // the log shows no password
    uint8_t otpDisabled;    // no S/KEY answer to a challenge
    uint8_t localNoFollow;  // XFR_SET_LOCAL_NO_FOLLOW: a download never writes through a symbolic link
    uint8_t pipeline;       // XFR_SET_PIPELINE: the transfer command goes while the data connect is under way
    uint8_t addressFamily;  // XFR_SET_ADDRESS_FAMILY: 0 any, 4 or 6 only
    uint8_t extendedData;   // XFR_SET_EXTENDED_DATA: EPSV/EPRT on IPv4 (XFR_EXTENDED_*)
    uint8_t readFeatures;   // XFR_SET_READ_FEATURES: FEAT after the login
    uint8_t machineListing; // XFR_SET_MACHINE_LISTING: full listings by MLSD where offered
    uint8_t utf8Names;      // XFR_SET_UTF8: OPTS UTF8 ON where offered
    uint8_t machineListTypes;  // XFR_SET_MACHINE_LIST_TYPES: list types 4 and 5 are MLSD
};

struct ChannelRecord {
    uint32_t channel;         // the record's own number
    Connection control;       // the control connection
    Connection data;          // the data connection of a transfer or listing
    SessionFields session;
    ReplyFields replies;
    StepFields step;
    DataSetupFields dataSetup;
    TransferFields transfer;
    ListingFields listing;
    OptionFields options;
    int32_t logFile;          // the channel's log; 0 = none
    TlsStorage tlsStorage;    // tlsOf(record), net/tls.h

    // The channel's buffers, blocks 1 to 13.
    char* transferBuffer;  // block 1
    char* sendText;        // block 2: the command sent
    char* recvText;        // block 3: the reply line read
    char* replyText;       // block 4: the whole reply
    char* serverName;      // block 5
    char* userName;        // block 6
    char* password;        // block 7
    char* fileName;        // block 8
    char* fileName2;       // block 9: the second of two names given as one ("a|b")
    char* serverDir;       // block 10
    char* localDir;        // block 11
    char* commandText;     // block 12
    char* logText;         // block 13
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
