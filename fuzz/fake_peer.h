// A fake FTP server and a fake clock behind the platform's system-call table,
// for the targets that run whole operations (commands, listings, session).
//
// The peer is scripted: the control connection gives the greeting when it
// is connected and then the next scripted reply each time a whole command
// line has been sent; every data connection (a passive connect, or in active
// mode the accept after a transfer command) gives the next scripted data
// and then closes, or resets when asked. Upload bytes and the commands are
// kept for the target to check. Local files live in memory. Receives hand
// out their bytes in chunks of a size the input chooses.
//
// Time is a counter: a sleep moves it on by its length (a yield by 250 us),
// and nothing else does, so a wait of seconds costs a few loop turns and a
// run always gives the same result. Every system call counts against a
// budget; a run that spends it is taken for a hang and fails.
//
// The definitions are in fake_peer.cpp (the static library xfr_fake_peer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "xfr32.h"

namespace xfrfuzz {

using xfr::platform::FileHandle;
using xfr::platform::FindData;
using xfr::platform::FindHandle;
using xfr::platform::NetError;
using xfr::platform::SocketAddress;
using xfr::platform::SocketHandle;

constexpr uint32_t kPeerAddress = 0x7F000001;
constexpr uint16_t kControlPort = 2121;
constexpr SocketHandle kFirstSocket = 100;
constexpr FileHandle kFirstFile = 500;
constexpr size_t kUploadMax = 1 << 20;
constexpr uint32_t kStartTick = 0x1000;
constexpr char kRealLog[] = "xfr-fuzz-log";
constexpr char kAfterData = '\x1F';  // in a reply: the rest comes once the library closes the data connection

struct FakeSocket {
    enum class Kind { Unused, Fresh, Control, Data, Listener } kind = Kind::Unused;
    bool open = false;
    bool connected = false;
    bool nonBlocking = false;
    bool peerDone = false;   // the peer sends nothing more: close or reset once `in` is read
    bool reset = false;      // the end is a reset, not an orderly close
    bool acceptReady = false;
    std::string in;          // the peer's bytes, not yet received
    size_t at = 0;
    std::string out;         // what the library sent
};

struct FakeFile {
    bool open = false;
    bool forReading = false;
    std::string content;
    size_t position = 0;
};

class FakePeer {
public:
    // ---- the script --------------------------------------------------------
    std::vector<std::string> replies;   // [0] the greeting, then one per command line (kAfterData inside)
    std::vector<std::string> data;      // one per data connection
    std::vector<bool> dataResets;       // per data connection: end with a reset
    std::vector<bool> dataStalls;       // per data connection: never end
    bool closeAtScriptEnd = false;      // after the last reply: close (else silence)
    uint32_t chunkPattern = 0;          // 0: whole receives; n: 1 to n bytes in turn
    std::vector<size_t> dataPieces;     // data receives of these sizes in turn (before chunkPattern)
    bool refuseControlConnect = false;
    bool refuseDataConnect = false;
    bool foreignDataPeer = false;       // the active-mode connection comes from elsewhere
    bool neverConnects = false;         // in active mode the server never connects
    bool failDataSend = false;          // an upload's send is reset
    size_t controlStallAfter = SIZE_MAX;  // the server stops reading commands after so many
    bool dataUnwritable = false;        // the server stops reading an upload
    bool failFileRead = false;
    bool failFileWrite = false;
    std::string uploadSource;           // the local file an upload reads
    std::vector<FindData> localNames;   // what a local directory search yields
    bool localSearchFails = false;
    uint64_t callBudget = 2000000;

    // ---- what the library did ----------------------------------------------
    std::vector<std::string> commands;  // command lines without their CR LF
    std::vector<uint16_t> dataConnectPorts;
    std::vector<std::string> dataGiven;  // what each data connection carried, in order
    std::vector<bool> resetGiven;       // and whether it ended with a reset
    std::string uploaded;               // bytes sent on data connections
    std::vector<std::string> created;   // contents of files created, by creation
    uint32_t now = kStartTick;           // ms of the fake clock
    uint64_t calls = 0;
    size_t nextReply = 0;
    size_t nextData = 0;
    int doubleCloses = 0;

    static FakePeer& instance();

    // A fresh peer (the script cleared) with the table pointing at it.
    static FakePeer& start();

