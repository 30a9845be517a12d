// FTP over TLS where servers misbehave: AUTH refused, a handshake that never
// completes or meets no TLS, a data connection in the clear under PROT P;
// and the TLS settings themselves. The scripted server plays the plain part;
// a small OpenSSL peer of this file plays a server whose control connection
// is TLS but whose data connection is not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "ftp/states.h"
#include "net/tls.h"
#include "support/library_test_support.h"
#include "support/real_servers.h"
#include "support/scripted_server.h"
#include "support/test_sockets.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

// Members are built in the order declared, so the library is attached and dir exists before
// logPath is derived from dir and before the constructor body makes its first xfr call. Keep that
// order when adding members.
class Tls : public ::testing::Test {
protected:
    Tls() {
        useShortWaits(1500);
        xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str());
        xfrSetLocalDir(0, dir.path().c_str());
    }
    // GTEST_SKIP returns from this function and keeps the test body from running, but a derived
    // SetUp that calls this one carries on unless it checks IsSkipped().
    void SetUp() override {
        if (!xfr::tlsBuilt()) GTEST_SKIP() << "built without TLS";
    }
    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;
    std::string logPath = dir.file("tls.log");

    // Gives back the raw result of xfrConnect: a negative error, or 0. With AUTO_CALL off, 0 means
    // only that the connect has started and the caller must go on with xfrDriver. A refused mode
    // is reported as a failure here, yet the connect is still tried.
    int32_t connect(uint16_t port, int32_t mode) {
        EXPECT_EQ(xfrSetInteger(0, XFR_SET_TLS_MODE, mode), mode);
        xfrSetInteger(0, XFR_SET_SERVER_PORT, port);
        return xfrConnect(0, "127.0.0.1", "bob", "secret");
    }
    // Looks through everything the server has received so far, and for the password itself as well
    // as the two commands, so a login in any shape is found. The answer covers only the bytes up
    // to this moment, so callers first let the server finish or the session fail.
    static bool sentLogin(const ScriptedServer& server) {
        const std::string bytes = server.receivedBytes();
        return bytes.find("USER") != std::string::npos || bytes.find("PASS") != std::string::npos ||
               bytes.find("secret") != std::string::npos;
    }
};

}  // namespace

TEST_F(Tls, RefusedAuthEndsTheConnectBeforeTheLogin) {
    // Each a way a server says no: a refusal, a command it does not know, a
    // reply that is no 2xx, a positive reply that is not 234 (it may be a
    // late reply of something else); a close instead of a reply ends the
    // session.
    const std::vector<std::pair<std::vector<Step>, int32_t>> refusals = {
        {{Send("534 Policy requires no TLS\r\n")}, XFR_TLS_REFUSED},
        {{Send("500 Unknown command\r\n")}, XFR_TLS_REFUSED},
        {{Send("331 Go ahead\r\n")}, XFR_TLS_REFUSED},
        {{Send("220 Service ready\r\n")}, XFR_TLS_REFUSED},
        {{Send("200 Ok\r\n")}, XFR_TLS_REFUSED},
        {{Close()}, XFR_SOCKET_CLOSED},
    };
    // The same refusal must come out in both modes: as the result of the connect itself, or as the
    // result of a later xfrDriver call.
    for (const bool autoCall : {true, false}) {
        for (const auto& [refusal, expected] : refusals) {
            SCOPED_TRACE(refusal[0].describe() + (autoCall ? ", AUTO_CALL on" : ", AUTO_CALL off"));
            std::vector<Step> steps = {Send("220 Ready\r\n"), Expect("AUTH TLS")};
            steps.insert(steps.end(), refusal.begin(), refusal.end());
            steps.push_back(Delay(300));  // what the client sends after the refusal is recorded
            ScriptedServer server(steps);
            xfrSetInteger(0, XFR_SET_AUTO_CALL, autoCall ? 1 : 0);
            int32_t result = connect(server.port(), XFR_TLS_EXPLICIT);
            const Deadline deadline = deadlineIn(5000);
            // With AUTO_CALL off the connect returns 0 for "started", which lets the loop begin.
            // After that a positive result is a state still in progress, 0 is success and a
            // negative value ends the loop as the error under test.
            while (!autoCall && result >= 0 && msLeft(deadline) > 0) {
                result = xfrDriver(0);
                if (result == 0) break;
            }
            // Back on before the checks, so that nothing after the loop depends on which mode the
            // case used.
            xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
            EXPECT_EQ(result, expected);
            // Waiting for the script to end, its closing delay included, comes before the search
            // for a login; otherwise a USER sent late could be missed.
            EXPECT_TRUE(server.waitFinished(3000)) << server.report();
            EXPECT_FALSE(sentLogin(server)) << server.report();
            EXPECT_EQ(xfrGetInteger(0, XFR_GET_TLS_PROTECTED), 0);
        }
    }
    // The log is read once after all the cases, so this shows that the text was written at some
    // point, not that each case wrote it.
    EXPECT_NE(readFile(logPath).find("no login in the clear"), std::string::npos);
}

