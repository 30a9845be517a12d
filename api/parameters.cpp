// xfrSetInteger, xfrGetInteger, xfrSetString, xfrGetString: the public
// parameter functions, above the layers whose fields and counters they read.
#include <cstring>

#include "core/channel.h"
#include "core/deadline.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/operation_entry.h"
#include "ftp/driver.h"
#include "net/queue.h"
#include "net/sockets.h"
#include "net/tls.h"
#include "xfr32.h"

namespace xfr {
namespace {

// A reply copied with its CR LF, the count reported without it.
int32_t copyReply(char* buffer, int32_t maxChars, const char* text) {
    // The count can double as an index here because the copied text starts at buffer[0]. "200
    // OK\r\n" gives 8, buffer[6] is the CR, and 6 is reported. A text cut by maxChars before its
    // line end has no CR in that place, so its count is returned unchanged. The test count > 2
    // also keeps the index from going below zero for an empty copy.
    const int32_t count = copyAtMost(buffer, maxChars, text);
    return count > 2 && buffer[count - 2] == '\r' ? count - 2 : count;
}

// Shared by the codes for the lowest and the highest data port. A refused value returns
// XFR_PORT_RANGE and leaves the field as it was; an accepted one is returned to the caller.
int32_t setPortBound(uint16_t& field, int32_t value) {
    if (value < 1024 || value > 65535) {
        return XFR_PORT_RANGE;
    }
    // The range test has to come before this cast: 65535 is the largest value that fits, and 65536
    // would be stored as 0.
    field = static_cast<uint16_t>(value);
    return value;
}

// The pause after each close is the caller's: it lasts its whole length in
// either timing.
void closeWithCallersPause(ChannelRecord& record, uint32_t pause, SocketKind kind) {
    if (closeChannelSocket(record, 0, kind) == 1) platform::sleepMs(pause / 2);
}

// Returns how many sockets were found open: 0, 1 or 2. The caller's pause is taken from the low 16
// bits of the value alone, so 0x10064 gives 100. The listening socket goes first, then the data
// connection.
int32_t closeDataSockets(ChannelRecord& record, int32_t value) {
    const uint32_t pause = static_cast<uint32_t>(value) & 0xFFFF;
    int32_t open = 0;
    if (record.dataSetup.listenSocket != 0) {
        ++open;
        closeWithCallersPause(record, pause, SocketKind::Listen);
    }
    if (record.data.socket != 0) {
        ++open;
        // The caller closes a protected connection at once, as it asks, but
        // with the TLS link ended as the library's own close would end it:
        // close_notify, and the peer's answer awaited (at most a second).
        constexpr uint32_t kTlsClosePoll = 20;
        while (closeDataTls(record) == 0) waitReadable(record.data.socket, kTlsClosePoll);
        // The TLS link must have ended by now, because its closing messages travel over the socket
        // that this call closes.
        closeWithCallersPause(record, pause, SocketKind::Data);
    }
    return open;
}

// Each code stores its value either in this channel's record or in settings, which is reached
// without naming a channel. A case that ends in break returns the caller's value unchanged; a case
// that masks, limits or refuses the value returns its own result. An unknown code gives -1 and
// changes nothing.
int32_t setInteger(ChannelRecord& record, int32_t code, int32_t value) {
    // The unsigned copy makes the masks and the multiplications below well defined for negative
    // input too: -1 becomes 4294967295.
    const uint32_t u = static_cast<uint32_t>(value);
    switch (code) {
        case XFR_SET_CONNECT_WAIT: settings.connectWait.set(u); break;
        case XFR_SET_RESPONSE_DELAY: settings.responseDelay.set(u); break;
        case XFR_SET_MAX_RESPONSE_WAIT: settings.responseWait.set(u); break;
        case XFR_SET_DATA_BLOCK_DELAY: settings.dataBlockDelay.set(u); break;
        case XFR_SET_MAX_DATA_WAIT: settings.dataWait.set(u); break;
        // Only the lowest bit counts, so 3 switches the option on and 2 switches it off. Both step
        // times are cleared in either case, so nothing timed under the former mode carries over.
        case XFR_SET_AUTO_CALL:
            record.options.autoCall = u & 1;
            record.step.notBefore = 0;
            record.step.timeStop = 0;
            logFormat(record, "AUTO_CALL = %d\r\n", value & 1);
            return value & 1;
        case XFR_SET_SLEEP_TIME: settings.sleepTime.set(u); break;
        case XFR_SET_SERVER_PORT: record.session.serverPort = static_cast<uint16_t>(u); break;
        case XFR_SET_UPLOAD_EOF_DELAY: settings.uploadEofDelay.set(u); break;
        case XFR_SET_BLOCK_SIZE:
            if (value < 128) return 128;
            if (value > 16384) return 16384;
            settings.blockSize.set(u);
            break;
        // Here and in the other on/off options written this way, any nonzero value is stored as 1,
        // while the caller gets back what was passed: 5 stores 1 and returns 5.
        case XFR_SET_PASSIVE: record.dataSetup.passive = u != 0 ? 1 : 0; break;
        case XFR_SET_MAX_TRANSFER_WAIT: settings.transferWait.set(u); break;
        // The index is kept within 0 to 7 by its low three bits: 9 stores 1 and returns 1.
        case XFR_SET_HOST_ADDRESS_INDEX:
            settings.hostAddressIndex.set(u & 7);
            return value & 7;
        case XFR_SET_RESTART_APPEND:
            // One switch covers both directions: downloads restart and uploads append, or neither
            // does.
            record.transfer.restartDownload = record.transfer.appendUpload = u != 0 ? 1 : 0;
            break;
        case XFR_SET_LOCAL_NO_FOLLOW: record.options.localNoFollow = u != 0 ? 1 : 0; break;
        case XFR_SET_PIPELINE: record.options.pipeline = u != 0 ? 1 : 0; break;
        case XFR_SET_ADDRESS_FAMILY:
            // The value is compared at full width before it is narrowed to a byte; otherwise 256
            // would slip through as 0.
            if (value != XFR_FAMILY_ANY && value != XFR_FAMILY_IPV4 && value != XFR_FAMILY_IPV6) return XFR_CANNOT_COMPLY;
            record.options.addressFamily = static_cast<uint8_t>(value);
            break;
        case XFR_SET_EXTENDED_DATA:
            // This is a range test, so it relies on the numeric order of the constants: a further
            // mode is accepted only if its number lies between XFR_EXTENDED_OFF and
            // XFR_EXTENDED_ONLY.
            if (value < XFR_EXTENDED_OFF || value > XFR_EXTENDED_ONLY) return XFR_CANNOT_COMPLY;
            record.options.extendedData = static_cast<uint8_t>(value);
            break;
        case XFR_SET_READ_FEATURES: record.options.readFeatures = u != 0 ? 1 : 0; break;
        case XFR_SET_MACHINE_LISTING: record.options.machineListing = u != 0 ? 1 : 0; break;
        case XFR_SET_UTF8: record.options.utf8Names = u != 0 ? 1 : 0; break;
        case XFR_SET_MACHINE_LIST_TYPES: record.options.machineListTypes = u != 0 ? 1 : 0; break;
        case XFR_SET_LOCAL_CREATE_NEW: record.transfer.localCreateNew = u != 0 ? 1 : 0; break;
        case XFR_SET_NEXT_DATA_PORT: {
            // Only 15 bits of the port are kept: 5000 stays 5000, but 40000 becomes 7232. The
            // field dataPort then holds one less than the port asked for, 4999 for 5000, and
            // dataPortHigh holds the port itself. The caller still gets the unmasked value back.
            const uint16_t port = static_cast<uint16_t>(u & 0x7FFF);
            record.dataSetup.dataPort = static_cast<uint16_t>(port - 1);
            record.dataSetup.dataPortHigh = port;
            break;
        }
        case XFR_SET_NAME_SEPARATOR: settings.nameSeparator.set(static_cast<uint8_t>(u)); break;
        // The offset is taken as unsigned, so a caller can pass positions up to 4294967295 through
        // the signed parameter; -1 stands for that largest one. The next case works the same way.
        case XFR_SET_RESTART_OFFSET: record.transfer.restartOffset = u; break;
        case XFR_SET_LOCAL_FILE_OFFSET: record.transfer.fileOffset = u; break;
        case XFR_SET_MAX_LINE_WAIT: settings.lineWait.set(u); break;
        // The code speaks of blocking and the field of not blocking, so the sense is turned round:
        // 0 stores 1, and any other value stores 0.
        case XFR_SET_BLOCKING_CONNECT: record.session.nonBlockingConnect = value == 0 ? 1 : 0; break;
        case XFR_SET_CLOSE_LOG_ON_CLOSE: settings.closeLogOnClose.set(u); break;
        // The value plays no part in closing the log; it is only handed back.
        case XFR_SET_CLOSE_LOG: closeLog(record); break;
        case XFR_SET_MIN_DATA_PORT: return setPortBound(record.dataSetup.dataPortLow, value);
        case XFR_SET_MAX_DATA_PORT: return setPortBound(record.dataSetup.dataPortHigh, value);
        case XFR_SET_MASK_PASSWORD: record.options.hidePassword = static_cast<uint8_t>(u); break;
        case XFR_SET_WAIT_BEFORE_SEND: settings.waitBeforeSend.set(u); break;
        case XFR_SET_SKIP_WRITE_TEST:
        case XFR_SET_NO_WRITE_TEST: settings.skipWriteTest.set(u & 0xFF); break;
        case XFR_SET_IGNORE_OTP:
        case XFR_SET_NO_OTP: record.options.otpDisabled = static_cast<uint8_t>(u); break;
        case XFR_SET_ERROR_REPLY_LEVEL: settings.errorReplyLevel.set(value); break;
        // The three codes in seconds write the same settings as their millisecond forms, so the
        // later of two calls counts. 30 is stored as 30000, and the caller gets 30 back.
        case XFR_SET_CONNECT_WAIT_SECS: settings.connectWait.set(u * 1000); break;
        case XFR_SET_MAX_RESPONSE_WAIT_SECS: settings.responseWait.set(u * 1000); break;
        case XFR_SET_MAX_DATA_WAIT_SECS: settings.dataWait.set(u * 1000); break;
        case XFR_SET_CLOSE_DATA_SOCKETS: return closeDataSockets(record, value);
        case XFR_SET_GREETING_DELAY: settings.greetingDelay.set(u); break;
        case XFR_SET_LOCAL_PORT: settings.localPort.set(static_cast<uint16_t>(u)); break;
        case XFR_SET_FIELD_TRACE: settings.fieldTrace.set(u & 0xFFFF); break;
        case XFR_SET_CLASSIC_TIMING: settings.classicTiming.set(u != 0 ? 1 : 0); break;
        // The TLS codes are passed on whole, and setTlsInteger decides the result. A new TLS code
        // has to be listed here as well, or it falls to the default and returns -1.
        case XFR_SET_TLS_MODE:
        case XFR_SET_TLS_DATA_PROTECTION:
        case XFR_SET_TLS_VERIFY:
        case XFR_SET_TLS_MIN_VERSION:
        case XFR_SET_TLS_ACCEPT_UNCLOSED: return setTlsInteger(record, code, value);
        default: return -1;
    }
    return value;
}

// The wait is worked out afresh from the current tick count on each call, so a caller who reads
// the count, sockets, modes and time one after another gets several snapshots, not one. An entry
// beyond the count reads as 0: with a count of 1, both codes for the second socket return 0.
int32_t getStepWait(const ChannelRecord& record, int32_t code) {
    const StepWait wait = stepWait(record, platform::tickCount());
    // The two codes for a second socket or mode pick entry 1; the others use entry 0 or no entry.
    const uint32_t entry = code == XFR_GET_WAIT_SOCKET_2 || code == XFR_GET_WAIT_MODE_2 ? 1 : 0;
    switch (code) {
        case XFR_GET_WAIT_COUNT: return static_cast<int32_t>(wait.count);
        case XFR_GET_WAIT_MS: return static_cast<int32_t>(wait.ms);
        case XFR_GET_WAIT_SOCKET:
        case XFR_GET_WAIT_SOCKET_2: return entry < wait.count ? static_cast<int32_t>(wait.entries[entry].socket) : 0;
        default: return entry < wait.count ? wait.entries[entry].mode : 0;
    }
}

// Unknown codes give -1. Byte totals are cast to 32 bits, so a total of 3000000000 arrives as
// -1294967296 and has to be read as unsigned by the caller.
int32_t getInteger(ChannelRecord& record, int32_t code) {
    switch (code) {
        case XFR_GET_STEP_COUNT: return static_cast<int32_t>(record.step.stepCount);
        case XFR_GET_REPLY_CODE: return record.replies.replyCode;
        case XFR_GET_SOCKET_STATUS: return record.step.lastSockCode;
        case XFR_GET_FILE_BYTES_RCVD: return static_cast<int32_t>(record.transfer.rxBytes);
        case XFR_GET_TOTAL_BYTES_RCVD: return static_cast<int32_t>(record.transfer.rxTotal);
        case XFR_GET_FILE_BYTES_SENT: return static_cast<int32_t>(record.transfer.txBytes);
        case XFR_GET_TOTAL_BYTES_SENT: return static_cast<int32_t>(record.transfer.txTotal);
        case XFR_GET_CONTROL_SOCKET: return static_cast<int32_t>(record.control.socket);
        // This asks the socket itself instead of trusting a stored state. A failed probe also
        // changes the record: after it, XFR_GET_SOCKET_STATUS reads -1 until something else sets
        // the status.
        case XFR_GET_CONNECTED:
            if (probeConnection(record.control.socket) == 1) return 1;
            record.step.lastSockCode = -1;
            return 0;
        case XFR_GET_VERSION: return kVersionNumber;
        case XFR_GET_BUILD: return kBuildNumber;
        case XFR_GET_DATA_IDLE_POLLS: return static_cast<int32_t>(record.data.queue.emptyLoads);
        case XFR_GET_DATA_PORT: return record.dataSetup.dataPort;
        case XFR_GET_OTP_SEEN: return record.session.otpChallengeSeen;
        case XFR_GET_TLS_PROTECTED:
        case XFR_GET_TLS_VERSION: return getTlsInteger(record, code);
        case XFR_GET_FEATURES: return static_cast<int32_t>(record.session.features);
        case XFR_GET_ADDRESS_FAMILY:
            // Without a control socket the answer is 0, whatever family the session's field still
            // holds. With one, anything that is not IPv6 is reported as 4.
            if (record.control.socket == 0) return 0;
            return record.session.controlFamily == platform::kAddressFamilyInet6 ? 6 : 4;
        case XFR_GET_WAIT_COUNT:
        case XFR_GET_WAIT_SOCKET:
        case XFR_GET_WAIT_MODE:
        case XFR_GET_WAIT_SOCKET_2:
        case XFR_GET_WAIT_MODE_2:
        case XFR_GET_WAIT_MS: return getStepWait(record, code);
        default: return -1;
    }
}

// Four dot-separated decimal fields of at most 255 each (an empty field is
// 0), or an IPv6 address (bare or in brackets); anything else is refused
// with -6 and the setting is left as it was.
int32_t setLocalAddress(const char* text) {
    platform::SocketAddress inet6{};
    // readAddressText has the first say, and what it accepts is set as it stands. Other text must
    // pass isDottedAddress before parseDottedAddress sees it, and both checks come before any
    // setting is touched, which is how a refused text leaves the old address in place.
    if (readAddressText(text, inet6)) {
        setLocalControlAddress(inet6);
        return 1;
    }
    if (isDottedAddress(text) != 1) {
        return XFR_CANNOT_COMPLY;
    }
    setLocalControlAddress(platform::inetAddress(parseDottedAddress(text), 0));
    return 1;
}

// The caller has already made sure that buffer is not null. For most codes buffer receives a text
// and the result is its length; XFR_GET_LINE_COUNT instead reads the buffer and returns a number
// of lines.
int32_t getString(ChannelRecord& record, int32_t code, char* buffer, int32_t maxChars) {
    switch (code) {
        case XFR_GET_REPLY_LINE: return copyReply(buffer, maxChars, record.recvText);
        case XFR_GET_REPLY_TEXT: return copyReply(buffer, maxChars, record.replyText);
        case XFR_GET_SERVER_IP:
            // An IPv6 peer is formatted into a local array first, so that copyAtMost can hold the
            // result to the caller's limit. Any other family is taken from serverAddress, not from
            // peerAddress.
            if (record.session.peerAddress.family == platform::kAddressFamilyInet6) {
                char text[kAddressTextSize];
                formatAddress(record.session.peerAddress, text, sizeof text);
                return copyAtMost(buffer, maxChars, text);
            }
            return formatDottedAddress(record.session.serverAddress, buffer, maxChars);
        // Here buffer is input and has to end in a zero byte, since maxChars is not consulted.
        // Line feeds are counted, not lines begun: "a\nb\n" gives 2 and "a\nb" gives 1.
        case XFR_GET_LINE_COUNT: {
            int32_t lines = 0;
            for (const char* p = buffer; *p != '\0'; ++p) {
                if (*p == '\n') ++lines;
            }
            return lines;
        }
        case XFR_GET_LOCAL_IP:
            // The text is copied only after readLocalAddress has succeeded; on failure the
            // caller's buffer is left alone.
            if (readLocalAddress(record) != 1) return XFR_CANNOT_COMPLY;
            return copyAtMost(buffer, maxChars, record.session.localAddressText);
        case XFR_GET_ERROR_REPLY: return copyAtMost(buffer, maxChars, record.replies.errorReply);
        case XFR_GET_FEATURES_TEXT: return copyAtMost(buffer, maxChars, record.session.featuresText);
        case XFR_GET_TLS_VERSION_TEXT:
        case XFR_GET_TLS_CIPHER:
        case XFR_GET_TLS_FAILURE: return getTlsString(record, code, buffer, maxChars);
        default:
            // An unknown code still puts a readable mark into the buffer, but returns 0 and not
            // its length.
            copyAtMost(buffer, maxChars, "?");
            return 0;
    }
}

// The most characters of an application's text in a log line: a formatted
// line is cut there anyway.
constexpr size_t kLogTextMax = 1024;

// An application's text made fit for one log line. CR and LF would end the
// line and let the rest pass for a line of the library's own, and other
// control characters can hide or rewrite a line on a terminal: each becomes
// a visible escape, CR "\r", LF "\n", any other (tabs aside) "\xHH". A
// backslash stays as it is: the log is for reading, not for parsing back.
// A text longer than the line is cut between escapes.
void escapeForLog(const char* text, char (&out)[kLogTextMax + 1]) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    size_t used = 0;
    for (const char* at = text; *at != '\0'; ++at) {
        // Through a signed char, a byte such as 0xC3 would be -61, count as below 0x20 and be
        // escaped. As unsigned it is 195, so the bytes of UTF-8 letters pass unchanged.
        const unsigned char c = static_cast<unsigned char>(*at);
        char escape[4] = {static_cast<char>(c)};
        size_t length = 1;
        if (c == '\r' || c == '\n') {
            escape[0] = '\\';
            escape[1] = c == '\r' ? 'r' : 'n';
            // The four-character array is never terminated; length alone says how much of it is
            // copied.
            length = 2;
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            escape[0] = '\\';
            escape[1] = 'x';
            // The high half of the byte comes first: 0x1B gives '1' and then 'B', so \x1B is
            // shown.
            escape[2] = kHex[c >> 4];
            escape[3] = kHex[c & 0xF];
            length = 4;
        }
        // An escape goes in whole or not at all: with 1022 characters used, one of four would
        // reach 1026, so the text ends at 1022. Stopping at 1024 keeps the array's last place free
        // for the terminator.
        if (used + length > kLogTextMax) break;
        std::memcpy(out + used, escape, length);
        used += length;
    }
    out[used] = '\0';
}

// xfrSetString on a channel's record; channel is the caller's number, for the
// log line.
int32_t setString(ChannelRecord& record, int32_t channel, int32_t code, const char* text) {
    // A null text is treated as an empty one from here on, except by XFR_SET_LOG_FILE, which looks
    // at text itself to tell the two apart.
    const char* value = text != nullptr ? text : "";
    // The text goes into the log only escaped, on the call's line as well.
    char escaped[kLogTextMax + 1] = "";
    // The escaping is skipped while no log is open, and escaped then stays empty.
    if (record.logFile != 0) escapeForLog(value, escaped);
    // This runs before the switch, so a call that names a new log file is noted under the log
    // state before the change. The text is an argument and not part of the format, so a percent
    // sign in it has no effect.
    logFormat(record, "*** xfrSetString(%d,%d,'%s')\r\n", channel, code, escaped);
    switch (code) {
        case XFR_SET_LOG_FILE: return text != nullptr ? openLog(record, text) : -1;
        case XFR_SET_LOG_TEXT:
            logFormat(record, "%s\r\n", escaped);
            return record.logFile;
        case XFR_SET_LOCAL_ADDRESS: return setLocalAddress(value);
        // The TLS layer gets the text as the caller gave it; the escaped copy is for the log alone
        // and would spoil a file name.
        case XFR_SET_TLS_CA_FILE:
        case XFR_SET_TLS_CA_DIR:
        case XFR_SET_TLS_CLIENT_CERT:
        case XFR_SET_TLS_CLIENT_KEY: return setTlsString(record, code, value);
        default: return -1;
    }
}

}  // namespace
}  // namespace xfr

