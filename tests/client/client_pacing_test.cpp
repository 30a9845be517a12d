// How the client waits for a slow server: between the steps it waits in a
// poll on the socket the library names, so a reply that comes after 300 ms
// costs a handful of driver steps, not one per millisecond. The steps are
// counted as the receives that found nothing (the log's "recv(n):-10035"
// lines), each one step that looked for the reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_runner.h"
#include "support/library_test_support.h"
#include "support/scripted_server.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

constexpr int kSlowReplyMs = 300;

// Receives that found nothing to read: driver steps that waited.
size_t emptyReceives(const std::string& log) {
    const std::string text = readFile(log);
    size_t count = 0;
    for (size_t at = text.find("):-10035"); at != std::string::npos; at = text.find("):-10035", at + 1)) ++count;
    return count;
}

class ClientPacing : public ::testing::Test {
protected:
    ClientRun xfr(const ScriptedServer& server, std::vector<std::string> arguments) {
        std::vector<std::string> all{"--timeout", "10", "-H", "127.0.0.1:" + std::to_string(server.port()),
                                     "-u", "bob", "-p", "secret", "--log", log};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return runClient(all, {{"HOME", local.path()}}, local.path());
    }

    TempDir local;
    std::string log = local.file("session.log");
};

}  // namespace

TEST_F(ClientPacing, SlowRepliesCostAFewStepsEach) {
    // The login (the client's step loop) and a download (stepped one channel
    // at a time) each wait 300 ms for a reply, three times in all.
    const std::string data = randomBytes(100000, 61);
    ScriptedServer server(joinSteps({{Send("220 ready\r\n"), Expect("USER bob"), Send("331 password\r\n"),
                                      Expect("PASS secret"), Delay(kSlowReplyMs), Send("230 in\r\n"),
                                      Expect("TYPE I"), Send("200 binary\r\n"), Expect("SIZE slow.bin"),
                                      Send("213 " + std::to_string(data.size()) + "\r\n"), Expect("EPSV"),
                                      ExtendedPassiveReply(), Expect("RETR slow.bin"), Delay(kSlowReplyMs),
                                      Send("150 here\r\n"), DataSend({data}), DataClose(), Delay(kSlowReplyMs),
                                      Send("226 done\r\n"), Expect("QUIT"), Send("221 bye\r\n")}}));
    const ClientRun run = xfr(server, {"get", "slow.bin"});
    ASSERT_EQ(run.status, 0) << describe(run) << server.report();
    EXPECT_TRUE(readFile(local.file("slow.bin")) == data);
    // Paced by 1 ms sleeps the three waits took some 900 steps; waiting on
    // the socket, at most one step per 100 ms of the loop's longest wait
    // and a few around each reply.
    EXPECT_LT(emptyReceives(log), 40u) << readFile(log);
}