// The 502 is the same kind of answer that ends the connect under XFR_TLS_EXPLICIT. Only the mode
// differs here, and the result 0 together with TLS_PROTECTED 0 shows that the login went through
// unprotected.
TEST_F(Tls, RefusedAuthGoesOnInTheClearOnlyWhenTlsIsMerelyWanted) {
    ScriptedServer server({Send("220 Ready\r\n"), Expect("AUTH TLS"), Send("502 No TLS here\r\n"),
                           Login("bob", "secret"), Expect("QUIT"), Send("221 Bye\r\n")});
    EXPECT_EQ(connect(server.port(), XFR_TLS_EXPLICIT_IF_OFFERED), 0) << server.report();
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_TLS_PROTECTED), 0);
    EXPECT_EQ(xfrClose(0), 1);
    EXPECT_TRUE(server.waitFinished(3000)) << server.report();
}

TEST_F(Tls, HandshakeWithASilentServerRepeatsWithoutBlockingUntilTheResponseWait) {
    ScriptedServer server({Send("220 Ready\r\n"), Expect("AUTH TLS"), Send("234 Go ahead\r\n"), Silence()});
    // With AUTO_CALL off each xfrDriver call hands back control, so the number of handshake steps
    // can be counted.
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
    ASSERT_EQ(connect(server.port(), XFR_TLS_EXPLICIT), 0);
    // Starts at 1 only to enter the loop, which runs while the driver reports a state in progress
    // and stops at 0 or an error.
    int32_t result = 1;
    int handshakeSteps = 0;
    // Bounded by time, not by a count of calls a fast or a loaded machine uses up.
    const Deadline deadline = deadlineIn(10000);
    while (result > 0 && msLeft(deadline) > 0) {
        result = xfrDriver(0);
        // A positive result is the number of a state, so comparing it with stateNumber tells in
        // which calls the handshake was still pending.
        if (result == xfr::stateNumber(xfr::State::ControlHandshake)) ++handshakeSteps;
    }
    EXPECT_EQ(result, XFR_TIMED_OUT);
    // Each step returned while the server stayed silent.
    EXPECT_GT(handshakeSteps, 10);
    EXPECT_FALSE(sentLogin(server)) << server.report();

    // Nothing can be sent into the half-made link: the close is at once,
    // without QUIT, and its result is a documented one.
    EXPECT_EQ(xfrClose(0), 0);
    const auto start = std::chrono::steady_clock::now();
    // The close above returned 0 for "started" because AUTO_CALL is still off. A single driver
    // call has to finish it, and the time is taken around that call alone.
    EXPECT_EQ(xfrDriver(0), 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              500);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_CONTROL_SOCKET), 0);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
    // Closing again, now with AUTO_CALL on and no control socket left, still gives 1.
    EXPECT_EQ(xfrClose(0), 1);
}

