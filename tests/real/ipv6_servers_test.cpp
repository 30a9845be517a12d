// The real servers on ::1, checked with a bare FTP dialogue of the test's own
// over AF_INET6 (the library is not in the way): each logs in and moves files
// both ways through EPSV and EPRT, plain and inside TLS, and verifies as ::1
// with the test CA's server certificate; and each answers the newer commands
// (FEAT, EPSV, EPRT, MLSD, MLST, OPTS UTF8, MFMT) on ::1 as it does on
// 127.0.0.1. What each one answered, PASV and PORT included, is kept as a
// test property of ServerAnswers, for anyone who wants the table:
// --gtest_output=json.
#include <gtest/gtest.h>

#include <poll.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if XFR_TEST_OPENSSL
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

#include "support/real_servers.h"
#include "support/test_sockets.h"

namespace xfr::test {
namespace {

constexpr int kWaitMs = 5000;

#if XFR_TEST_OPENSSL
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Ssl = std::unique_ptr<SSL, SslFree>;
using SslContext = std::unique_ptr<SSL_CTX, SslFree>;
using SslSession = std::unique_ptr<SSL_SESSION, SslFree>;

// Runs one OpenSSL call on the non-blocking socket until it is done, waiting
// as it asks (bounded); its last answer.
template <typename Call>
int untilDone(SSL* ssl, int fd, Deadline deadline, Call call) {
    for (;;) {
        ERR_clear_error();
        const int n = call();
        if (n > 0) return n;
        const int reason = SSL_get_error(ssl, n);
        const short events = reason == SSL_ERROR_WANT_READ ? POLLIN : reason == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0 || waitFor(fd, events, deadline) != WaitResult::Ready) return n;
    }
}

std::string tlsFailure() {
    char text[256] = "";
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    return text;
}
#endif

// One TCP connection, plain or inside TLS (always the client's side of it).
class Stream {
public:
    Stream() = default;
    explicit Stream(Fd fd) : fd_(std::move(fd)) {}

    explicit operator bool() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }

    bool send(std::string_view bytes, std::string& error) {
#if XFR_TEST_OPENSSL
        if (ssl_) {
            const Deadline deadline = deadlineIn(kWaitMs);
            while (!bytes.empty()) {
                const int n = untilDone(ssl_.get(), fd(), deadline, [&] {
                    return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
                });
                if (n <= 0) {
                    error = "TLS send: " + tlsFailure();
                    return false;
                }
                bytes.remove_prefix(static_cast<size_t>(n));
            }
            return true;
        }
#endif
        return sendAll(fd(), bytes, deadlineIn(kWaitMs), -1, error);
    }

    ReadResult receive(std::string& out, std::string& error) {
#if XFR_TEST_OPENSSL
        if (ssl_) {
            char buffer[16384];
            const int n = untilDone(ssl_.get(), fd(), deadlineIn(kWaitMs),
                                    [&] { return SSL_read(ssl_.get(), buffer, sizeof buffer); });
            if (n > 0) {
                out.append(buffer, static_cast<size_t>(n));
                return ReadResult::Data;
            }
            if (SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN) return ReadResult::Closed;
            error = "TLS receive: " + tlsFailure();
            return ReadResult::Failed;
        }
#endif
        return receiveSome(fd(), out, deadlineIn(kWaitMs), -1, error);
    }

    std::string receiveAll() {
        std::string bytes, error;
        ReadResult result;
        while ((result = receive(bytes, error)) == ReadResult::Data) {
        }
        EXPECT_EQ(result, ReadResult::Closed) << error;
        return bytes;
    }

