// Directory listings: LIST, NLST or MLSD over a data connection, the text
// stored straight into the caller's buffer.
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/deadline.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/operation_entry.h"
#include "ftp/data_connection.h"
#include "ftp/driver.h"
#include "ftp/states.h"
#include "ftp/tls_session.h"
#include "ftp/transfer.h"
#include "net/control_io.h"
#include "net/queue.h"
#include "net/sockets.h"
#include "xfr32.h"

namespace xfr {
namespace {

constexpr uint32_t kListPieceMax = 4094;  // recvText keeps room for a zero behind a piece
constexpr uint32_t kListClosePause = 125;

// A piece goes to the log as a received line, as the step's end writes
// recvText: up to its first zero byte.
void logPiece(const ChannelRecord& record, const char* piece) {
    if (record.logFile == 0) {
        return;
    }
    logLine(record.logFile, "R: ", 3);
    logRaw(record.logFile, piece, static_cast<uint32_t>(std::strlen(piece)));
}

// Types 4 and 5 are MLSD only when the channel asks (XFR_SET_MACHINE_LIST_TYPES):
// otherwise they are what any type above 3 has always been, LIST with an argument.
bool machineType(const ChannelRecord& record, int32_t listType) {
    return record.options.machineListTypes != 0 && (listType == XFR_LIST_MACHINE || listType == XFR_LIST_MACHINE_ARG);
}

// Every type above 1 has an argument but the machine listing without one.
bool takesArgument(const ChannelRecord& record, int32_t listType) {
    return listType > 1 && !(machineType(record, listType) && listType == XFR_LIST_MACHINE);
}

enum class ListVerb { List, Nlst, Mlsd };

// The command of a list type. The full listings (0 and any negative type, 2
// and any type above 3 but the machine types) go by MLSD with
// XFR_SET_MACHINE_LISTING where FEAT listed MLST; the machine types always do.
ListVerb listVerb(const ChannelRecord& record, int32_t listType) {
    if (listType == XFR_LIST_NAMES || listType == XFR_LIST_NAMES_ARG) return ListVerb::Nlst;
    if (machineType(record, listType)) return ListVerb::Mlsd;
    const bool machine = record.options.machineListing != 0 && (record.session.features & XFR_FEATURE_MLST) != 0;
    return machine ? ListVerb::Mlsd : ListVerb::List;
}

const char* verbText(ListVerb verb) {
    switch (verb) {
        case ListVerb::Nlst: return "NLST";
        case ListVerb::Mlsd: return "MLSD";
        case ListVerb::List: break;
    }
    return "LIST";
}

// The argument of list types 2 and up: the buffer's text up to its first NUL,
// CR or LF, read no further than the buffer's size and than limit + 1
// characters, so that a longer one can be recognised.
uint32_t listArgumentLength(const char* buffer, uint32_t size, uint32_t limit) {
    if (buffer == nullptr) {
        return 0;
    }
    const uint32_t bound = size < limit + 1 ? size : limit + 1;
    uint32_t length = 0;
    while (length < bound && buffer[length] != '\0' && buffer[length] != '\r' &&
           buffer[length] != '\n') {
        ++length;
    }
    return length;
}

int32_t sendListCommand(ChannelRecord& record) {
    const int32_t type = static_cast<int32_t>(record.listing.listType);
    const char* verb = verbText(listVerb(record, type));
    if (!takesArgument(record, type)) {
        return sendControl(record, "%s\r\n", verb);
    }
    const uint32_t length = listArgumentLength(record.listing.listBuffer, record.listing.listSpace, kNameArgumentMax);
    const int cut = static_cast<int>(length < kNameArgumentMax ? length : kNameArgumentMax);
    const char* argument = record.listing.listBuffer != nullptr ? record.listing.listBuffer : "";
    return sendControl(record, "%s %.*s\r\n", verb, cut, argument);
}

}  // namespace

// A data connection first; the listing command follows in ListSendCommand.
int32_t stateListChooseData(ChannelRecord& record) {
    beginDataConnection(record, State::ListSendCommand);
    return kStepGoesOn;
}

// The listener (active mode), then LIST, NLST or MLSD. Unlike a transfer, the
// reply is awaited within the response wait.
int32_t stateListSendCommand(ChannelRecord& record) {
    const int32_t listening = ensureListener(record);
    if (listening < 0) {
        return errorExit(record, listening, XFR_LISTEN_ERROR);
    }
    const int32_t sent = sendListCommand(record);
    if (sent < 0) {
        return errorExit(record, sent, XFR_WRITE_ERROR);
    }
    awaitTransferReply(record, State::ListReply, settings.responseWait.get());
    return kStepGoesOn;
}

// The reply to the listing command.
int32_t stateListReply(ChannelRecord& record) {
    if (const int32_t awaited = awaitReply(record); awaited != kReplyRead) {
        return awaited;
    }
    enterDataReceive(record, State::ListReceive);
    return kStepGoesOn;
}

// The text while the socket has it, up to the step's budget. Each receive
// is one piece, stored whole or dropped whole, until the server closes the
// data connection; a failed receive (a reset) is no end of the listing.
int32_t stateListReceive(ChannelRecord& record) {
    uint32_t moved = 0;
    for (;;) {
        char* piece = record.recvText;
        Connection& data = record.data;
        const int32_t received = moved == 0 ? receiveData(data, piece, kListPieceMax)
                                            : receiveMore(data, piece, kListPieceMax);
        if (received == 0) {
            // Nothing yet: the state repeats once the socket has data.
            if (moved == 0) waitOn(record, record.data.socket, kPollReadable);
            break;
        }
        if (received == kPeerClosed) {
            piece[0] = '\0';
            setTimes(record, settings.responseDelay.get(), settings.responseWait.get());
            goTo(record, State::ListEndOfData);
            return kStepGoesOn;
        }
        if (received < 0) {
            piece[0] = '\0';
            closeTransfer(record, kListClosePause);
            return dataReceiveFailed(record, received);
        }
        const uint32_t n = static_cast<uint32_t>(received);
        piece[n] = '\0';
        logPiece(record, piece);
        if (record.listing.listSpace > n) {
            std::memcpy(record.listing.listBuffer, piece, n);
            record.listing.listBuffer += n;
            *record.listing.listBuffer = '\0';
            record.listing.listSpace -= n;
            record.listing.listLength += n;
        } else {
            record.listing.listOverflow = 1;
        }
        moved += n;
        if (moved >= kStepDataBudget) {
            break;
        }
    }
    // Every piece is in the log already; the step's end must not repeat one.
    record.recvText[0] = '\0';
    return kStepGoesOn;
}

// The data is in; close the transfer and make sure the control
// connection can still bring the final reply.
int32_t stateListEndOfData(ChannelRecord& record) {
    closeTransfer(record, 125);
    if (waitWritable(record.control.socket, 0) == 0) {
        return errorExit(record, XFR_SOCKET_CLOSED, 0);
    }
    goTo(record, State::TransferComplete);
    return kStepGoesOn;
}

}  // namespace xfr