TEST_F(Tls, ServerThatAnswersTheHandshakeInTheClearIsRefused) {
    // A TLS handshake record begins with the byte 22, while this line begins with '2', which is
    // 50, so the client can tell from the first byte that no TLS is coming. The pause before it
    // keeps the text apart from the 234 reply.
    ScriptedServer server({Send("220 Ready\r\n"), Expect("AUTH TLS"), Send("234 Go ahead\r\n"), Delay(100),
                           Send("220 This is no TLS record at all\r\n"), Delay(300)});
    EXPECT_EQ(connect(server.port(), XFR_TLS_EXPLICIT), XFR_TLS_HANDSHAKE);
    EXPECT_TRUE(server.waitFinished(3000)) << server.report();
    EXPECT_FALSE(sentLogin(server)) << server.report();
    char reason[256] = {};
    // The call is told of 255 bytes of a zeroed 256-byte buffer, so the last byte stays zero and
    // ends the text even if all the others are filled.
    EXPECT_GT(xfrGetString(0, XFR_GET_TLS_FAILURE, reason, sizeof reason - 1), 0);
    // The reason handed to the application must be the very text in the log, so the search string
    // is put together from it.
    EXPECT_NE(readFile(logPath).find(std::string("TLS control handshake failed: ") + reason),
              std::string::npos);
}

TEST_F(Tls, SettingsTakeTheirValuesAndRefuseOthers) {
    struct Case {
        int32_t code;
        int32_t value;
        int32_t expected;
    };
    // The rows run in order on one channel. An accepted value is answered with itself and a
    // refused one with XFR_CANNOT_COMPLY. The last row switches TLS off again, so the queries
    // below start from that mode.
    const Case cases[] = {
        {XFR_SET_TLS_MODE, XFR_TLS_IMPLICIT, XFR_TLS_IMPLICIT}, {XFR_SET_TLS_MODE, 4, XFR_CANNOT_COMPLY},
        {XFR_SET_TLS_MODE, -1, XFR_CANNOT_COMPLY},               {XFR_SET_TLS_DATA_PROTECTION, 0, 0},
        {XFR_SET_TLS_DATA_PROTECTION, 2, XFR_CANNOT_COMPLY},     {XFR_SET_TLS_VERIFY, 0, 0},
        {XFR_SET_TLS_VERIFY, 1, 1},                              {XFR_SET_TLS_MIN_VERSION, 13, 13},
        {XFR_SET_TLS_MIN_VERSION, 11, XFR_CANNOT_COMPLY},        {XFR_SET_TLS_MODE, XFR_TLS_OFF, XFR_TLS_OFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xfrSetInteger(0, c.code, c.value), c.expected) << c.code << " = " << c.value;
    }
    EXPECT_EQ(xfrSetString(0, XFR_SET_TLS_CA_FILE, std::string(300, 'a').c_str()), XFR_CANNOT_COMPLY);
    // String settings answer 1 on success, not the value as the integer settings do, and an empty
    // path is accepted.
    EXPECT_EQ(xfrSetString(0, XFR_SET_TLS_CLIENT_CERT, ""), 1);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_TLS_PROTECTED), 0);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_TLS_VERSION), 0);
    // Starts as "x" so that the empty string found afterwards proves that the call wrote to the
    // buffer.
    char text[64] = "x";
    EXPECT_EQ(xfrGetString(0, XFR_GET_TLS_CIPHER, text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "");
}

TEST_F(Tls, MissingCaFileFailsTheConnectBeforeTheLogin) {
    ScriptedServer server({Send("220 Ready\r\n"), Expect("AUTH TLS"), Send("234 Go ahead\r\n"), Delay(300)});
    // The path is taken without a look at the file: setting it gives 1, and the missing file shows
    // only when the connect sets up TLS after the 234.
    ASSERT_EQ(xfrSetString(0, XFR_SET_TLS_CA_FILE, dir.file("missing.pem").c_str()), 1);
    EXPECT_EQ(connect(server.port(), XFR_TLS_EXPLICIT), XFR_TLS_SETUP);
    EXPECT_TRUE(server.waitFinished(3000)) << server.report();
    EXPECT_FALSE(sentLogin(server)) << server.report();
}

// ---- a scripted FTPS server: a protected login, then data as the case asks ----------