    // An upload's end: close_notify first where TLS is on.
    void finish() {
#if XFR_TEST_OPENSSL
        if (ssl_) SSL_shutdown(ssl_.get());
        ssl_.reset();
#endif
        fd_.reset();
    }

#if XFR_TEST_OPENSSL
    // The client's handshake, the peer's certificate checked for `ip`; the
    // session of `resumed` offered again (servers that want the data
    // connections to resume the control connection's).
    bool startTls(SSL_CTX* context, const std::string& ip, SSL_SESSION* resumed, std::string& error) {
        ssl_.reset(SSL_new(context));
        SSL_set_fd(ssl_.get(), fd());
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), ip.c_str());
        if (resumed) SSL_set_session(ssl_.get(), resumed);
        if (untilDone(ssl_.get(), fd(), deadlineIn(kWaitMs), [&] { return SSL_connect(ssl_.get()); }) == 1) {
            return true;
        }
        error = "TLS handshake: " + tlsFailure() + " (verify: " +
                X509_verify_cert_error_string(SSL_get_verify_result(ssl_.get())) + ")";
        return false;
    }
    SSL* ssl() const { return ssl_.get(); }
#endif

private:
    Fd fd_;
#if XFR_TEST_OPENSSL
    Ssl ssl_;
#endif
};

enum class Data { Epsv, Eprt };

// Just enough FTP: one command, one complete reply, and the data connections
// of EPSV and EPRT on the control connection's own address.
class Dialogue {
public:
    bool open(const std::string& host, uint16_t port) {
        host_ = host;
        std::string error;
        control_ = Stream(connectTo(host, port, deadlineIn(kWaitMs), -1, error));
        if (!control_) ADD_FAILURE() << error;
        return static_cast<bool>(control_);
    }

    // The reply code, or -1 when no complete reply came.
    int reply() {
        text_.clear();
        std::string error;
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end == std::string::npos) {
                if (control_.receive(buffer_, error) != ReadResult::Data) return -1;
                continue;
            }
            const std::string line = buffer_.substr(0, end + 1);
            buffer_.erase(0, end + 1);
            text_ += line;
            // The last line of a reply repeats the code followed by a space.
            if (line.size() >= 4 && line.compare(0, 3, text_, 0, 3) == 0 && line[3] == ' ') {
                return std::stoi(text_.substr(0, 3));
            }
        }
    }

    int command(const std::string& line) {
        std::string error;
        if (!control_.send(line + "\r\n", error)) return -1;
        return reply();
    }

    const std::string& text() const { return text_; }
    const Stream& control() const { return control_; }

    // The data connection of the next transfer command: after EPSV, one to the
    // port it names; after EPRT, a listener for the server to connect to.
    // False (with a failure added) when the server refuses.
    bool prepareData(Data kind) {
        std::string error;
        listener_.reset();
        data_ = Stream();
        if (kind == Data::Epsv) {
            uint16_t port = 0;
            if (command("EPSV") != 229 || !epsvPort(text_, port)) {
                ADD_FAILURE() << "EPSV: " << text_;
                return false;
            }
            data_ = Stream(connectTo(host_, port, deadlineIn(kWaitMs), -1, error));
            if (!data_) ADD_FAILURE() << error;
            return static_cast<bool>(data_);
        }
        listener_ = listenOn(host_, 0, error);
        if (!listener_) {
            ADD_FAILURE() << error;
            return false;
        }
        const std::string family = host_.find(':') != std::string::npos ? "2" : "1";
        const std::string eprt = "EPRT |" + family + "|" + host_ + "|" + std::to_string(localPort(listener_.get())) + "|";
        if (command(eprt) != 200) {
            ADD_FAILURE() << eprt << ": " << text_;
            return false;
        }
        return true;
    }

    // After the transfer command's preliminary reply: the data connection,
    // accepted where the server connects, inside TLS where the control is.
    Stream* openData() {
        std::string error;
        if (listener_) data_ = Stream(acceptOne(listener_.get(), deadlineIn(kWaitMs), -1, error));
        if (!data_) {
            ADD_FAILURE() << "no data connection: " << error;
            return nullptr;
        }
        dataPeer_ = peerAddress(data_.fd());
#if XFR_TEST_OPENSSL
        if (tls_) {
            SslSession session(SSL_get1_session(control_.ssl()));
            if (!data_.startTls(tls_, host_, session.get(), error)) {
                ADD_FAILURE() << "data connection: " << error;
                return nullptr;
            }
        }
#endif
        return &data_;
    }

    // Runs a transfer: sends `upload`, or returns what came.
    std::string transfer(Data kind, const std::string& command, const std::string& upload = "") {
        if (!prepareData(kind)) return "";
        const int code = this->command(command);
        if (code != 150 && code != 125) {
            ADD_FAILURE() << command << ": " << text_;
            return "";
        }
        Stream* data = openData();
        if (!data) return "";
        std::string bytes, error;
        if (upload.empty()) {
            bytes = data->receiveAll();
        } else {
            EXPECT_TRUE(data->send(upload, error)) << error;
        }
        data->finish();
        EXPECT_EQ(reply(), 226) << command << ": " << text_;
        return bytes;
    }

    // Where the last data connection came from or went to: "[::1]:40000".
    const std::string& dataPeer() const { return dataPeer_; }

