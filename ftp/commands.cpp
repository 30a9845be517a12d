// Single server commands: CWD, PWD, DELE, SIZE, MDTM, RMD, MKD, TYPE and any
// command line. Each is a send state and a reply state, one row of the table
// below; two functions run every row's states: one sends the row's command,
// the other reads its reply and does with it what the row says.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>

#include "core/log.h"
#include "ftp/driver.h"
#include "core/operation_entry.h"
#include "ftp/states.h"
#include "net/control_io.h"
#include "xfr32.h"

namespace xfr {
namespace {

using ReplyWork = void (*)(ChannelRecord&);

void logServerDir(ChannelRecord& record) {
    logFormat(record, "Server directory is '%s'\r\n", record.serverDir);
}

// The directory of a PWD reply: behind an opening quote up to the closing one,
// or the rest of the line.
void takePwdDirectory(ChannelRecord& record) {
    const char* text = record.replies.replyTail != nullptr ? record.replies.replyTail : "";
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
    const char* p = record.replies.replyTail != nullptr ? record.replies.replyTail : "";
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
    if (record.replies.replyTail != nullptr) {
        std::strncpy(fields, record.replies.replyTail, kTimeFieldsLength);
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

// What a command sends after its verb.
enum class Argument {
    None,          // the verb alone
    ServerDir,     // the server directory (record.serverDir)
    FileName,      // a file or directory name (record.fileName)
    TransferType,  // I or A, from the binary mode
    CommandLine,   // the caller's whole line, in place of a verb (record.commandText)
};

struct CommandRow {
    State send;          // sends the command
    State reply;         // reads its reply
    const char* verb;    // null where the argument is the whole line
    Argument argument;
    ReplyWork work;      // what a reply that is no error feeds, or null
    // The exported function's entry line. Some differ from the function's
    // name ("*** xfrFileSize" for xfrGetFileSize): the log format fixes them,
    // callers' log readers match on them.
    const char* logTag;
};

constexpr CommandRow kCommands[] = {
    // send state, reply state, verb, argument, reply work, log tag
    {State::SendCwd,        State::CwdReply,        "CWD",   Argument::ServerDir,    logServerDir,     "*** xfrSetServerDir\r\n"},
    {State::SendPwd,        State::PwdReply,        "PWD",   Argument::None,         takePwdDirectory, "*** xfrGetServerDir\r\n"},
    {State::SendDele,       State::DeleReply,       "DELE",  Argument::FileName,     nullptr,          "*** xfrDelFile\r\n"},
    {State::SendSize,       State::SizeReply,       "SIZE",  Argument::FileName,     nullptr,          "*** xfrFileSize\r\n"},
    {State::SendMdtm,       State::MdtmReply,       "MDTM",  Argument::FileName,     nullptr,          "*** xfrFileTime\r\n"},
    {State::SendRmd,        State::RmdReply,        "RMD",   Argument::FileName,     nullptr,          "*** xfrRemoveServerDir\r\n"},
    {State::SendMkd,        State::MkdReply,        "MKD",   Argument::FileName,     nullptr,          "*** xfrMakeServerDir\r\n"},
    {State::SendType,       State::TypeReply,       "TYPE",  Argument::TransferType, nullptr,          "*** xfrSetMode\r\n"},
    {State::SendRawCommand, State::RawCommandReply, nullptr, Argument::CommandLine,  nullptr,          "*** xfrCommand\r\n"},
};

// The row in which a state stands, as its send or its reply state; null for
// any other state.
constexpr const CommandRow* commandOf(int32_t number) {
    for (const CommandRow& command : kCommands) {
        if (stateNumber(command.send) == number || stateNumber(command.reply) == number) return &command;
    }
    return nullptr;
}

// Every state of the Command group stands in exactly one row, and no other
// state in any: each state that runs the two functions below has its row.
constexpr bool eachCommandStateHasOneRow() {
    size_t commandStates = 0;
    for (const State state : kStates) {
        const bool command = stateGroup(state) == StateGroup::Command;
        commandStates += command ? 1 : 0;
        int32_t rows = 0;
        for (const CommandRow& row : kCommands) {
            rows += (row.send == state ? 1 : 0) + (row.reply == state ? 1 : 0);
        }
        if (rows != (command ? 1 : 0)) return false;
    }
    return commandStates == 2 * std::size(kCommands);
}
static_assert(eachCommandStateHasOneRow(), "each single command's two states have one row in kCommands");

// The record field a command's argument is kept in between the exported
// function and the send; null for the arguments kept elsewhere or none.
char* argumentField(ChannelRecord& record, Argument argument) {
    switch (argument) {
        case Argument::ServerDir: return record.serverDir;
        case Argument::FileName: return record.fileName;
        case Argument::CommandLine: return record.commandText;
        case Argument::None:
        case Argument::TransferType: return nullptr;
    }
    return nullptr;
}

// The send state of every row: the verb, and its argument behind a blank.
int32_t sendSingleCommand(ChannelRecord& record) {
    const CommandRow* command = commandOf(record.step.thisState);
    if (command == nullptr) return errorExit(record, 0, XFR_CANNOT_COMPLY);
    int32_t sent = 0;
    switch (command->argument) {
        case Argument::None: sent = sendControl(record, "%s\r\n", command->verb); break;
        case Argument::TransferType:
            sent = sendControl(record, "%s %s\r\n", command->verb, record.options.binaryMode == 1 ? "I" : "A");
            break;
        case Argument::CommandLine:
            // The caller's own line goes out as it is, and is shown in the log first.
            logFormat(record, "'%s'\r\n", record.commandText);
            sent = sendControl(record, "%s\r\n", record.commandText);
            break;
        case Argument::ServerDir:
        case Argument::FileName:
            sent = sendControl(record, "%s %s\r\n", command->verb, argumentField(record, command->argument));
            break;
    }
    return commandSent(record, sent, command->reply);
}

// The reply state of every row: nothing while no reply waits (the time stop
// bounds the wait); an error reply ends the operation; any other reply feeds
// the row's work and completes it.
int32_t readSingleCommandReply(ChannelRecord& record) {
    const CommandRow* command = commandOf(record.step.thisState);
    if (command == nullptr) return errorExit(record, 0, XFR_CANNOT_COMPLY);
    if (const int32_t awaited = awaitReply(record); awaited != kReplyRead) {
        return awaited;
    }
    if (command->work != nullptr) {
        command->work(record);
    }
    goTo(record, State::Idle);
    return kStepGoesOn;
}

// Keeps the argument in the row's field, starts the operation at the row's
// send state and runs it with AUTO_CALL on: the operation's result, or
// nullopt with AUTO_CALL off.
std::optional<int32_t> runCommand(ChannelRecord& record, State send, const char* argument) {
    const CommandRow* command = commandOf(stateNumber(send));
    if (command == nullptr) return XFR_CANNOT_COMPLY;
    if (char* field = argumentField(record, command->argument)) {
        copyArgument(field, argument, kNameArgumentMax);
    }
    return startOperation(record, send, Drain::kYes);
}

// The entry line of the command that starts at send (every send state has
// its row: see the check of the table).
const char* logTagOf(State send) {
    const CommandRow* command = commandOf(stateNumber(send));
    return command != nullptr ? command->logTag : "*** xfr?\r\n";
}

// The exported function of a command whose result is the operation's: its
// entry line, then the command with the caller's argument.
int32_t runExportedCommand(int32_t channel, State send, const char* argument) {
    return withOperation(channel, logTagOf(send), [&](ChannelRecord& record) -> int32_t {
        return runCommand(record, send, argument).value_or(0);
    });
}

}  // namespace

// Each command's two states run the row's send and reply functions above.
int32_t stateSendCwd(ChannelRecord& record) { return sendSingleCommand(record); }
int32_t stateCwdReply(ChannelRecord& record) { return readSingleCommandReply(record); }
int32_t stateSendPwd(ChannelRecord& record) { return sendSingleCommand(record); }
int32_t statePwdReply(ChannelRecord& record) { return readSingleCommandReply(record); }
int32_t stateSendDele(ChannelRecord& record) { return sendSingleCommand(record); }
int32_t stateDeleReply(ChannelRecord& record) { return readSingleCommandReply(record); }
int32_t stateSendSize(ChannelRecord& record) { return sendSingleCommand(record); }
int32_t stateSizeReply(ChannelRecord& record) { return readSingleCommandReply(record); }
int32_t stateSendMdtm(ChannelRecord& record) { return sendSingleCommand(record); }
int32_t stateMdtmReply(ChannelRecord& record) { return readSingleCommandReply(record); }
int32_t stateSendRmd(ChannelRecord& record) { return sendSingleCommand(record); }
int32_t stateRmdReply(ChannelRecord& record) { return readSingleCommandReply(record); }
int32_t stateSendMkd(ChannelRecord& record) { return sendSingleCommand(record); }
int32_t stateMkdReply(ChannelRecord& record) { return readSingleCommandReply(record); }
int32_t stateSendType(ChannelRecord& record) { return sendSingleCommand(record); }
int32_t stateTypeReply(ChannelRecord& record) { return readSingleCommandReply(record); }
int32_t stateSendRawCommand(ChannelRecord& record) { return sendSingleCommand(record); }
int32_t stateRawCommandReply(ChannelRecord& record) { return readSingleCommandReply(record); }

}  // namespace xfr

using namespace xfr;

extern "C" int32_t XFR_CALL xfrSetServerDir(int32_t channel, const char* directory) {
    return runExportedCommand(channel, State::SendCwd, directory);
}

extern "C" int32_t XFR_CALL xfrGetServerDir(int32_t channel, char* buffer, int32_t maxChars) {
    return withOperation(channel, logTagOf(State::SendPwd), [&](ChannelRecord& record) -> int32_t {
        const std::optional<int32_t> run = runCommand(record, State::SendPwd, nullptr);
        if (!run) return 0;
        if (*run < 0) return *run;
        const uint32_t length = static_cast<uint32_t>(std::strlen(record.serverDir));
        // At most maxChars characters and a zero. Without a buffer (or with a
        // negative count) only the length is reported.
        if (buffer != nullptr) copyAtMost(buffer, maxChars, record.serverDir);
        return static_cast<int32_t>(length);
    });
}

extern "C" int32_t XFR_CALL xfrDelFile(int32_t channel, const char* fileName) {
    return runExportedCommand(channel, State::SendDele, fileName);
}

extern "C" int32_t XFR_CALL xfrGetFileSize(int32_t channel, const char* fileName) {
    return withOperation(channel, logTagOf(State::SendSize), [&](ChannelRecord& record) -> int32_t {
        const std::optional<int32_t> run = runCommand(record, State::SendSize, fileName);
        if (!run) return 0;
        return *run < 0 ? *run : sizeFromReply(record);
    });
}

extern "C" int32_t XFR_CALL xfrGetFileTime(int32_t channel, const char* fileName, char* buffer,
                                           int32_t bufferSize) {
    return withChannel(channel, [&](ChannelRecord& record) -> int32_t {
        // A buffer too small is refused before the entry line.
        if (buffer == nullptr || bufferSize < kTimeBufferMin) return XFR_BUFFER_SMALL;
        logText(record, logTagOf(State::SendMdtm));
        const std::optional<int32_t> run = runCommand(record, State::SendMdtm, fileName);
        if (!run) return 0;
        return *run < 0 ? *run : timeFromReply(record, buffer, bufferSize);
    });
}

extern "C" int32_t XFR_CALL xfrMakeServerDir(int32_t channel, const char* directory) {
    return runExportedCommand(channel, State::SendMkd, directory);
}

extern "C" int32_t XFR_CALL xfrDelServerDir(int32_t channel, const char* directory) {
    return runExportedCommand(channel, State::SendRmd, directory);
}

extern "C" int32_t XFR_CALL xfrSetMode(int32_t channel, char mode) {
    return withOperation(channel, logTagOf(State::SendType), [&](ChannelRecord& record) -> int32_t {
        if (mode != 'A' && mode != 'B') return XFR_BAD_MODE;
        record.options.binaryMode = mode == 'B' ? 1 : 0;
        return runCommand(record, State::SendType, nullptr).value_or(0);
    });
}

extern "C" int32_t XFR_CALL xfrCommand(int32_t channel, const char* commandLine) {
    return runExportedCommand(channel, State::SendRawCommand, commandLine);
}