namespace {

// How the peer sends a download's data.
enum class DataEnd {
    Clear,          // no TLS on the data connection at all
    Whole,          // the whole file, then close_notify and the close
    CutUnnotified,  // part of the file, then a close without close_notify
};

// Plays the server side of a protected login on its own thread (TLS on the
// control connection, PBSZ and PROT answered), then answers RETR, in either
// mode, with the data as `end` says, and 226 after it whatever it did:
// only the data connection tells a cut. STOR keeps what the client sends
// until its close_notify, answered closeDelayMs later. Every socket wait is
// bounded.
class ProtectedPeer {
public:
    // refused: PBSZ or PROT, the set-up command the peer refuses (none if empty).
    ProtectedPeer(DataEnd end, std::string file, size_t cutAt = 0, int closeDelayMs = 0, std::string refused = "")
        : end_(end), file_(std::move(file)), cutAt_(cutAt), closeDelayMs_(closeDelayMs), refused_(std::move(refused)) {
        std::string error;
        // Port 0 lets the system choose a free port. It is read back before the thread starts, so
        // port() is right as soon as the constructor returns.
        listener_ = listenOn("127.0.0.1", 0, error);
        port_ = localPort(listener_.get());
        // Started in the constructor body, when every member exists. In the initializer list it
        // would start too early, because thread_ is declared before mutex_ and lines_, which run()
        // uses.
        thread_ = std::thread([this] { run(); });
    }
    // Waits for run() to end before the members it uses are destroyed. A test should close its
    // channel first; otherwise this blocks until the peer's accept or socket limits run out.
    ~ProtectedPeer() { thread_.join(); }
    // Needs no lock: the value is written before the thread starts and does not change later.
    uint16_t port() const { return port_; }
    std::vector<std::string> lines() const {
        // Returns a copy made under the lock, since the peer's thread may be adding lines while
        // the test looks at them.
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::string stored() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stored_;
    }

private:
    static void makeBlocking(int fd) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // Three seconds for each receive or send. The descriptor blocks, so the SSL calls below
        // need no retry loop, and a client that goes silent ends the wait as a failed read or
        // write.
        timeval limit{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    static bool readPlainLine(int fd, std::string& line) {
        line.clear();
        char c = 0;
        // Reads one byte at a time so that nothing after the line end leaves the socket. The
        // client's TLS hello may follow AUTH TLS closely, and SSL_accept has to find it whole.
        while (::recv(fd, &c, 1, 0) == 1) {
            if (c == '\n') return true;
            if (c != '\r') line += c;
        }
        return false;
    }
    static bool readLine(SSL* ssl, std::string& line) {
        line.clear();
        char c = 0;
        // One byte at a time costs little here, because OpenSSL keeps the rest of a decrypted
        // record for the next call. A line cut off by the end of the connection gives false.
        while (SSL_read(ssl, &c, 1) == 1) {
            if (c == '\n') return true;
            if (c != '\r') line += c;
        }
        return false;
    }
    void keep(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    // The target of "PORT h1,h2,h3,h4,p1,p2".
    static uint16_t portTarget(const std::string& line) {
        unsigned h[4] = {}, p1 = 0, p2 = 0;
        if (std::sscanf(line.c_str(), "PORT %u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p1, &p2) != 6) return 0;
        return static_cast<uint16_t>(p1 * 256 + p2);
    }

    // The data of RETR on its connection, as the case asks.
    void sendData(SSL_CTX* context, Fd data) {
        std::string error;
        // An empty Fd means that the data connection was not made in time. Nothing is sent, and
        // run() still answers 226.
        if (!data) return;
        makeBlocking(data.get());
        if (end_ == DataEnd::Clear) {
            sendAll(data.get(), file_.data(), deadlineIn(1000), -1, error);
            // Keeps the socket open while the client reads the plain bytes. Closing at once, with
            // the client's hello still unread, could reset the connection and lose them.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return;
        }
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, data.get());
        if (SSL_accept(ssl) == 1) {
            // With a file of 1000000 bytes and cutAt_ 500000, the loop writes 30 blocks of 16384
            // bytes (491520) and a last one of 8480, then stops.
            const size_t count = end_ == DataEnd::CutUnnotified ? cutAt_ : file_.size();
            for (size_t at = 0; at < count;) {
                const int put = SSL_write(ssl, file_.data() + at, static_cast<int>(std::min<size_t>(16384, count - at)));
                if (put <= 0) break;
                at += static_cast<size_t>(put);
            }
            // Sends close_notify without waiting for the client's own. Skipping it is all that
            // sets a cut apart from a proper end, apart from the byte count.
            if (end_ == DataEnd::Whole) SSL_shutdown(ssl);
        }
        SSL_free(ssl);  // the data socket closes as `data` goes: a FIN, and no close_notify unless sent
    }

    // An upload's data up to the client's close_notify; true when it came.
    bool receiveData(SSL_CTX* context, Fd data) {
        if (!data) return false;
        makeBlocking(data.get());
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, data.get());
        bool notified = false;
        if (SSL_accept(ssl) == 1) {
            char buffer[16384];
            int got = 0;
            while ((got = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
                // Held for one block only and released before the next SSL_read, so stored() is
                // not kept waiting while the peer waits for the client.
                std::lock_guard<std::mutex> lock(mutex_);
                stored_.append(buffer, static_cast<size_t>(got));
            }
            // Has to be asked right after the read that failed, before another SSL call changes
            // the state. SSL_ERROR_ZERO_RETURN means that close_notify arrived; a bare close or a
            // timeout gives another code.
            notified = SSL_get_error(ssl, got) == SSL_ERROR_ZERO_RETURN;
            // The delay sits between the client's close_notify and the answer to it, which is the
            // gap the upload test measures.
            std::this_thread::sleep_for(std::chrono::milliseconds(closeDelayMs_));
            if (notified) SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        return notified;
    }

    // Serves one control connection and then ends. A failed accept, a wrong first command or a
    // failed handshake ends the thread without a report, and the test notices it through the
    // client's results.
    void run() {
        std::string error;
        Fd control = acceptOne(listener_.get(), deadlineIn(5000), -1, error);
        if (!control) return;
        makeBlocking(control.get());
        std::string line;
        ::send(control.get(), "220 Ready\r\n", 11, MSG_NOSIGNAL);
        if (!readPlainLine(control.get(), line) || line != "AUTH TLS") return;
        keep(line);
        ::send(control.get(), "234 Go ahead\r\n", 14, MSG_NOSIGNAL);

        const TestCertificates& certificates = TestCertificates::get();
        // The one context serves the control connection and the data connections alike, with the
        // same certificate, so it is freed only after the command loop has ended.
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context, certificates.cert("server").c_str());
        SSL_CTX_use_PrivateKey_file(context, certificates.key("server").c_str(), SSL_FILETYPE_PEM);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, control.get());
        Fd dataListener;
        // Chooses the direction of the next data connection: 0 means accept on dataListener as
        // PASV announced, any other value is the client port to dial as PORT named it.
        uint16_t activeTarget = 0;
        if (SSL_accept(ssl) == 1) {
            auto reply = [&](const std::string& text) { SSL_write(ssl, text.data(), static_cast<int>(text.size())); };
            while (readLine(ssl, line)) {
                keep(line);
                const std::string verb = line.substr(0, 4);
                // The order of the tests matters: refused_ is compared before the branch that
                // answers 200 to PBSZ and PROT, so a refusal wins over it.
                if (verb == "USER") reply("331 Password\r\n");
                else if (verb == "PASS") reply("230 Welcome\r\n");
                else if (verb == refused_) reply("534 Protection level refused\r\n");
                else if (verb == "PBSZ" || verb == "PROT" || verb == "TYPE") reply("200 Ok\r\n");
                else if (verb == "PASV") {
                    // Each PASV opens a new listener on a fresh port and drops the one before, so
                    // a transfer cannot pick up a connection meant for an earlier one.
                    dataListener = listenOn("127.0.0.1", 0, error);
                    reply("227 Entering Passive Mode (" + hostPortText("127.0.0.1", localPort(dataListener.get())) +
                          ").\r\n");
                } else if (verb == "PORT") {
                    activeTarget = portTarget(line);
                    reply("200 PORT command successful\r\n");
                } else if (verb == "RETR") {
                    reply("150 Here it comes\r\n");
                    sendData(context, activeTarget != 0
                                          ? connectTo("127.0.0.1", activeTarget, deadlineIn(3000), -1, error)
                                          : acceptOne(dataListener.get(), deadlineIn(3000), -1, error));
                    // A PORT target holds for one transfer. Left in place, it would make the peer
                    // dial the old port after a later PASV.
                    activeTarget = 0;
                    reply("226 Transfer complete\r\n");
                } else if (verb == "STOR") {
                    reply("150 Send it\r\n");
                    const bool whole = receiveData(context, activeTarget != 0
                                          ? connectTo("127.0.0.1", activeTarget, deadlineIn(3000), -1, error)
                                          : acceptOne(dataListener.get(), deadlineIn(3000), -1, error));
                    activeTarget = 0;
                    // Unlike RETR, the reply depends on how the data ended: an upload without the
                    // client's close_notify gets 426.
                    reply(whole ? "226 Transfer complete\r\n" : "426 Failure reading network stream\r\n");
                } else if (verb == "QUIT") {
                    reply("221 Bye\r\n");
                    break;
                } else reply("502 No\r\n");
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        SSL_CTX_free(context);
    }

    // The const members are set before the thread starts and are read without a lock. stored_ and
    // lines_ change while the test may read them, so they are touched only under mutex_.
    const DataEnd end_;
    const std::string file_;
    const size_t cutAt_;
    const int closeDelayMs_;
    const std::string refused_;
    std::string stored_;
    Fd listener_;
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class ProtectedData : public Tls {
protected:
    void SetUp() override {
        Tls::SetUp();
        // The skip in Tls::SetUp ended only that function. Without this check the assertions below
        // would run, and fail, in a build without TLS.
        if (IsSkipped()) return;
        ASSERT_TRUE(TestCertificates::get().ok()) << TestCertificates::get().why();
        // Names the test authority's certificate, so that the client can verify the certificate
        // the peer presents.
        ASSERT_EQ(xfrSetString(0, XFR_SET_TLS_CA_FILE, TestCertificates::get().caFile().c_str()), 1);
    }
    // The download's result as the application sees it, with AUTO_CALL on or
    // driven step by step with it off.
    int32_t download(const char* names, bool autoCall) {
        // If the 10 seconds run out with AUTO_CALL off, the result is still a positive state
        // number, which matches neither 0 nor an error, so the test fails and does not hang.
        xfrSetInteger(0, XFR_SET_AUTO_CALL, autoCall ? 1 : 0);
        int32_t result = xfrGetFile(0, names);
        if (!autoCall) {
            const Deadline deadline = deadlineIn(10000);
            while (result >= 0 && msLeft(deadline) > 0) {
                result = xfrDriver(0);
                if (result == 0) break;
            }
        }
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
        return result;
    }
};

}  // namespace

TEST_F(ProtectedData, DataConnectionInTheClearUnderProtPIsRefusedAndTheOldFileStays) {
    // An existing file makes the check meaningful: had the client opened it for writing before the
    // handshake, the old contents would be gone.
    writeFile(dir.file("a.bin"), "the old contents");
    {
        ProtectedPeer peer(DataEnd::Clear, "plain bytes in the clear");
        ASSERT_EQ(connect(peer.port(), XFR_TLS_EXPLICIT), 0) << readFile(logPath);
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_TLS_PROTECTED), 1);
        xfrSetInteger(0, XFR_SET_PASSIVE, 1);
        EXPECT_EQ(xfrGetFile(0, "a.bin"), XFR_TLS_DATA_NOT_PROTECTED) << readFile(logPath);
        // The file is opened only after the data connection's handshake.
        EXPECT_EQ(readFile(dir.file("a.bin")), "the old contents");
        // It was 1 after the login. Setting up the transfer makes it 3, although the data
        // connection itself was then refused.
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_TLS_PROTECTED), 3);
        EXPECT_EQ(xfrClose(0), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::vector<std::string> lines = peer.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "PROT P"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "PASS secret"), lines.end());
    }
    EXPECT_NE(readFile(logPath).find("TLS data handshake failed: "), std::string::npos);
}

