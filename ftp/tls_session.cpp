// FTP over TLS: AUTH TLS and the control handshake before the login, PBSZ
// and PROT before the first data connection, and the handshake of each
// protected data connection, which resumes the control connection's session.
// A handshake repeats as a state until it completes, bounded by the time stop
// of the state before it, so that it never blocks the caller.
#include "ftp/tls_session.h"

#include "core/deadline.h"
#include "core/log.h"
#include "core/settings.h"
#include "ftp/data_connection.h"
#include "ftp/driver.h"
#include "net/control_io.h"
#include "net/queue.h"
#include "net/sockets.h"
#include "net/tls.h"
#include "xfr32.h"

namespace xfr {
namespace {

constexpr int32_t kAuthAccepted = 234;
constexpr uint8_t kProtectionClear = 1;
constexpr uint8_t kProtectionPrivate = 2;

bool isPositive(int32_t code) { return code >= 200 && code < 300; }

// A failed handshake leaves the control connection in no state to go on in
// the clear: it is closed, so that nothing more is sent on it.
int32_t failControl(ChannelRecord& record, int32_t code) {
    closeChannelSocket(record, 0, SocketKind::Control);
    return errorExit(record, 0, code);
}

// Reads the reply to the set-up command just sent: kReplyRead once read,
// with record.replies.replyCode 0 when the server closed instead of replying, so
// that a close is never taken for consent. An error reply is left for the
// state to judge; other results are awaitReplyQueued's or the error exit's.
int32_t readSetupReply(ChannelRecord& record) {
    if (const int32_t queued = awaitReplyQueued(record); queued != kReplyRead) {
        return queued;
    }
    record.replies.replyCode = 0;
    const int32_t reply = readReply(record);
    if (reply < 0 && reply != XFR_SERVER_ERROR) {
        return errorExit(record, 0, reply);
    }
    return kReplyRead;
}

}  // namespace

bool implicitTls(const ChannelRecord& record) { return tlsOf(record).mode == XFR_TLS_IMPLICIT; }

bool explicitTls(const ChannelRecord& record) {
    const uint8_t mode = tlsOf(record).mode;
    return mode == XFR_TLS_EXPLICIT || mode == XFR_TLS_EXPLICIT_IF_OFFERED;
}

bool protectionPending(const ChannelRecord& record) {
    return tlsOf(record).controlUp != 0 && record.session.dataProtection == 0;
}

bool dataProtected(const ChannelRecord& record) { return record.session.dataProtection == kProtectionPrivate; }

void enterDataTransfer(ChannelRecord& record, State next) {
    if (!dataProtected(record)) {
        goTo(record, next);
        return;
    }
    record.step.resumeState = stateNumber(next);
    goTo(record, State::DataHandshake);
}

void enterDataReceive(ChannelRecord& record, State next) {
    if (!dataProtected(record)) beginNonBlockingReceives(record.data);
    enterDataTransfer(record, next);
}

namespace {

// A new TLS session on the control connection: its data connections are
// protected only once its own PBSZ and PROT are done.
int32_t startControlSession(ChannelRecord& record) {
    record.session.dataProtection = 0;
    return startControlTls(record);
}

}  // namespace

// AUTH TLS.
int32_t stateSendAuth(ChannelRecord& record) {
    return commandSent(record, sendControl(record, "AUTH TLS\r\n"), State::AuthReply);
}

// 234 starts the handshake. A refusal ends the connect before USER when TLS
// is required; when it is only wanted, the login goes on in the clear.
int32_t stateAuthReply(ChannelRecord& record) {
    if (const int32_t read = readSetupReply(record); read != kReplyRead) {
        return read;
    }
    // Only 234 is consent: another positive reply may be no answer to AUTH
    // at all (a reply of an earlier command, come late).
    if (record.replies.replyCode != kAuthAccepted) {
        if (tlsOf(record).mode == XFR_TLS_EXPLICIT_IF_OFFERED && !isPositive(record.replies.replyCode)) {
            logText(record, "AUTH TLS refused: the session goes on without TLS\r\n");
            goTo(record, State::SendUser);
            return kStepGoesOn;
        }
        logFormat(record, "AUTH TLS refused (%d): no login in the clear\r\n",
                  static_cast<int>(record.replies.replyCode));
        return errorExit(record, 0, XFR_TLS_REFUSED);
    }
    // Bytes that came in the clear behind the reply are no part of the session.
    resetQueue(record.control);
    const int32_t started = startControlSession(record);
    if (started < 0) {
        return failControl(record, started);
    }
    setTimes(record, 0, settings.responseWait.get());
    goTo(record, State::ControlHandshake);
    return kStepGoesOn;
}

// The control connection's handshake, one pass per step. Implicit mode
// starts it here, straight after the connect.
int32_t stateControlHandshake(ChannelRecord& record) {
    if (!recordLinked(record.control)) {
        const int32_t started = startControlSession(record);
        if (started < 0) {
            return failControl(record, started);
        }
    }
    const int32_t step = stepTls(record, record.control);
    if (step < 0) {
        return failControl(record, step);
    }
    if (step == 0) {
        waitOn(record, record.control.socket, kPollReadable);
        return kStepGoesOn;
    }
    if (tlsOf(record).mode == XFR_TLS_IMPLICIT) {
        setTimes(record, 0, settings.responseWait.get());
        goTo(record, State::GreetingReply);
    } else {
        clearTimes(record);
        goTo(record, State::SendUser);
    }
    return kStepGoesOn;
}

// PBSZ 0: no buffer size in a stream of TLS records.
int32_t stateSendPbsz(ChannelRecord& record) {
    return commandSent(record, sendControl(record, "PBSZ 0\r\n"), State::PbszReply);
}

int32_t statePbszReply(ChannelRecord& record) {
    if (const int32_t read = readSetupReply(record); read != kReplyRead) {
        return read;
    }
    if (!isPositive(record.replies.replyCode)) {
        return errorExit(record, 0, XFR_TLS_PROT_REFUSED);
    }
    goTo(record, State::SendProt);
    return kStepGoesOn;
}

// PROT P, or PROT C when the data is asked to go in the clear.
int32_t stateSendProt(ChannelRecord& record) {
    const int32_t sent =
        tlsOf(record).clearData ? sendControl(record, "PROT C\r\n") : sendControl(record, "PROT P\r\n");
    return commandSent(record, sent, State::ProtReply);
}

// A refusal is no reason to send the data in the clear: the operation fails.
int32_t stateProtReply(ChannelRecord& record) {
    if (const int32_t read = readSetupReply(record); read != kReplyRead) {
        return read;
    }
    if (!isPositive(record.replies.replyCode)) {
        return errorExit(record, 0, XFR_TLS_PROT_REFUSED);
    }
    record.session.dataProtection = tlsOf(record).clearData ? kProtectionClear : kProtectionPrivate;
    clearTimes(record);
    chooseDataConnection(record);
    return kStepGoesOn;
}

// The data connection's handshake, one pass per step; the transfer goes on
// in the state it asked for. A data connection that does not speak TLS is
// refused, never read in the clear.
int32_t stateDataHandshake(ChannelRecord& record) {
    if (!recordLinked(record.data)) {
        const int32_t started = startDataTls(record);
        if (started < 0) {
            closeTransfer(record, 0);
            return errorExit(record, 0, started);
        }
    }
    const int32_t step = stepTls(record, record.data);
    if (step < 0) {
        closeTransfer(record, 0);
        return errorExit(record, 0, step);
    }
    if (step == 0) {
        waitOn(record, record.data.socket, kPollReadable);
        return kStepGoesOn;
    }
    // The receives of a download or listing need no poll before each record
    // from here on: the socket becomes non-blocking once TLS is up.
    const StateGroup resumed = stateGroup(record.step.resumeState);
    if (resumed == StateGroup::Download || resumed == StateGroup::Listing) beginNonBlockingReceives(record.data);
    resumeOperation(record);
    return kStepGoesOn;
}

}  // namespace xfr