#if XFR_TEST_OPENSSL
    // AUTH TLS, the handshake checked for the host, PBSZ and PROT P once logged in.
    bool startTls(SSL_CTX* context) {
        std::string error;
        if (command("AUTH TLS") != 234) {
            ADD_FAILURE() << "AUTH TLS: " << text_;
            return false;
        }
        if (!control_.startTls(context, host_, nullptr, error)) {
            ADD_FAILURE() << error;
            return false;
        }
        tls_ = context;
        return true;
    }
#endif

    // "(|||40000|)" with any delimiter.
    static bool epsvPort(const std::string& text, uint16_t& port) {
        const size_t open = text.find('(');
        if (open == std::string::npos || open + 5 > text.size()) return false;
        const char delimiter = text[open + 1];
        if (text[open + 2] != delimiter || text[open + 3] != delimiter) return false;
        unsigned value = 0;
        size_t i = open + 4;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value <= 65535; ++i) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        }
        if (i == open + 4 || i >= text.size() || text[i] != delimiter || value == 0 || value > 65535) return false;
        port = static_cast<uint16_t>(value);
        return true;
    }

private:
    std::string host_;
    Stream control_;
    std::string buffer_;
    std::string text_;
    Fd listener_;
    Stream data_;
    std::string dataPeer_;
#if XFR_TEST_OPENSSL
    SSL_CTX* tls_ = nullptr;
#endif
};