TEST_F(ProtectedData, DownloadCutWithoutCloseNotifyIsAnErrorThough226Follows) {
    const std::string file = randomBytes(1000000, 19);
    struct Case {
        bool passive;
        bool autoCall;
    };
    for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(std::string(c.passive ? "passive" : "active") + (c.autoCall ? ", AUTO_CALL on" : ", AUTO_CALL off"));
        xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str());  // the close of the case before closed it
        ProtectedPeer peer(DataEnd::CutUnnotified, file, 500000);
        ASSERT_EQ(connect(peer.port(), XFR_TLS_EXPLICIT), 0) << readFile(logPath);
        xfrSetInteger(0, XFR_SET_PASSIVE, c.passive ? 1 : 0);
        EXPECT_EQ(download("a.bin", c.autoCall), XFR_READ_ERROR) << readFile(logPath);
        // The bytes that came before the cut are counted in full, although the download as a whole
        // is an error.
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_FILE_BYTES_RCVD), 500000);
        char reason[256] = {};
        EXPECT_GT(xfrGetString(0, XFR_GET_TLS_FAILURE, reason, sizeof reason - 1), 0);
        EXPECT_NE(std::string(reason).find("without close_notify"), std::string::npos) << reason;
        EXPECT_NE(readFile(logPath).find("TLS data connection ended without close_notify: the data may be cut short"),
                  std::string::npos);
        // The control connection is as good as before: QUIT goes out.
        EXPECT_EQ(xfrClose(0), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::vector<std::string> lines = peer.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "QUIT"), lines.end());
    }
}

