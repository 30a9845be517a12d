// Single server commands: CWD, PWD, DELE, SIZE, MDTM, RMD, MKD, TYPE and any
// command line. Each is a send state and a reply state; the reply states share
// one reader and differ only in what they do with the reply.
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/log.h"
#include "ftp/driver.h"
#include "ftp/states.h"
#include "net/control_io.h"
#include "xfr32.h"

namespace xfr {
namespace {

using ReplyWork = void (*)(ChannelRecord&);

// The common reply state: nothing while no reply waits (the time stop bounds
// the wait); an error reply ends the operation; any other reply completes it.
int32_t commandReply(ChannelRecord& record, ReplyWork work = nullptr) {
    if (const int32_t awaited = awaitReply(record); awaited != kReplyRead) {
        return awaited;
    }
    if (work != nullptr) {
        work(record);
    }
    goTo(record, State::Idle);
    return kStepGoesOn;
}

void logServerDir(ChannelRecord& record) {
    logFormat(record, "Server directory is '%s'\r\n", record.serverDir);
}

// The directory of a PWD reply: behind an opening quote up to the closing one,
// or the rest of the line.
void takePwdDirectory(ChannelRecord& record) {
    const char* text = record.replyTail != nullptr ? record.replyTail : "";
    if (*text == '"') {
        ++text;
    }
    uint32_t length = 0;
    // A bare LF ends the line as well as CR LF does.
    while (length < kNameArgumentMax && text[length] != '\0' && text[length] != '"' &&
           text[length] != '\r' && text[length] != '\n') {
        record.serverDir[length] = text[length];
        ++length;
    }
    record.serverDir[length] = '\0';
    logServerDir(record);
}

constexpr uint32_t kTimeFieldsLength = 14;  // yyyymmddhhmmss
constexpr int32_t kTimeBufferMin = 16;

// The size in the SIZE reply. A value beyond the signed 32-bit range cannot
// be returned without looking like an error code, so it is refused.
int32_t sizeFromReply(const ChannelRecord& record) {
    uint64_t value = 0;
    const char* p = record.replyTail != nullptr ? record.replyTail : "";
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > static_cast<uint64_t>(INT32_MAX)) {
            return XFR_CANNOT_COMPLY;
        }
    }
    return static_cast<int32_t>(value);
}

// The MDTM reply's yyyymmddhhmmss as "mm/dd/yyyy hh:mm:ss", into the caller's
// buffer of `size` bytes, cut to what fits. Returns the full text's length.
int32_t timeFromReply(const ChannelRecord& record, char* buffer, int32_t size) {
    // Only the first 14 characters count: a fraction of a second is ignored.
    char fields[kTimeFieldsLength + 1] = {};
    if (record.replyTail != nullptr) {
        std::strncpy(fields, record.replyTail, kTimeFieldsLength);
    }
    auto field = [&fields](int32_t offset, int32_t count) {
        const int32_t value = xfrToInteger(fields, offset, count);
        return value < 0 ? 0 : value;
    };
    char text[32];
    const int32_t length =
        platform::formatText(text, sizeof text, "%02d/%02d/%4d %02d:%02d:%02d", field(4, 2),
                             field(6, 2), field(0, 4), field(8, 2), field(10, 2), field(12, 2));
    copyAtMost(buffer, size - 1, text);
    return length;
}

// Copies the argument, starts the operation and runs it with AUTO_CALL on:
// the operation's result, or nullopt with AUTO_CALL off.
std::optional<int32_t> runCommand(ChannelRecord& record, char* field, const char* argument,
                                  State startState) {
    if (field != nullptr) {
        copyArgument(field, argument, kNameArgumentMax);
    }
    return startOperation(record, startState, Drain::kYes);
}

}  // namespace

int32_t stateSendCwd(ChannelRecord& record) {
    return commandSent(record, sendControl(record, "CWD %s\r\n", record.serverDir), State::CwdReply);
}
int32_t stateCwdReply(ChannelRecord& record) { return commandReply(record, logServerDir); }

int32_t stateSendPwd(ChannelRecord& record) {
    return commandSent(record, sendControl(record, "PWD\r\n"), State::PwdReply);
}
int32_t statePwdReply(ChannelRecord& record) { return commandReply(record, takePwdDirectory); }

int32_t stateSendDele(ChannelRecord& record) {
    return commandSent(record, sendControl(record, "DELE %s\r\n", record.fileName), State::DeleReply);
}
int32_t stateDeleReply(ChannelRecord& record) { return commandReply(record); }

int32_t stateSendSize(ChannelRecord& record) {
    return commandSent(record, sendControl(record, "SIZE %s\r\n", record.fileName), State::SizeReply);
}
int32_t stateSizeReply(ChannelRecord& record) { return commandReply(record); }

int32_t stateSendMdtm(ChannelRecord& record) {
    return commandSent(record, sendControl(record, "MDTM %s\r\n", record.fileName), State::MdtmReply);
}
int32_t stateMdtmReply(ChannelRecord& record) { return commandReply(record); }

int32_t stateSendRmd(ChannelRecord& record) {
    return commandSent(record, sendControl(record, "RMD %s\r\n", record.fileName), State::RmdReply);
}
int32_t stateRmdReply(ChannelRecord& record) { return commandReply(record); }