#if XFR_TEST_OPENSSL
// Trusts the test CA alone; the host is checked per connection.
SslContext clientContext() {
    SslContext context(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(context.get(), TestCertificates::get().caFile().c_str(), nullptr);
    // A data connection that ends without close_notify still ends the download.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    return context;
}
#endif

// ---- the sockets of the fixtures on ::1 -------------------------------------------

TEST(Ipv6Sockets, ListenConnectAndNameBothEnds) {
    std::string error;
    Fd listener = listenOn("::1", 0, error);
    ASSERT_TRUE(listener) << error;
    const uint16_t port = localPort(listener.get());
    ASSERT_NE(port, 0);
    Fd client = connectTo("::1", port, deadlineIn(kWaitMs), -1, error);
    ASSERT_TRUE(client) << error;
    Fd server = acceptOne(listener.get(), deadlineIn(kWaitMs), -1, error);
    ASSERT_TRUE(server) << error;
    EXPECT_EQ(peerAddress(client.get()), "[::1]:" + std::to_string(port));
    EXPECT_EQ(peerAddress(server.get()), "[::1]:" + std::to_string(localPort(client.get())));
    ASSERT_TRUE(sendAll(client.get(), "ping", deadlineIn(kWaitMs), -1, error)) << error;
    std::string bytes;
    EXPECT_EQ(receiveSome(server.get(), bytes, deadlineIn(kWaitMs), -1, error), ReadResult::Data);
    EXPECT_EQ(bytes, "ping");

    // A port held on ::1 is held: the reservation's check sees it taken.
    EXPECT_FALSE(listenOn("::1", port, error));
}

TEST(Ipv6Sockets, AddressesTheyRefuse) {
    std::string error;
    // Names, brackets and scopes are not numeric addresses here.
    for (const char* address : {"[::1]", "localhost", "::1%lo", "::1::2", ""}) {
        error.clear();
        EXPECT_FALSE(listenOn(address, 0, error)) << address;
        EXPECT_EQ(error, std::string("bad address ") + address);
        EXPECT_FALSE(connectTo(address, 21, deadlineIn(kWaitMs), -1, error)) << address;
    }
    // A source address of the other family cannot be bound.
    EXPECT_FALSE(connectTo("::1", 21, deadlineIn(kWaitMs), -1, error, "127.0.0.1"));
    EXPECT_EQ(error.rfind("bind to 127.0.0.1", 0), 0u) << error;
}

// ---- logins and transfers on ::1 -------------------------------------------------

using Ipv6Case = std::tuple<ServerKind, bool>;  // the server, TLS

class Ipv6Servers : public ::testing::TestWithParam<Ipv6Case> {};

TEST_P(Ipv6Servers, LogsInAndTransfersThroughEpsvAndEprt) {
    const auto [kind, tls] = GetParam();
#if !XFR_TEST_OPENSSL
    if (tls) GTEST_SKIP() << "built without OpenSSL";
#endif
    RealServer server(kind, Loopback::V6, tls ? ServerTls{ServerTls::Mode::Explicit} : ServerTls{});
    XFR_REQUIRE_SERVER(server);
    EXPECT_EQ(server.host(), "::1");
    const std::string download("binary\0\r\n\xff down", 15);
    const std::string upload("up\r\n\0\x80 load", 11);
    ASSERT_TRUE(server.writeFile("d/down.bin", download));

    // Bound to ::1 alone: the same port on 127.0.0.1 has nobody.
    std::string error;
    EXPECT_FALSE(connectTo("127.0.0.1", server.port(), deadlineIn(kWaitMs), -1, error));

    Dialogue ftp;
    ASSERT_TRUE(ftp.open(server.host(), server.port()));
    EXPECT_EQ(peerAddress(ftp.control().fd()), "[::1]:" + std::to_string(server.port()));
    ASSERT_EQ(ftp.reply(), 220) << ftp.text();
#if XFR_TEST_OPENSSL
    SslContext context = clientContext();
    if (tls) {
        ASSERT_TRUE(ftp.startTls(context.get()));
    }
#endif
    EXPECT_EQ(ftp.command("USER " + server.user()), 331) << ftp.text();
    ASSERT_EQ(ftp.command("PASS " + server.password()), 230) << ftp.text();
    if (tls) {
        EXPECT_EQ(ftp.command("PBSZ 0"), 200) << ftp.text();
        EXPECT_EQ(ftp.command("PROT P"), 200) << ftp.text();
    }
    EXPECT_EQ(ftp.command("TYPE I"), 200) << ftp.text();
    ASSERT_EQ(ftp.command("FEAT"), 211) << ftp.text();
    EXPECT_NE(ftp.text().find(" EPSV"), std::string::npos) << ftp.text();
    EXPECT_NE(ftp.text().find(" EPRT"), std::string::npos) << ftp.text();

    ftp.transfer(Data::Epsv, "STOR up.bin", upload);
    std::string stored;
    EXPECT_TRUE(server.readFile("up.bin", stored));
    EXPECT_EQ(stored, upload);
    EXPECT_EQ(ftp.transfer(Data::Epsv, "RETR d/down.bin"), download);
    EXPECT_EQ(ftp.dataPeer().rfind("[::1]:", 0), 0u) << ftp.dataPeer();
    EXPECT_NE(ftp.transfer(Data::Epsv, "LIST d").find("down.bin"), std::string::npos);

    EXPECT_EQ(ftp.transfer(Data::Eprt, "RETR up.bin"), upload);
    EXPECT_EQ(ftp.dataPeer().rfind("[::1]:", 0), 0u) << "the server connected from " << ftp.dataPeer();
    ftp.transfer(Data::Eprt, "STOR d/up2.bin", download);
    EXPECT_TRUE(server.readFile("d/up2.bin", stored));
    EXPECT_EQ(stored, download);
    EXPECT_EQ(ftp.command("QUIT"), 221) << ftp.text();
}

INSTANTIATE_TEST_SUITE_P(AllServers, Ipv6Servers,
                         ::testing::Combine(::testing::ValuesIn(allServerKinds()), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(serverName(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "_Tls" : "_Plain");
                         });

#if XFR_TEST_OPENSSL
// The servers' certificate is valid for ::1 as for 127.0.0.1 and localhost,
// and for no other address.
TEST(TestCertificates, ServerCertificateNamesBothLoopbacks) {
    const TestCertificates& certificates = TestCertificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.why();
    FILE* file = std::fopen(certificates.cert("server").c_str(), "r");
    ASSERT_NE(file, nullptr);
    std::unique_ptr<X509, SslFree> certificate(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    ASSERT_TRUE(certificate);
    for (const char* ip : {"::1", "127.0.0.1"}) {
        EXPECT_EQ(X509_check_ip_asc(certificate.get(), ip, 0), 1) << ip;
    }
    EXPECT_EQ(X509_check_host(certificate.get(), "localhost", 0, 0, nullptr), 1);
    for (const char* ip : {"::2", "127.0.0.2", "0:0:0:0:0:ffff:7f00:1"}) {
        EXPECT_EQ(X509_check_ip_asc(certificate.get(), ip, 0), 0) << ip;
    }
}
#endif

// ---- the newer commands, on each family ------------------------------------------

// The reply's code and its first line's text, or the whole of a FEAT reply's
// feature lines (one line, "; " between them).
std::string answerOf(const Dialogue& ftp, int code) {
    if (code < 0) return "(no reply)";
    const std::string& text = ftp.text();
    if (text.compare(0, 4, "211-") == 0) {
        std::string features = "211:";
        size_t start = text.find('\n') + 1;
        while (start < text.size() && text.compare(start, 4, "211 ") != 0) {
            const size_t end = text.find('\n', start);
            features += " " + withoutLineEnd(text.substr(start, end - start + 1)).substr(1) + ";";
            start = end + 1;
        }
        return features;
    }
    return withoutLineEnd(text.substr(0, text.find('\n') + 1));
}

struct Answers {
    std::vector<std::pair<std::string, std::string>> items;  // the command, its answer
    void add(const std::string& command, const std::string& answer) { items.push_back({command, answer}); }
    std::string of(const std::string& command) const {
        for (const auto& [name, answer] : items) {
            if (name == command) return answer;
        }
        return "(not asked)";
    }
};

// Logs in to the server and asks it each command once; a data command's
// answer is its preliminary and final replies.
Answers askServer(const RealServer& server) {
    Answers answers;
    Dialogue ftp;
    if (!ftp.open(server.host(), server.port()) || ftp.reply() != 220 ||
        ftp.command("USER " + server.user()) != 331 || ftp.command("PASS " + server.password()) != 230) {
        ADD_FAILURE() << server.name() << " on " << server.host() << ": no login: " << ftp.text();
        return answers;
    }
    const std::string file = "facts.txt";
    auto ask = [&](const std::string& name, const std::string& command) {
        answers.add(name, answerOf(ftp, ftp.command(command)));
    };
    ask("FEAT", "FEAT");
    ask("OPTS UTF8 ON", "OPTS UTF8 ON");
    ask("MLST", "MLST " + file);
    ask("MFMT", "MFMT 20200102030405 " + file);

    // The data commands: EPSV and EPRT each carry one MLSD.
    for (Data kind : {Data::Epsv, Data::Eprt}) {
        const std::string name = kind == Data::Epsv ? "EPSV" : "EPRT";
        if (!ftp.prepareData(kind)) {
            answers.add(name, answerOf(ftp, -1));
            continue;
        }
        answers.add(name, answerOf(ftp, kind == Data::Epsv ? 229 : 200));
        const int code = ftp.command("MLSD");
        std::string answer = answerOf(ftp, code);
        if (code == 150 || code == 125) {
            Stream* data = ftp.openData();
            const std::string listing = data ? data->receiveAll() : "";
            if (data) data->finish();
            const int last = ftp.reply();
            answer += " / " + answerOf(ftp, last);
            EXPECT_NE(listing.find(file), std::string::npos) << server.name() << " MLSD: " << listing;
        }
        answers.add("MLSD after " + name, answer);
    }
    // What a client that falls back to the IPv4-only commands meets (their
    // answers depend on the family: kept, not compared).
    ask("PASV", "PASV");
    ask("PORT", "PORT " + hostPortText("127.0.0.1", unusedPort()));
    ftp.command("QUIT");
    return answers;
}

class ServerAnswers : public ::testing::TestWithParam<ServerKind> {};

TEST_P(ServerAnswers, NewerCommandsAnsweredAlikeOnBothFamilies) {
    RealServer server4(GetParam(), Loopback::V4);
    RealServer server6(GetParam(), Loopback::V6);
    XFR_REQUIRE_SERVER(server4);
    XFR_REQUIRE_SERVER(server6);
    for (const RealServer* server : {&server4, &server6}) ASSERT_TRUE(server->writeFile("facts.txt", "facts\n"));
    const Answers v4 = askServer(server4);
    const Answers v6 = askServer(server6);
    for (const auto& [command, answer6] : v6.items) {
        const std::string answer4 = v4.of(command);
        std::string key = command;
        for (char& c : key) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        RecordProperty("v6_" + key, answer6);
        RecordProperty("v4_" + key, answer4);
        // The same code, and for FEAT the same features: only addresses and
        // ports may differ.
        if (command == "PASV" || command == "PORT") continue;
        if (command == "FEAT") {
            EXPECT_EQ(answer6, answer4);
        } else if (answer6.rfind("1", 0) == 0) {
            // A preliminary reply's code tells whether the data connection
            // was open when the command came (125) or not yet (150): a race
            // of the test's own connect, so only the class must agree, and
            // the final reply behind it.
            EXPECT_EQ(answer6[0], answer4[0]) << command << "\nv6: " << answer6 << "\nv4: " << answer4;
            const size_t final6 = answer6.find(" / ");
            const size_t final4 = answer4.find(" / ");
            ASSERT_NE(final6, std::string::npos) << answer6;
            ASSERT_NE(final4, std::string::npos) << answer4;
            EXPECT_EQ(answer6.substr(final6, 6), answer4.substr(final4, 6)) << command;
        } else {
            EXPECT_EQ(answer6.substr(0, 3), answer4.substr(0, 3)) << command << "\nv6: " << answer6 << "\nv4: " << answer4;
        }
    }
    EXPECT_EQ(v6.items.size(), v4.items.size());
    EXPECT_EQ(v6.of("EPSV").substr(0, 3), "229");
    EXPECT_EQ(v6.of("EPRT").substr(0, 3), "200");
}

INSTANTIATE_TEST_SUITE_P(AllServers, ServerAnswers, ::testing::ValuesIn(allServerKinds()), ServerCaseName());

}  // namespace
}  // namespace xfr::test