TEST_F(ProtectedData, EndWithoutCloseNotifyIsTheEndOfTheDataOnlyWhenTheChannelAcceptsIt) {
    const std::string file = randomBytes(300000, 20);
    ASSERT_EQ(xfrSetInteger(0, XFR_SET_TLS_ACCEPT_UNCLOSED, 2), XFR_CANNOT_COMPLY);
    ASSERT_EQ(xfrSetInteger(0, XFR_SET_TLS_ACCEPT_UNCLOSED, 1), 1);
    {
        // cutAt equals the file size, so every byte arrives and only close_notify is absent. The
        // setting alone decides whether this is a success.
        ProtectedPeer peer(DataEnd::CutUnnotified, file, file.size());
        ASSERT_EQ(connect(peer.port(), XFR_TLS_EXPLICIT), 0) << readFile(logPath);
        xfrSetInteger(0, XFR_SET_PASSIVE, 1);
        EXPECT_EQ(download("a.bin", true), 0) << readFile(logPath);
        // Compared inside EXPECT_TRUE so that a failure does not print 300000 random bytes.
        EXPECT_TRUE(readFile(dir.file("a.bin")) == file);
        EXPECT_EQ(xfrClose(0), 1);
    }
    EXPECT_NE(readFile(logPath).find("TLS data connection ended without close_notify: taken as the end of the data"),
              std::string::npos);
    // With close_notify the download is whole whatever the setting.
    ASSERT_EQ(xfrSetInteger(0, XFR_SET_TLS_ACCEPT_UNCLOSED, 0), 0);
    ProtectedPeer peer(DataEnd::Whole, file);
    ASSERT_EQ(connect(peer.port(), XFR_TLS_EXPLICIT), 0) << readFile(logPath);
    xfrSetInteger(0, XFR_SET_PASSIVE, 1);
    EXPECT_EQ(download("b.bin", false), 0) << readFile(logPath);
    EXPECT_TRUE(readFile(dir.file("b.bin")) == file);
    EXPECT_EQ(xfrClose(0), 1);
}