using namespace xfr;

extern "C" int32_t XFR_CALL xfrSetInteger(int32_t channel, int32_t code, int32_t value) {
    return withChannel(channel, [&](ChannelRecord& record) {
        // The cast makes the argument match %ld on platforms where int32_t is not a long.
        logFormat(record, "*** xfrSetInteger(%d,%d,%ld)\r\n", channel, code, static_cast<long>(value));
        return setInteger(record, code, value);
    });
}

// Unlike the three other entry points, this one passes no text for the log.
extern "C" int32_t XFR_CALL xfrGetInteger(int32_t channel, int32_t code) {
    return withChannel(channel, [&](ChannelRecord& record) { return getInteger(record, code); });
}

extern "C" int32_t XFR_CALL xfrSetString(int32_t channel, int32_t code, const char* text) {
    return withChannel(channel, [&](ChannelRecord& record) { return setString(record, channel, code, text); });
}

extern "C" int32_t XFR_CALL xfrGetString(int32_t channel, int32_t code, char* buffer,
                                         int32_t maxChars) {
    return withOperation(channel, "*** xfrGetString\r\n", [&](ChannelRecord& record) {
        // The null test comes before the code is looked at, so no case of getString has to repeat
        // it, not even the one that only reads the buffer.
        return buffer != nullptr ? getString(record, code, buffer, maxChars) : 0;
    });
}