int32_t stateSendMkd(ChannelRecord& record) {
    return commandSent(record, sendControl(record, "MKD %s\r\n", record.fileName), State::MkdReply);
}
int32_t stateMkdReply(ChannelRecord& record) { return commandReply(record); }

int32_t stateSendType(ChannelRecord& record) {
    const int32_t sent =
        record.binaryMode == 1 ? sendControl(record, "TYPE I\r\n") : sendControl(record, "TYPE A\r\n");
    return commandSent(record, sent, State::TypeReply);
}
int32_t stateTypeReply(ChannelRecord& record) { return commandReply(record); }

int32_t stateSendRawCommand(ChannelRecord& record) {
    logFormat(record, "'%s'\r\n", record.commandText);
    return commandSent(record, sendControl(record, "%s\r\n", record.commandText), State::RawCommandReply);
}
int32_t stateRawCommandReply(ChannelRecord& record) { return commandReply(record); }

}  // namespace xfr

using namespace xfr;

extern "C" int32_t XFR_CALL xfrSetServerDir(int32_t channel, const char* directory) {
    int32_t result = 0;
    ChannelRecord* record = enterOperation(channel, "*** xfrSetServerDir\r\n", &result);
    if (record == nullptr) return result;
    return runCommand(*record, record->serverDir, directory, State::SendCwd).value_or(0);
}

extern "C" int32_t XFR_CALL xfrGetServerDir(int32_t channel, char* buffer, int32_t maxChars) {
    int32_t result = 0;
    ChannelRecord* record = enterOperation(channel, "*** xfrGetServerDir\r\n", &result);
    if (record == nullptr) return result;
    const std::optional<int32_t> run = runCommand(*record, nullptr, nullptr, State::SendPwd);
    if (!run) return 0;
    if (*run < 0) return *run;
    const uint32_t length = static_cast<uint32_t>(std::strlen(record->serverDir));
    // At most maxChars characters and a zero. Without a buffer (or with a
    // negative count) only the length is reported.
    if (buffer != nullptr) copyAtMost(buffer, maxChars, record->serverDir);
    return static_cast<int32_t>(length);
}

extern "C" int32_t XFR_CALL xfrDelFile(int32_t channel, const char* fileName) {
    int32_t result = 0;
    ChannelRecord* record = enterOperation(channel, "*** xfrDelFile\r\n", &result);
    if (record == nullptr) return result;
    return runCommand(*record, record->fileName, fileName, State::SendDele).value_or(0);
}

extern "C" int32_t XFR_CALL xfrGetFileSize(int32_t channel, const char* fileName) {
    int32_t result = 0;
    ChannelRecord* record = enterOperation(channel, "*** xfrFileSize\r\n", &result);
    if (record == nullptr) return result;
    const std::optional<int32_t> run = runCommand(*record, record->fileName, fileName, State::SendSize);
    if (!run) return 0;
    return *run < 0 ? *run : sizeFromReply(*record);
}

extern "C" int32_t XFR_CALL xfrGetFileTime(int32_t channel, const char* fileName, char* buffer,
                                           int32_t bufferSize) {
    int32_t result = 0;
    ChannelRecord* record = lookupChannel(channel, &result);
    if (record == nullptr) return result;
    if (buffer == nullptr || bufferSize < kTimeBufferMin) return XFR_BUFFER_SMALL;
    logText(*record, "*** xfrFileTime\r\n");
    const std::optional<int32_t> run = runCommand(*record, record->fileName, fileName, State::SendMdtm);
    if (!run) return 0;
    return *run < 0 ? *run : timeFromReply(*record, buffer, bufferSize);
}

extern "C" int32_t XFR_CALL xfrMakeServerDir(int32_t channel, const char* directory) {
    int32_t result = 0;
    ChannelRecord* record = enterOperation(channel, "*** xfrMakeServerDir\r\n", &result);
    if (record == nullptr) return result;
    return runCommand(*record, record->fileName, directory, State::SendMkd).value_or(0);
}

extern "C" int32_t XFR_CALL xfrDelServerDir(int32_t channel, const char* directory) {
    int32_t result = 0;
    ChannelRecord* record = enterOperation(channel, "*** xfrRemoveServerDir\r\n", &result);
    if (record == nullptr) return result;
    return runCommand(*record, record->fileName, directory, State::SendRmd).value_or(0);
}

extern "C" int32_t XFR_CALL xfrSetMode(int32_t channel, char mode) {
    int32_t result = 0;
    ChannelRecord* record = enterOperation(channel, "*** xfrSetMode\r\n", &result);
    if (record == nullptr) return result;
    if (mode != 'A' && mode != 'B') return XFR_BAD_MODE;
    record->binaryMode = mode == 'B' ? 1 : 0;
    return runCommand(*record, nullptr, nullptr, State::SendType).value_or(0);
}

extern "C" int32_t XFR_CALL xfrCommand(int32_t channel, const char* commandLine) {
    int32_t result = 0;
    ChannelRecord* record = enterOperation(channel, "*** xfrCommand\r\n", &result);
    if (record == nullptr) return result;
    return runCommand(*record, record->commandText, commandLine, State::SendRawCommand).value_or(0);
}
