// File transfers: one server file down into a local file (RETR, with a
// restart through REST), one local file up to the server (STOR or APPE), and
// the end-of-transfer check that listings share.
#include "ftp/transfer.h"

#include <cstring>

#include "core/deadline.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/operation_entry.h"
#include "ftp/data_connection.h"
#include "ftp/driver.h"
#include "ftp/states.h"
#include "ftp/tls_session.h"
#include "net/control_io.h"
#include "net/data_io.h"
#include "net/queue.h"
#include "net/sockets.h"
#include "net/tls.h"
#include "xfr32.h"

namespace xfr {
namespace {

constexpr uint32_t kDownloadClosePause = 125;
constexpr uint32_t kUploadClosePause = 500;
constexpr uint32_t kSecondReplyPause = 250;  // ms before the last chance for 226/250

bool transferDone(int32_t code) { return code == 226 || code == 250; }

// The one setting that makes a download restart and an upload append is
// the next transfer's, whichever kind it is: used once, it is gone.
void useRestartOrAppend(ChannelRecord& record) {
    record.transfer.restartDownload = 0;
    record.transfer.appendUpload = 0;
}

const char* secondNameOr(const ChannelRecord& record) {
    return record.fileName2[0] != '\0' ? record.fileName2 : record.fileName;
}

// Keeps a newly opened local file; one still open from an abandoned
// operation is closed first, so that its handle is not lost. Whether the
// file can seek is asked here once, not at every step of the transfer.
void keepLocalFile(ChannelRecord& record, int32_t handle) {
    closeLocalFile(record);
    record.transfer.fileHandle = handle;
    record.transfer.fileCannotSeek = platform::fileSeek(handle, 0, platform::kSeekCurrent) < 0 ? 1 : 0;
}

// The counters are 32 bits wide and wrap; they are logged as unsigned.
unsigned long logged(uint32_t count) { return static_cast<unsigned long>(count); }

// Whether the data block delay paces the transfer.
bool pacedTransfer() { return settings.dataBlockDelay.get() > 0; }

// One block per step when paced, and when the local file cannot seek: a
// stream (a pipe, a terminal) is emptied or filled by its other end only
// between two steps, so a step must not write or read more than one block.
bool oneBlockPerStep(const ChannelRecord& record) { return pacedTransfer() || record.transfer.fileCannotSeek != 0; }

}  // namespace

int32_t ensureListener(ChannelRecord& record) {
    if (record.dataSetup.passive != 0 || record.dataSetup.listenSocket != 0) return 1;
    return openListener(record);
}

void awaitTransferReply(ChannelRecord& record, State replyState, uint32_t wait) {
    setTimes(record, settings.responseDelay.get(), wait);
    if (record.dataSetup.passive != 0) {
        goTo(record, replyState);
    } else {
        awaitDataAccept(record, replyState);
    }
}

void splitNames(ChannelRecord& record, const char* names) {
    const char* text = names != nullptr ? names : "";
    // A separator of 0 never matches: the search stops at the end of the text.
    const char separator = static_cast<char>(settings.nameSeparator.get());
    const char* at = text;
    while (*at != '\0' && *at != separator) ++at;
    if (*at == '\0') {
        copyArgument(record.fileName, text, kNameArgumentMax);
        record.fileName2[0] = '\0';
        return;
    }
    const uint32_t before = static_cast<uint32_t>(at - text);
    copyArgument(record.fileName, text, before < kNameArgumentMax ? before : kNameArgumentMax);
    copyArgument(record.fileName2, at + 1, kNameArgumentMax);
}

int32_t openLocalFile(ChannelRecord& record, const char* name, char mode) {
    // localDir (at most 255 characters, its separator included) and a name
    // of at most 255 fit the transfer buffer many times over.
    char* path = record.transferBuffer;
    const uint32_t dirLength = copyArgument(path, record.localDir, kLocalDirStoredMax);
    copyArgument(path + dirLength, name, kNameArgumentMax);

    int32_t handle = -1;
    const bool download = mode != kModeRead;
    const bool noFollow = download && record.options.localNoFollow != 0;
    switch (mode) {
        case kModeWrite: {
            // Opened as it is: emptied at the download's first data.
            int create = platform::kCreateKeepContents;
            if (noFollow) create |= platform::kCreateNoFollow;
            if (record.transfer.localCreateNew != 0) create |= platform::kCreateExclusive;
            handle = platform::fileCreate(path, create);
            record.transfer.emptyBeforeWrite = 1;
            break;
        }
        case kModeAppend:
        case kModeRead: {
            int access = mode == kModeRead ? platform::kOpenRead : platform::kOpenWrite;
            if (noFollow) access |= platform::kOpenNoFollow;
            handle = platform::fileOpen(path, access | platform::kShareDenyWrite);
            // The offset is unsigned: files past 2 GiB resume where asked.
            if (handle > 0) platform::fileSeek(handle, record.transfer.fileOffset, platform::kSeekSet);
            break;
        }
        default:
            break;
    }
    record.transfer.fileOffset = 0;
    if (download) record.transfer.localCreateNew = 0;
    if (handle >= 0) {
        logFormat(record, "'%s' opened (file %d)\r\n", path, static_cast<int>(handle));
    } else {
        logFormat(record, "Cannot open '%s'\r\n", path);
    }
    return handle;
}

// ---- download ----------------------------------------------------------------

// A data connection first; REST and RETR follow in GetPrepare.
int32_t stateGetChooseData(ChannelRecord& record) {
    beginDataConnection(record, State::GetPrepare);
    return kStepGoesOn;
}

// The listener (active mode), and REST when restarting.
int32_t stateGetPrepare(ChannelRecord& record) {
    const int32_t listening = ensureListener(record);
    if (listening < 0) {
        return errorExit(record, listening, XFR_LISTEN_ERROR);
    }
    goTo(record, State::GetSendRetr);
    if (record.transfer.restartDownload != 0) {
        // Unsigned, so that an offset past 2 GiB is not sent as a negative number.
        const int32_t sent =
            sendControl(record, "REST %lu\r\n", static_cast<unsigned long>(record.transfer.restartOffset));
        if (sent < 0) {
            return errorExit(record, sent, XFR_WRITE_ERROR);
        }
        record.transfer.restartOffset = 0;
        goTo(record, State::RestReply);
    }
    setTimes(record, settings.responseDelay.get(), settings.transferWait.get());
    return kStepGoesOn;
}

// The REST reply, then RETR in the same step. RETR waits for it, so that
// its own reply cannot be REST's, and a refused restart ends the download
// before a whole file could be appended to the local part.
int32_t stateRestReply(ChannelRecord& record) {
    if (const int32_t awaited = awaitReply(record); awaited != kReplyRead) {
        return awaited;
    }
    return stateGetSendRetr(record);
}

// RETR.
int32_t stateGetSendRetr(ChannelRecord& record) {
    record.data.queue.emptyLoads = 0;
    const int32_t sent = sendControl(record, "RETR %s\r\n", record.fileName);
    if (sent < 0) {
        return errorExit(record, sent, XFR_WRITE_ERROR);
    }
    awaitTransferReply(record, State::RetrReply, settings.transferWait.get());
    return kStepGoesOn;
}

namespace {

// The download's local file, created or opened for the restart; false when
// it cannot be (the transfer has ended in the error exit then, with
// *result its result).
bool openDownloadFile(ChannelRecord& record, int32_t* result) {
    const char mode = record.transfer.restartDownload != 0 ? kModeAppend : kModeWrite;
    useRestartOrAppend(record);
    const int32_t handle = openLocalFile(record, secondNameOr(record), mode);
    if (handle < 0) {
        // The server sends its final reply once the data connection is gone.
        closeTransfer(record, 0);
        *result = errorExit(record, 0, XFR_CANNOT_OPEN);
        return false;
    }
    keepLocalFile(record, handle);
    return true;
}

// "(n bytes" in the RETR reply, as servers announce a binary file's size.
void noteAnnouncedSize(ChannelRecord& record) {
    record.transfer.sizeAnnounced = 0;
    // A restart's reply may name the whole file or the rest. In ASCII mode
    // the line ends on the wire only add bytes: fewer is a cut there too.
    if (record.transfer.restartDownload != 0) return;
    const char* open = std::strrchr(record.recvText, '(');
    if (open == nullptr) return;
    uint64_t size = 0;
    const char* p = open + 1;
    for (; *p >= '0' && *p <= '9' && size <= UINT32_MAX; ++p) size = size * 10 + static_cast<uint64_t>(*p - '0');
    if (p == open + 1 || size > UINT32_MAX || std::strncmp(p, " bytes", 6) != 0) return;
    record.transfer.sizeAnnounced = 1;
    record.transfer.announcedSize = static_cast<uint32_t>(size);
}

}  // namespace

// The RETR reply; only a file the server agreed to send is opened, and it
// stays as it was until data comes. A protected data connection opens it
// only once its handshake is complete, in GetReceive.
int32_t stateRetrReply(ChannelRecord& record) {
    if (const int32_t awaited = awaitReply(record); awaited != kReplyRead) {
        return awaited;
    }
    record.transfer.emptyBeforeWrite = 0;
    noteAnnouncedSize(record);
    if (!dataProtected(record)) {
        int32_t failed = 0;
        if (!openDownloadFile(record, &failed)) return failed;
    }
    enterDataReceive(record, State::GetReceive);
    setTimes(record, settings.responseDelay.get(), settings.responseWait.get());
    return kStepGoesOn;
}

namespace {

// A new download's file loses its old contents just before the first data.
bool emptyOldContents(ChannelRecord& record) {
    if (record.transfer.emptyBeforeWrite == 0) return true;
    record.transfer.emptyBeforeWrite = 0;
    return platform::fileSetEnd(record.transfer.fileHandle) == 0;
}

// Writes what the step has gathered so far and counts it; false when the
// file took less.
bool writeReceived(ChannelRecord& record, const char* data, uint32_t count) {
    if (count == 0) return true;
    if (!emptyOldContents(record)) return false;
    if (platform::fileWrite(record.transfer.fileHandle, data, count) != static_cast<int32_t>(count)) return false;
    record.transfer.rxBytes += count;
    record.transfer.rxTotal += count;
    return true;
}

}  // namespace

// The data connection into the file while the socket has data, up to the
// step's budget (one receive when paced), until the server closes the
// connection. The receives of a step gather in dataBuffer and reach the
// file in one write per buffer filled, and before the step ends whichever
// way: a write failure, a close or a failed receive is met in the same order
// as with one write per receive. A failed receive (a reset) is no end of the
// data: the file may lack its end although the server goes on to report
// success.
int32_t stateGetReceive(ChannelRecord& record) {
    if (record.transfer.fileHandle == 0) {
        int32_t failed = 0;
        if (!openDownloadFile(record, &failed)) return failed;
    }
    const bool paced = oneBlockPerStep(record);
    char* const buffer = paced ? record.transferBuffer : record.dataBuffer;
    const uint32_t capacity = paced ? kPacedReceiveMax : kDataBufferSize;
    Connection& data = record.data;
    uint32_t moved = 0;
    uint32_t held = 0;  // received into buffer, not yet written
    int32_t ended = 0;  // kPeerClosed or the failed receive's result
    bool written = true;
    for (;;) {
        const uint32_t budgetLeft = kStepDataBudget - moved;
        const uint32_t room = capacity - held;
        const uint32_t size = room < budgetLeft ? room : budgetLeft;
        const int32_t received = moved == 0 ? receiveData(data, buffer + held, size)
                                            : receiveMore(data, buffer + held, size);
        if (received == 0) {
            // Nothing yet: the state repeats once the socket has data.
            if (moved == 0) waitOn(record, record.data.socket, kPollReadable);
            break;
        }
        if (received < 0) {
            ended = received;
            break;
        }
        const uint32_t count = static_cast<uint32_t>(received);
        held += count;
        moved += count;
        if (paced || moved >= kStepDataBudget) break;
        if (held == capacity) {
            written = writeReceived(record, buffer, held);
            held = 0;
            if (!written) break;
        }
    }
    if (written) written = writeReceived(record, buffer, held);
    if (!written) {
        closeTransfer(record, kDownloadClosePause);
        return errorExit(record, 0, XFR_FILE_IO);
    }
    if (ended == kPeerClosed) {
        setTimes(record, settings.responseDelay.get(), settings.responseWait.get());
        goTo(record, State::GetEndOfData);
        return kStepGoesOn;
    }
    if (ended < 0) {
        closeTransfer(record, kDownloadClosePause);
        return dataReceiveFailed(record, ended);
    }
    if (moved > 0) {
        setTimes(record, settings.dataBlockDelay.get(), settings.dataWait.get());
    }
    return kStepGoesOn;
}

// The data is in. A file that fails to close may not hold it all: no success.
// When no data came, the file stays open and as it was until the final reply
// says that the server's file is empty indeed.
int32_t stateGetEndOfData(ChannelRecord& record) {
    bool fileClosed = true;
    if (record.transfer.emptyBeforeWrite != 0) {
        closeTransferSockets(record, kDownloadClosePause);
    } else {
        fileClosed = closeTransfer(record, kDownloadClosePause);
    }
    logFormat(record, "%lu bytes received\r\n", logged(record.transfer.rxBytes));
    if (!fileClosed) {
        return errorExit(record, 0, XFR_FILE_IO);
    }
    setTimes(record, settings.responseDelay.get(), settings.responseWait.get());
    goTo(record, State::TransferComplete);
    return kStepGoesOn;
}

namespace {

// The server confirmed the transfer. An empty download's file loses its old
// contents only now.
int32_t transferConfirmed(ChannelRecord& record) {
    // A download that ended, in order, short of the size its server
    // announced was cut on the way: the 226 cannot tell.
    if (record.transfer.sizeAnnounced != 0 && record.transfer.rxBytes < record.transfer.announcedSize) {
        logFormat(record, "Only %lu of the %lu bytes announced\r\n", logged(record.transfer.rxBytes),
                  logged(record.transfer.announcedSize));
        record.transfer.sizeAnnounced = 0;
        return errorExit(record, 0, XFR_NOT_COMPLETED);
    }
    record.transfer.sizeAnnounced = 0;
    if (record.transfer.fileHandle != 0) {
        const bool emptied = emptyOldContents(record);
        if (!closeLocalFile(record) || !emptied) return errorExit(record, 0, XFR_FILE_IO);
    }
    goTo(record, State::Idle);
    return kStepGoesOn;
}

}  // namespace

// The final reply of a transfer or listing must be 226 or 250; one
// other reply before it is forgiven.
int32_t stateTransferComplete(ChannelRecord& record) {
    if (waitWritable(record.control.socket, 0) == 0) {
        return errorExit(record, XFR_SOCKET_CLOSED, 0);
    }
    if (const int32_t awaited = awaitReply(record); awaited != kReplyRead) {
        return awaited;
    }
    // A pipelined upload's preliminary reply comes first: the final one is next.
    const bool preliminary = record.replies.replyCode >= 100 && record.replies.replyCode <= 199;
    if (record.transfer.preliminaryAhead != 0 && preliminary) {
        record.transfer.preliminaryAhead = 0;
        waitOn(record, record.control.socket, kPollReadable);
        return kStepGoesOn;
    }
    record.transfer.preliminaryAhead = 0;
    if (!transferDone(record.replies.replyCode)) {
        logText(record, "[WARNING: 226/250 not seen]\r\n");
        // One more reply may still bring it: after a pause that ends when
        // a reply comes, the state of its own waits for it between steps.
        setTimesEndingEarly(record, 0, kSecondReplyPause, kSecondReplyPause + settings.responseWait.get(),
                            record.control.socket, kPollReadable);
        goTo(record, State::TransferLastChance);
        return kStepGoesOn;
    }
    return transferConfirmed(record);
}

// The last chance for 226 or 250.
int32_t stateTransferLastChance(ChannelRecord& record) {
    if (const int32_t awaited = awaitReply(record); awaited != kReplyRead) {
        return awaited;
    }
    if (!transferDone(record.replies.replyCode)) {
        logText(record, "[ERROR: 226/250 not seen]\r\n");
        return errorExit(record, 0, XFR_NOT_COMPLETED);
    }
    return transferConfirmed(record);
}

// ---- upload ------------------------------------------------------------------

// A data connection first; STOR or APPE follows in PutSendStore.
int32_t statePutChooseData(ChannelRecord& record) {
    beginDataConnection(record, State::PutSendStore);
    return kStepGoesOn;
}

namespace {

// Whether an upload gathers blocks of its file into sends as large as the
// socket takes, a non-blocking socket sending until it would block: not when
// paced, nor from a stream (one block per step), nor in classic timing.
bool gatheredSends(const ChannelRecord& record) { return !oneBlockPerStep(record) && !classicTiming(); }

// The upload's data begins: a gathered upload sends on a non-blocking socket.
void beginUploadData(ChannelRecord& record) {
    record.transfer.sendOffset = 0;
    record.transfer.sendLength = 0;
    record.transfer.sendsNow = gatheredSends(record) && platform::socketSetNonBlocking(record.data.socket, true) == 0 ? 1 : 0;
    enterDataTransfer(record, State::PutSend);
}

}  // namespace

// The listener (active mode), then STOR, or APPE when appending.
int32_t statePutSendStore(ChannelRecord& record) {
    const int32_t listening = ensureListener(record);
    if (listening < 0) {
        return errorExit(record, listening, XFR_LISTEN_ERROR);
    }
    const bool append = record.transfer.appendUpload != 0;
    useRestartOrAppend(record);
    const int32_t sent = append ? sendControl(record, "APPE %s\r\n", secondNameOr(record))
                                : sendControl(record, "STOR %s\r\n", secondNameOr(record));
    if (sent < 0) {
        return errorExit(record, sent, XFR_WRITE_ERROR);
    }
    awaitTransferReply(record, State::StorReply, settings.transferWait.get());
    // Pipelined (passive, plain data), the data follows the command at once:
    // its preliminary reply is read with the final one, after the data.
    if (pipelined(record)) {
        record.transfer.preliminaryAhead = 1;
        beginUploadData(record);
    }
    return kStepGoesOn;
}

namespace {

uint32_t uploadBlockSize() {
    const uint32_t blockSize = settings.blockSize.get();
    if (blockSize > kTransferBufferSize) return kTransferBufferSize;
    return blockSize == 0 ? 1 : blockSize;
}

// The end of the file. In classic timing the end delay follows, over once
// the data has left the socket; otherwise the close follows the data at
// once, its FIN right behind them.
int32_t uploadFileEnded(ChannelRecord& record) {
    logText(record, "[EOF]\r\n");
    record.step.awaitWritable = 1;
    const uint32_t endDelay = classicTiming() ? settings.uploadEofDelay.get() : 0;
    setTimesEndingEarly(record, 0, endDelay, settings.responseWait.get(), record.data.socket, kReadyDrained);
    goTo(record, State::PutEndOfData);
    return kStepGoesOn;
}

// A failed read of the local file: the data connection is reset, so that
// the server does not keep a short file for a whole one.
int32_t uploadReadFailed(ChannelRecord& record) {
    abortTransfer(record, kUploadClosePause);
    return errorExit(record, 0, XFR_FILE_IO);
}

void countSent(ChannelRecord& record, int32_t sent) {
    record.transfer.txBytes += static_cast<uint32_t>(sent);
    record.transfer.txTotal += static_cast<uint32_t>(sent);
}

// Whole blocks of the file into dataBuffer, in one read: the count read, 0
// at the end of the file, or -1.
int32_t gatherBlocks(ChannelRecord& record, uint32_t blockSize) {
    const uint32_t room = kDataBufferSize - kDataBufferSize % blockSize;
    const int32_t read = platform::fileRead(record.transfer.fileHandle, record.dataBuffer, room);
    if (read <= 0) return read;
    record.transfer.sendOffset = 0;
    record.transfer.sendLength = static_cast<uint32_t>(read) < room ? static_cast<uint32_t>(read) : room;
    return read;
}

// The gathered upload: the bytes read and not yet sent go first, then more
// of the file, sent until the socket would block or the step's budget is
// used; then the state repeats once the socket is writable.
int32_t sendGathered(ChannelRecord& record) {
    constexpr int kInterruptedRetries = 100;  // an interrupted send moved nothing: again
    const uint32_t blockSize = uploadBlockSize();
    uint32_t moved = 0;
    int interrupted = 0;
    while (moved < kStepDataBudget) {
        if (record.transfer.sendLength == 0) {
            const int32_t read = gatherBlocks(record, blockSize);
            if (read < 0) return uploadReadFailed(record);
            if (read == 0) return uploadFileEnded(record);
        }
        const int32_t sent = sendSome(record.data, record.dataBuffer + record.transfer.sendOffset,
                                      static_cast<int32_t>(record.transfer.sendLength));
        traceFormat("send(%d):%d\r\n", static_cast<int>(record.data.socket), static_cast<int>(sent));
        if (sent == platform::NetError::kInterrupted && ++interrupted < kInterruptedRetries) continue;
        if (sent == platform::NetError::kWouldBlock) {
            waitOn(record, record.data.socket, kPollWritable);
            break;
        }
        if (sent <= 0) {
            return errorExit(record, sent < 0 ? sent : XFR_SOCKET_CLOSED, XFR_WRITE_ERROR);
        }
        countSent(record, sent);
        record.transfer.sendOffset += static_cast<uint32_t>(sent);
        record.transfer.sendLength -= static_cast<uint32_t>(sent);
        moved += static_cast<uint32_t>(sent);
    }
    // The data wait runs from the last progress.
    if (moved > 0) setTimes(record, 0, settings.dataWait.get());
    return kStepGoesOn;
}

// One block per read and send, the socket polled before each (paced, a
// stream, classic timing).
int32_t sendBlocks(ChannelRecord& record) {
    // A full socket: the state repeats until it takes data again (the time
    // stop of the last block bounds the wait), so the step never blocks.
    if (pollSocket(record.data.socket, kPollWritable) == 0) {
        waitOn(record, record.data.socket, kPollWritable);
        return kStepGoesOn;
    }
    const uint32_t blockSize = uploadBlockSize();
    const bool paced = oneBlockPerStep(record);
    uint32_t moved = 0;
    for (;;) {
        const int32_t read = platform::fileRead(record.transfer.fileHandle, record.transferBuffer, blockSize);
        if (read < 0) return uploadReadFailed(record);
        if (read == 0) return uploadFileEnded(record);
        // Never more than was read: a short read sends a short block.
        const int32_t count =
            read < static_cast<int32_t>(blockSize) ? read : static_cast<int32_t>(blockSize);
        // The step's first block waits for the socket as any send does; the
        // later ones follow only while the socket takes them at once.
        const int32_t sent = sendAll(record.data, record.transferBuffer, count,
                                     moved == 0 ? SendStart::kLookFirst : SendStart::kWritableNow);
        if (sent < 0) {
            return errorExit(record, sent, XFR_WRITE_ERROR);
        }
        countSent(record, sent);
        moved += static_cast<uint32_t>(sent);
        if (paced || moved + blockSize > kStepDataBudget ||
            pollSocket(record.data.socket, kPollWritable) == 0) {
            break;
        }
    }
    record.step.awaitWritable = 1;
    setTimes(record, settings.dataBlockDelay.get(), settings.dataWait.get());
    return kStepGoesOn;
}

}  // namespace

// The STOR/APPE reply. A gathered upload sends on a non-blocking socket.
int32_t stateStorReply(ChannelRecord& record) {
    if (const int32_t awaited = awaitReply(record); awaited != kReplyRead) {
        return awaited;
    }
    beginUploadData(record);
    return kStepGoesOn;
}

// Blocks of the file while the data socket takes them, up to the step's
// budget. The end of the file ends the upload; a failed read ends it as an
// error, with the data connection reset.
int32_t statePutSend(ChannelRecord& record) {
    return record.transfer.sendsNow != 0 ? sendGathered(record) : sendBlocks(record);
}

namespace {

// Closing the data connection tells the server that the file has ended.
// The end delay has waited for the data to leave the socket, but in classic
// timing, whose close waits itself.
int32_t finishUpload(ChannelRecord& record) {
    closeTransfer(record, classicTiming() ? kUploadClosePause : 0);
    setTimes(record, settings.responseDelay.get(), settings.responseWait.get());
    goTo(record, State::TransferComplete);
    return kStepGoesOn;
}

}  // namespace

// The file is sent. A protected data connection first ends its TLS link. A
// connection the server has reset meanwhile did not take the file, whatever
// it answers later.
int32_t statePutEndOfData(ChannelRecord& record) {
    logFormat(record, "%lu bytes transmitted\r\n", logged(record.transfer.txBytes));
    if (const int32_t reset = platform::socketConnectError(record.data.socket); reset < 0) {
        closeTransfer(record, 0);
        return errorExit(record, reset, XFR_WRITE_ERROR);
    }
    if (dataProtected(record) && record.data.socket != 0) {
        clearTimes(record);  // the close of the link bounds its own wait
        goTo(record, State::PutCloseTls);
        return kStepGoesOn;
    }
    return finishUpload(record);
}

// close_notify, then the peer's own or its close, a pass per step.
int32_t statePutCloseTls(ChannelRecord& record) {
    if (closeDataTls(record) == 0) {
        waitOn(record, record.data.socket, kPollReadable);
        return kStepGoesOn;
    }
    return finishUpload(record);
}

}  // namespace xfr

using namespace xfr;

extern "C" int32_t XFR_CALL xfrGetFile(int32_t channel, const char* names) {
    return withOperation(channel, "*** xfrGetFile\r\n", [&](ChannelRecord& record) -> int32_t {
        splitNames(record, names);
        record.transfer.rxBytes = 0;
        return startOperation(record, State::GetChooseData, Drain::kYes).value_or(0);
    });
}

extern "C" int32_t XFR_CALL xfrPutFile(int32_t channel, const char* names) {
    return withOperation(channel, "*** xfrPutFile\r\n", [&](ChannelRecord& record) -> int32_t {
        splitNames(record, names);
        record.transfer.restartOffset = 0;
        const int32_t handle = openLocalFile(record, record.fileName, kModeRead);
        if (handle < 0) {
            return XFR_CANNOT_OPEN;
        }
        keepLocalFile(record, handle);
        record.transfer.txBytes = 0;
        return startOperation(record, State::PutChooseData, Drain::kYes).value_or(0);
    });
}