    int openSockets() const;
    int openFiles() const;
    bool searchOpen() const { return searchOpen_; }

private:
    std::vector<FakeSocket> sockets_;
    std::vector<FakeFile> files_;
    bool searchOpen_ = false;
    size_t searchAt_ = 0;
    uint32_t chunks_ = 0;
    size_t pieces_ = 0;
    std::string afterData_;
    uint64_t micros_ = 0;

    void spend();
    FakeSocket* socketOf(SocketHandle handle);
    FakeFile* fileOf(FileHandle handle);
    FakeSocket* controlSocket();
    void releaseReply(FakeSocket& control);
    void fillData(FakeSocket& socket);
    static bool opensData(const std::string& line);
    void takeCommands(FakeSocket& control);

    // ---- the entries of the table --------------------------------------------
    static FakePeer& p();
    // A look at the clock costs 100 microseconds: a state that repeats
    // without sleeping (the library yields only in classic timing) still
    // meets its time stop, as on a real clock.
    static uint32_t tickCount();
    // A yield costs a quarter of a millisecond: a spin still moves time on.
    static void sleepMs(uint32_t milliseconds);
    static int32_t socketCreate(uint16_t family);
    static bool socketPoll(SocketHandle handle, int mode);
    // A wait sleeps on the fake clock until a socket is ready or its time is up.
    static bool socketWait(const xfr::platform::SocketWaitEntry* entries, int count, uint32_t timeoutMs);
    // An upload the server stopped reading stays queued.
    static int32_t socketUnsent(SocketHandle handle);
    static int32_t socketSetSendTimeout(SocketHandle handle, uint32_t);
    static int32_t socketClose(SocketHandle handle);
    static int32_t socketBind(SocketHandle handle, const SocketAddress& local);
    static int32_t socketListen(SocketHandle handle, int);
    static int32_t socketAccept(SocketHandle handle, SocketAddress& peerAddress);
    static int32_t socketConnect(SocketHandle handle, const SocketAddress& to);
    static int32_t socketSend(SocketHandle handle, const void* bytes, int32_t length);
    static int32_t socketRecv(SocketHandle handle, void* buffer, int32_t length);
    static int32_t socketPeekNothing(SocketHandle handle);
    static int32_t socketSetNonBlocking(SocketHandle handle, bool nonBlocking);
    static int32_t socketConnectError(SocketHandle handle);
    static int32_t socketLocalAddress(SocketHandle handle, SocketAddress& out);
    static int32_t resolveHost(const char*, uint16_t family, SocketAddress* addresses, int32_t maxAddresses);
    static int32_t localHostName(char* buffer, int32_t size);
    static FileHandle newFile(bool forReading, std::string content);
    // A log opened on a path with kRealLog in it goes to the real file, to
    // follow a failing input (XFR_FUZZ_LOG, see below).
    static bool real(const char* path);
    static bool real(FileHandle handle);
    static FileHandle fileCreate(const char* path, int attributes);
    static FileHandle fileOpen(const char*, int mode);
    static int32_t fileRead(FileHandle handle, void* buffer, uint32_t count);
    static int32_t fileWrite(FileHandle handle, const void* buffer, uint32_t count);
    static int64_t fileSeek(FileHandle handle, int64_t offset, int origin);
    // Downloads write from the start of a new fake file: nothing to cut.
    static int32_t fileSetEnd(FileHandle handle);
    static int32_t fileClose(FileHandle handle);
    static bool fileDelete(const char*);
    static FindHandle findFirst(const char*, FindData& out);
    static bool findNext(FindHandle search, FindData& out);
    static void findClose(FindHandle search);
    static void install();
};

// Pieces of `text` split at every `separator`.
std::vector<std::string> splitAt(const std::string& text, char separator);

// XFR_FUZZ_LOG=/tmp/xfr-fuzz-log.txt keeps channel 0's log of a run, to
// follow a failing input.
void openDebugLog();

// Every wait of the library set to `wait` ms of the fake clock.
void setWaits(uint32_t wait);

// Channel 0 attached, its waits short, connected to the fake peer and logged
// in with the first three replies of the script; the result of xfrConnect.
int32_t attachAndLogin(uint32_t wait);

}  // namespace xfrfuzz
