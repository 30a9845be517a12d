// Checks the test fixtures themselves with a bare socket client: the scripted
// server plays what it is told and records what came, and every real server
// starts, logs in and moves files both ways in passive and active mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture_wire.h"
#include "support/real_servers.h"
#include "support/scripted_server.h"
#include "support/test_sockets.h"

namespace xfr::test {
namespace {

// Drives the fixtures over plain sockets, with FTP spoken by a small client that sends one command
// and then reads one whole reply. Against the scripted server, each test lists the steps the
// server will play, walks the client through the same dialogue, and only then reads what the
// server recorded. Passive transfers connect to the port named in the 227 reply; active ones
// listen first and accept after the transfer command. The wire tests use no sockets: they pack
// steps and fields, unpack them and compare. The real servers go through one login and transfer
// sequence for each data mode.
constexpr int kWaitMs = 5000;

// Just enough FTP to drive the fixtures: one command, one complete reply.
class BareClient {
public:
    bool open(uint16_t port) {
        std::string error;
        control_ = connectTo("127.0.0.1", port, deadlineIn(kWaitMs), -1, error);
        if (!control_) ADD_FAILURE() << error;
        return static_cast<bool>(control_);
    }

    // The reply code, or -1 when no complete reply came.
    int reply() {
        text_.clear();
        std::string line, error;
        // The first line is compared with itself, so a one-line reply ends at once. With
        // "220-first line" the fourth character is '-', so reading goes on until "220 ready"
        // returns 220. Each line gets a fresh deadline, so the limit applies to each wait and not
        // to the whole reply.
        while (reader_.readLine(control_.get(), line, deadlineIn(kWaitMs), -1, error) ==
               ReadResult::Data) {
            text_ += line;
            // The last line of a reply repeats the code followed by a space.
            if (line.size() >= 4 && line.compare(0, 3, text_, 0, 3) == 0 && line[3] == ' ') {
                return std::stoi(text_.substr(0, 3));
            }
        }
        return -1;
    }

    // Returns -1 both when the send fails and when no complete reply follows. After a failed send,
    // text() still holds the previous reply, because only reply() clears it.
    int command(const std::string& line) {
        std::string error;
        if (!sendAll(control_.get(), line + "\r\n", deadlineIn(kWaitMs), -1, error)) return -1;
        return reply();
    }