using namespace xfr;

extern "C" int32_t XFR_CALL xfrGetList(int32_t channel, int32_t listType, char* buffer,
                                       int32_t bufferSize) {
    return withOperation(channel, "*** xfrGetList\r\n", [&](ChannelRecord& record) -> int32_t {
        // Without a buffer, or with a negative size, there is no room at all.
        const uint32_t space = buffer != nullptr && bufferSize > 0 ? static_cast<uint32_t>(bufferSize) : 0;
        // An argument is held to the length of any other name; a longer one is
        // refused rather than cut, so a different directory is never listed.
        if (takesArgument(record, listType) &&
            listArgumentLength(buffer, space, kNameArgumentMax) > kNameArgumentMax) {
            return XFR_BUFFER_SMALL;
        }
        record.listing.listBuffer = buffer;
        record.listing.listSpace = space;
        record.listing.listLength = 0;
        record.listing.listOverflow = 0;
        record.listing.listType = static_cast<uint32_t>(listType);
        const std::optional<int32_t> run = startOperation(record, State::ListChooseData, Drain::kYes);
        if (!run) {
            return 0;
        }
        if (record.listing.listOverflow != 0) {
            return XFR_LIST_OVERFLOW;
        }
        return *run < 0 ? *run : static_cast<int32_t>(record.listing.listLength);
    });
}