TEST_F(ProtectedData, UploadAwaitsThePeersCloseNotifyInRepeatingStepsNotInsideOne) {
    // The server answers the client's close_notify 600 ms late: the wait for
    // it is a state of its own that repeats, so that no driver call waits.
    const std::string file = randomBytes(200000, 21);
    writeFile(dir.file("up.bin"), file);
    ProtectedPeer peer(DataEnd::Whole, "", 0, 600);
    ASSERT_EQ(connect(peer.port(), XFR_TLS_EXPLICIT), 0) << readFile(logPath);
    xfrSetInteger(0, XFR_SET_PASSIVE, 1);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
    ASSERT_EQ(xfrPutFile(0, "up.bin"), 0);
    int32_t result = 1;
    int closeSteps = 0;
    long long longest = 0;
    const Deadline deadline = deadlineIn(10000);
    while (result > 0 && msLeft(deadline) > 0) {
        const auto start = std::chrono::steady_clock::now();
        result = xfrDriver(0);
        const auto took = std::chrono::steady_clock::now() - start;
        longest = std::max<long long>(longest, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        // Counts the calls that came back while the wait for the peer's close_notify was still
        // going on.
        if (result == xfr::stateNumber(xfr::State::PutCloseTls)) ++closeSteps;
    }
    EXPECT_EQ(result, 0) << readFile(logPath);
    EXPECT_GT(closeSteps, 1);
    // Half of the peer's 600 ms delay: a call that waited for the answer inside itself would take
    // about 600 ms and fail here.
    EXPECT_LT(longest, 300) << "ms in one xfrDriver call";
    EXPECT_TRUE(peer.stored() == file) << peer.stored().size() << " bytes stored";
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
    EXPECT_EQ(xfrClose(0), 1);
}

TEST_F(ProtectedData, RefusedProtectionLeavesNoOneShotSettingsForTheNextTransfer) {
    for (const char* refused : {"PBSZ", "PROT"}) {
        ProtectedPeer peer(DataEnd::Whole, "", 0, 0, refused);
        // The connect succeeds even though the peer will refuse PBSZ or PROT; the refusal shows up
        // only as the result of the transfer below.
        ASSERT_EQ(connect(peer.port(), XFR_TLS_EXPLICIT), 0) << readFile(logPath);
        xfrSetInteger(0, XFR_SET_PASSIVE, 1);
        // Each setting is given a value other than zero, so the zeros checked after the refused
        // transfer can come only from a reset.
        xfrSetInteger(0, XFR_SET_RESTART_APPEND, 1);
        xfrSetInteger(0, XFR_SET_RESTART_OFFSET, 5);
        xfrSetInteger(0, XFR_SET_LOCAL_FILE_OFFSET, 5);
        xfrSetInteger(0, XFR_SET_LOCAL_CREATE_NEW, 1);
        EXPECT_EQ(xfrGetFile(0, "a.bin"), XFR_TLS_PROT_REFUSED) << refused << readFile(logPath);
        const xfr::ChannelRecord& record = library.record(0);
        // The sum covers both fields that a restart or append request could be held in, so neither
        // may be left set.
        EXPECT_EQ(record.transfer.restartDownload + record.transfer.appendUpload, 0) << refused;
        EXPECT_EQ(record.transfer.restartOffset, 0u) << refused;
        EXPECT_EQ(record.transfer.fileOffset, 0u) << refused;
        EXPECT_EQ(record.transfer.localCreateNew, 0) << refused;
        EXPECT_EQ(xfrClose(0), 1);
    }
}

// A plain TEST rather than the Tls fixture, because that fixture skips in exactly the build this
// case is for.
TEST(TlsNotBuilt, EverySettingAnswersNotBuiltButTurningTlsOff) {
    if (xfr::tlsBuilt()) GTEST_SKIP() << "built with TLS";
    AttachedLibrary library(1);
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_TLS_MODE, XFR_TLS_OFF), 0);
    for (int32_t code : {XFR_SET_TLS_DATA_PROTECTION, XFR_SET_TLS_VERIFY, XFR_SET_TLS_MIN_VERSION}) {
        EXPECT_EQ(xfrSetInteger(0, code, 1), XFR_TLS_NOT_BUILT) << code;
    }
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_TLS_MODE, XFR_TLS_EXPLICIT), XFR_TLS_NOT_BUILT);
    EXPECT_EQ(xfrSetString(0, XFR_SET_TLS_CA_FILE, "/tmp/ca.pem"), XFR_TLS_NOT_BUILT);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_TLS_PROTECTED), XFR_TLS_NOT_BUILT);
    // As in the settings test, the "x" shows that the buffer is emptied, here even though the call
    // returns an error.
    char text[16] = "x";
    EXPECT_EQ(xfrGetString(0, XFR_GET_TLS_CIPHER, text, sizeof text - 1), XFR_TLS_NOT_BUILT);
    EXPECT_STREQ(text, "");
}