    const std::string& text() const { return text_; }
    int fd() const { return control_.get(); }

private:
    Fd control_;
    LineReader reader_;
    std::string text_;
};

std::string readAll(int fd) {
    std::string bytes, error;
    // Ends on a close, a timeout or an error alike and returns what came until then, so callers
    // detect a short transfer by comparing the bytes.
    while (receiveSome(fd, bytes, deadlineIn(kWaitMs), -1, error) == ReadResult::Data) {
    }
    return bytes;
}

// Connects to the port a 227 reply names, on 127.0.0.1 whatever address it names.
Fd connectPassive(const std::string& reply) {
    std::string address, error;
    uint16_t port = 0;
    // Drops the three-digit code first, so that "227" cannot be taken for part of the address.
    if (!parseHostPort(reply.substr(3), address, port)) {
        ADD_FAILURE() << "no address in " << reply;
        return Fd();
    }
    Fd data = connectTo("127.0.0.1", port, deadlineIn(kWaitMs), -1, error);
    if (!data) ADD_FAILURE() << error;
    return data;
}

// ---- scripted server -------------------------------------------------------------

TEST(ScriptedServer, PlaysLoginPassiveDownload) {
    ScriptedServer server({
        Send("220-first line\r\n220 ready\r\n"),
        Login("bob", "secret"),
        Expect("PASV"), PassiveReply("10.1.2.3"),  // the client must use 127.0.0.1
        Expect("RETR a.txt"), Send("150 go\r\n"),
        DataSend({"abc", "de", "f"}, /*pauseMs=*/20), DataClose(),
        Send("226 done\r\n"),
        Expect("QUIT"), Send("221 bye\r\n")});

    BareClient client;
    ASSERT_TRUE(client.open(server.port()));
    EXPECT_EQ(client.reply(), 220);
    EXPECT_EQ(client.text(), "220-first line\r\n220 ready\r\n");
    EXPECT_EQ(client.command("USER bob"), 331);
    EXPECT_EQ(client.command("PASS secret"), 230);
    // A fatal check, because the next steps take the data port from this reply's text.
    ASSERT_EQ(client.command("PASV"), 227);
    EXPECT_NE(client.text().find("(10,1,2,3,"), std::string::npos) << client.text();
    Fd data = connectPassive(client.text());
    ASSERT_TRUE(data);
    EXPECT_EQ(client.command("RETR a.txt"), 150);
    EXPECT_EQ(readAll(data.get()), "abcdef");
    EXPECT_EQ(client.reply(), 226);
    EXPECT_EQ(client.command("QUIT"), 221);

    // Waits for the script to end before the recorded commands are compared, so that QUIT is
    // already among them.
    EXPECT_TRUE(server.waitFinished(kWaitMs)) << server.report();
    // The same commands in two forms: received() gives them without line ends, receivedBytes()
    // exactly as they were sent.
    EXPECT_EQ(server.received(),
              (std::vector<std::string>{"USER bob", "PASS secret", "PASV", "RETR a.txt", "QUIT"}));
    EXPECT_EQ(server.receivedBytes(), "USER bob\r\nPASS secret\r\nPASV\r\nRETR a.txt\r\nQUIT\r\n");
}

// The server connects to the PORT target, from 127.0.0.1 or from a foreign
// address, and keeps what the client uploads.
class ScriptedActive : public ::testing::TestWithParam<Peer> {};

TEST_P(ScriptedActive, ConnectsToPortTargetAndReceivesUpload) {
    ScriptedServer server({
        Send("220 ready\r\n"),
        ExpectPrefix("PORT "), Send("200 ok\r\n"),
        Expect("STOR b.txt"), Send("150 go\r\n"),
        ActiveConnect(GetParam()), DataReceive(),
        Send("226 done\r\n")});

    BareClient client;
    ASSERT_TRUE(client.open(server.port()));
    EXPECT_EQ(client.reply(), 220);
    std::string error;
    // Port 0 lets the system pick a free port. The listener must exist before PORT is sent, since
    // the command names its port and the server connects to it.
    Fd listener = listenOn("127.0.0.1", 0, error);
    ASSERT_TRUE(listener) << error;
    EXPECT_EQ(client.command("PORT " + hostPortText("127.0.0.1", localPort(listener.get()))), 200);
    EXPECT_EQ(client.command("STOR b.txt"), 150);
    Fd data = acceptOne(listener.get(), deadlineIn(kWaitMs), -1, error);
    ASSERT_TRUE(data) << error;
    std::string peer = peerAddress(data.get());
    EXPECT_EQ(peer.substr(0, peer.find(':')),
              GetParam() == Peer::Foreign ? "127.0.0.2" : "127.0.0.1");
    // The explicit length of 7 carries the zero byte and what follows it; without it the string
    // would end after "up".
    ASSERT_TRUE(sendAll(data.get(), std::string("up\0load", 7), deadlineIn(kWaitMs), -1, error));
    // Closing the connection marks the end of the upload. The script sends its 226 only after
    // DataReceive, so this must come before the reply is read.
    data.reset();
    EXPECT_EQ(client.reply(), 226);

    EXPECT_TRUE(server.waitFinished(kWaitMs)) << server.report();
    EXPECT_EQ(server.dataReceived(), std::vector<std::string>{std::string("up\0load", 7)});
}

INSTANTIATE_TEST_SUITE_P(Peers, ScriptedActive, ::testing::Values(Peer::Local, Peer::Foreign),
                         [](const auto& info) {
                             return info.param == Peer::Foreign ? "Foreign" : "Local";
                         });

TEST(ScriptedServer, MismatchFailsTheScriptAndClosesTheConnection) {
    // The third step must never be played: the wrong user name stops the script at the second.
    ScriptedServer server({Send("220 ready\r\n"), Expect("USER bob"), Send("331 never\r\n")});
    BareClient client;
    ASSERT_TRUE(client.open(server.port()));
    EXPECT_EQ(client.reply(), 220);
    EXPECT_EQ(client.command("USER alice"), -1);  // closed instead of answered

    EXPECT_FALSE(server.waitFinished(kWaitMs));
    ASSERT_EQ(server.failures().size(), 1u) << server.report();
    // Steps are counted from 1 in the message, so the Expect at index 1 is reported as step 2.
    EXPECT_EQ(server.failures()[0], "step 2 Expect(\"USER bob\"): got \"USER alice\"");
}

TEST(ScriptedServer, PartialLinesAndCustomPassiveReply) {
    // The greeting comes as "22", "0 rea" and "dy\r\n" with pauses between, and the client must
    // join them into one line. The passive reply has no parentheses, and {p1} and {p2} become the
    // two numbers of the data port.
    ScriptedServer server({
        Send("22"), Delay(30), Send("0 rea"), Delay(30), Send("dy\r\n"),
        Expect("PASV"), PassiveReplyText("227 =127,0,0,1,{p1},{p2}\r\n"),
        DataSend(Pieces("0123456789", 4)), DataClose(),
        Expect("QUIT")});
    BareClient client;
    ASSERT_TRUE(client.open(server.port()));
    EXPECT_EQ(client.reply(), 220);
    EXPECT_EQ(client.text(), "220 ready\r\n");
    ASSERT_EQ(client.command("PASV"), 227);
    // Compares just the 15 characters before the port numbers, which differ from run to run.
    EXPECT_EQ(client.text().substr(0, 15), "227 =127,0,0,1,") << client.text();
    Fd data = connectPassive(client.text());
    ASSERT_TRUE(data);
    EXPECT_EQ(readAll(data.get()), "0123456789");
    std::string error;
    // Sent directly and not through command(), because the script ends at this Expect and no reply
    // will come.
    ASSERT_TRUE(sendAll(client.fd(), "QUIT\r\n", deadlineIn(kWaitMs), -1, error));
    EXPECT_TRUE(server.waitFinished(kWaitMs)) << server.report();
}

TEST(ScriptedServer, SilentServerAndRefusedPort) {
    ScriptedServer silent({Silence()});
    BareClient client;
    ASSERT_TRUE(client.open(silent.port()));
    std::string bytes, error;
    // The wait runs out on every run, so it is kept to 200 ms. TimedOut, as opposed to Closed,
    // shows that the connection stays open while nothing is sent.
    EXPECT_EQ(receiveSome(client.fd(), bytes, deadlineIn(200), -1, error), ReadResult::TimedOut);

    Fd refused = connectTo("127.0.0.1", unusedPort(), deadlineIn(kWaitMs), -1, error);
    EXPECT_FALSE(refused);
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
}

TEST(ScriptedServer, StopsWhenTheClientNeverConnects) {
    // The destructor must not wait for the 5 s accept.
    ScriptedServer server({Send("220 ready\r\n")});
    EXPECT_NE(server.port(), 0);
}

// ---- the fixture host's messages (the Windows tests' scripts travel in them) ----

TEST(FixtureWire, ScriptsAndFieldsSurviveTheTrip) {
    // The length of 10 keeps the zero byte. "end" is a separate literal because its 'e' is a hex
    // digit and would otherwise be read as part of \xff.
    const std::string awkward = std::string("a b%c\r\n\0\x7f\xff", 10) + "end";
    Step group = Login("bob", "pass word");
    const std::vector<Step> steps = {
        Send("220 ready\r\n"), Delay(25), Expect(awkward), ExpectPrefix("PORT "), ExpectAny(),
        SkipUntil(""), PassiveReply(), PassiveReplyText("227 {p1},{p2}"), ActiveConnect(Peer::Foreign),
        DataSend({"", awkward, "x"}, 7), DataReceive(), DataStall(300), DataClose(), Close(), group,
        Silence()};
    std::vector<Step> back;
    ASSERT_TRUE(wire::unpackSteps(wire::packSteps(steps), back));
    // The sizes must agree before the loop uses one index for both lists.
    ASSERT_EQ(back.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(back[i].describe(), steps[i].describe()) << i;
        EXPECT_EQ(back[i].text, steps[i].text) << i;
        EXPECT_EQ(back[i].pieces, steps[i].pieces) << i;
        EXPECT_EQ(back[i].peer, steps[i].peer) << i;
        EXPECT_EQ(back[i].steps.size(), steps[i].steps.size()) << i;
    }
    // The loop compares only the number of nested steps, so this looks inside one group: index 14
    // is the login, and its third step is the PASS command.
    EXPECT_EQ(back[14].steps[2].text, "PASS pass word");

    const wire::Fields fields = {"script", "", awkward, "100%"};
    const std::string line = wire::encodeMessage(fields);
    // The first newline must also be the last character, so the line breaks inside the awkward
    // field have to travel escaped.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << quotedBytes(line);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    wire::Fields decoded;
    ASSERT_TRUE(wire::decodeMessage(line, decoded));
    EXPECT_EQ(decoded, fields);
}

TEST(FixtureWire, MalformedInputIsRefused) {
    wire::Fields fields;
    // A percent sign with nothing after it, with one digit, and with two characters that are not
    // hex digits.
    for (const char* line : {"bad%", "bad%4", "bad%zz"}) {
        EXPECT_FALSE(wire::decodeMessage(line, fields)) << line;
    }
    std::vector<std::string> items;
    // Items are a length, a colon and that many bytes. In turn: fewer bytes than announced, a
    // length that is no number, a negative one, a missing colon, and a length far beyond the data.
    for (const char* packed : {"3:ab", "x:ab", "-1:", "2ab", "99999999999:a"}) {
        EXPECT_FALSE(wire::unpackList(packed, items)) << packed;
    }
    std::vector<Step> steps;
    // Packed twice, since the inner list holds the fields of one step and the outer list holds the
    // steps. This one has all six fields but an unknown kind; the next has only two fields.
    const std::string unknownKind = wire::packList({wire::packList({"99", "", "0", "0", "", ""})});
    const std::string shortStep = wire::packList({wire::packList({"0", "text"})});
    EXPECT_FALSE(wire::unpackSteps(unknownKind, steps));
    EXPECT_FALSE(wire::unpackSteps(shortStep, steps));
}

// ---- real servers ----------------------------------------------------------------

enum class Mode { Passive, Active };

// GoogleTest finds this by argument-dependent lookup and uses it to print the mode of a failing
// case, so it must stay in the namespace of Mode.
void PrintTo(Mode mode, std::ostream* out) { *out << (mode == Mode::Passive ? "passive" : "active"); }

using RealCase = std::tuple<ServerKind, Mode>;

class RealServers : public ::testing::TestWithParam<RealCase> {
protected:
    // Runs a transfer command over a new data connection: sends `upload`, or
    // returns what the server sent.
    std::string transfer(BareClient& client, const std::string& command,
                         const std::string& upload = "") {
        std::string error;
        Fd data, listener;
        if (std::get<1>(GetParam()) == Mode::Passive) {
            EXPECT_EQ(client.command("PASV"), 227) << client.text();
            data = connectPassive(client.text());
        } else {
            listener = listenOn("127.0.0.1", 0, error);
            std::string port = hostPortText("127.0.0.1", localPort(listener.get()));
            EXPECT_EQ(client.command("PORT " + port), 200) << client.text();
        }
        int code = client.command(command);
        // FTP servers answer 125 when the data connection is already open and 150 when they are
        // about to open it; both are normal here.
        EXPECT_TRUE(code == 150 || code == 125) << command << ": " << client.text();
        // In active mode the server connects only once it has the transfer command, so accepting
        // any earlier would just wait. In passive mode the listener is empty and the connection
        // made above is kept.
        if (listener) data = acceptOne(listener.get(), deadlineIn(kWaitMs), -1, error);
        if (!data) {
            ADD_FAILURE() << command << ": no data connection: " << error;
            return "";
        }
        std::string bytes;
        // An empty upload selects a download, so this helper cannot store an empty file.
        if (upload.empty()) {
            bytes = readAll(data.get());
        } else {
            EXPECT_TRUE(sendAll(data.get(), upload, deadlineIn(kWaitMs), -1, error)) << error;
        }
        // The end of an upload is signalled by closing the data connection. If the reply were read
        // first, the server would still be waiting for data and no 226 would come.
        data.reset();
        EXPECT_EQ(client.reply(), 226) << command << ": " << client.text();
        return bytes;
    }
};

TEST_P(RealServers, LogsInAndTransfersBothWays) {
    RealServer server(std::get<0>(GetParam()));
    XFR_REQUIRE_SERVER(server);
    // Holds a zero byte, a line end and a byte above 127, with the length of 16 given so that the
    // zero byte does not cut it short.
    const std::string upload("binary\0\r\n\xff bytes", 16);
    const std::string download = "line one\r\nline two\r\n";
    ASSERT_TRUE(server.writeFile("d/down.txt", download));

    BareClient client;
    ASSERT_TRUE(client.open(server.port()));
    ASSERT_EQ(client.reply(), 220) << client.text();
    EXPECT_EQ(client.command("USER " + server.user()), 331) << client.text();
    ASSERT_EQ(client.command("PASS " + server.password()), 230) << client.text();
    // Binary type, so that line ends cross unchanged; in ASCII type a server may convert them and
    // the comparisons below would fail.
    EXPECT_EQ(client.command("TYPE I"), 200) << client.text();

    transfer(client, "STOR up.bin", upload);
    std::string stored;
    // Reads the stored file through the fixture and not over FTP, so a fault in the upload cannot
    // be hidden by a matching one in the download.
    EXPECT_TRUE(server.readFile("up.bin", stored));
    EXPECT_EQ(stored, upload);
    EXPECT_EQ(transfer(client, "RETR d/down.txt"), download);
    EXPECT_EQ(transfer(client, "RETR up.bin"), upload);
    EXPECT_EQ(client.command("QUIT"), 221) << client.text();
}

INSTANTIATE_TEST_SUITE_P(
    AllServers, RealServers,
    ::testing::Combine(::testing::ValuesIn(allServerKinds()),
                       ::testing::Values(Mode::Passive, Mode::Active)),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names and needs each to
        // be unique, hence the mode as a suffix to the server's name.
        return std::string(serverName(std::get<0>(info.param))) +
               (std::get<1>(info.param) == Mode::Passive ? "_Passive" : "_Active");
    });

}  // namespace
}  // namespace xfr::test
