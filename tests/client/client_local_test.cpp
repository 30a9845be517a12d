// The xfr client's local side: downloads never write through symbolic links
// planted in the destination, mirror's partial files never take the final
// name, listings with NUL bytes or sizes the client cannot hold, and resumed
// downloads from a server that does not start at the offset it accepted.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "client_runner.h"
#include "support/library_test_support.h"
#include "support/real_servers.h"
#include "support/scripted_server.h"

using namespace xfrtest;
using namespace xfr::test;
namespace fs = std::filesystem;

namespace {

// Every file under `root`, relative, with its bytes ("<dir>", "<link>").
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = entry.path().lexically_relative(root).string();
        files[relative] = entry.is_symlink()     ? "<link>"
                          : entry.is_directory() ? "<dir>"
                                                 : readFile(entry.path().string());
    }
    return files;
}

bool exists(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// A client run against a real server from a local directory of its own,
// with a directory outside it that planted links point into.
class ClientLocalFiles : public ::testing::TestWithParam<ServerKind> {
protected:
    ClientLocalFiles() : server(GetParam()) {}

    ClientRun xfr(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--timeout", "5", "--no-progress"});
        std::map<std::string, std::string> variables = serverVariables(server);
        variables["HOME"] = local.path();
        return runClient(arguments, variables, local.path());
    }

    // A file outside the local tree, with a link to it at `link` (relative to the local directory).
    std::string victim(const std::string& name, const std::string& link) {
        const std::string path = outside.file(name);
        writeFile(path, "not yours\n");
        fs::create_symlink(path, local.file(link));
        return path;
    }

    RealServer server;
    TempDir local;
    TempDir outside;
};

TEST_P(ClientLocalFiles, MirrorNeverWritesThroughPlantedLinks) {
    XFR_REQUIRE_SERVER(server);
    ASSERT_TRUE(server.makeDirectory("tree"));
    ASSERT_TRUE(server.makeDirectory("tree/sub"));
    ASSERT_TRUE(server.writeFile("tree/a.txt", "alpha\n"));
    ASSERT_TRUE(server.writeFile("tree/ok.txt", "from the server\n"));
    ASSERT_TRUE(server.writeFile("tree/c.txt", "charlie\n"));
    ASSERT_TRUE(server.writeFile("tree/sub/b.txt", "bravo\n"));
    fs::create_directory(local.file("back"));
    fs::create_directory(outside.file("dir"));
    // A file link, a directory link, and a stale partial file that is a link.
    const std::string fileVictim = victim("victim", "back/ok.txt");
    fs::create_symlink(outside.file("dir"), local.file("back/sub"));
    const std::string partialVictim = victim("partial-victim", "back/c.txt.part");

    ClientRun run = xfr({"mirror", "tree", "back"});
    EXPECT_EQ(run.status, 6) << describe(run);
    EXPECT_EQ(readFile(fileVictim), "not yours\n");
    EXPECT_EQ(readFile(partialVictim), "not yours\n");
    EXPECT_TRUE(fs::is_empty(outside.file("dir"))) << describe(run);
    EXPECT_EQ(tree(local.file("back")), (std::map<std::string, std::string>{{"a.txt", "alpha\n"},
                                                                             {"c.txt", "charlie\n"},
                                                                             {"ok.txt", "<link>"},
                                                                             {"sub", "<link>"}}))
        << describe(run);
    EXPECT_TRUE(contains(run.err, "cannot write to back/ok.txt: it is a symbolic link")) << describe(run);
    EXPECT_TRUE(contains(run.err, "the local directory back/sub is a symbolic link")) << describe(run);

    // The user's leave for directory links; a file link stays refused.
    run = xfr({"--follow-local-links", "mirror", "tree", "back"});
    EXPECT_EQ(run.status, 6) << describe(run);
    EXPECT_EQ(readFile(outside.file("dir/b.txt")), "bravo\n") << describe(run);
    EXPECT_EQ(readFile(fileVictim), "not yours\n");
    EXPECT_FALSE(contains(run.err, "back/sub")) << describe(run);

    // A target that is itself a link is no different from one inside it.
    fs::create_symlink(outside.file("dir"), local.file("linked"));
    run = xfr({"mirror", "tree", "linked"});
    EXPECT_EQ(run.status, 6) << describe(run);
    EXPECT_EQ(tree(outside.file("dir")), (std::map<std::string, std::string>{{"b.txt", "bravo\n"}})) << describe(run);
}

TEST_P(ClientLocalFiles, MgetAndGetNeverWriteThroughPlantedLinks) {
    XFR_REQUIRE_SERVER(server);
    ASSERT_TRUE(server.writeFile("a.txt", "alpha\n"));
    ASSERT_TRUE(server.writeFile("ok.txt", "from the server\n"));
    fs::create_directory(local.file("in"));
    const std::string fileVictim = victim("victim", "in/ok.txt");

    ClientRun run = xfr({"mget", "*.txt", "in"});
    EXPECT_EQ(run.status, 6) << describe(run);
    EXPECT_EQ(readFile(fileVictim), "not yours\n");
    EXPECT_EQ(readFile(local.file("in/a.txt")), "alpha\n") << describe(run);
    EXPECT_TRUE(contains(run.err, "cannot write to in/ok.txt: it is a symbolic link")) << describe(run);

    run = xfr({"get", "ok.txt", "in/ok.txt"});
    EXPECT_EQ(run.status, 6) << describe(run);
    EXPECT_EQ(readFile(fileVictim), "not yours\n");

    // The directory mget writes into, as a link: refused unless followed.
    fs::create_directory(outside.file("dir"));
    fs::create_symlink(outside.file("dir"), local.file("linked"));
    for (const char* directory : {"linked", "linked/"}) {
        run = xfr({"mget", "*.txt", directory});
        EXPECT_EQ(run.status, 6) << describe(run);
        EXPECT_TRUE(contains(run.err, "the local directory linked is a symbolic link")) << describe(run);
        EXPECT_TRUE(fs::is_empty(outside.file("dir"))) << describe(run);
    }
    run = xfr({"--follow-local-links", "mget", "*.txt", "linked"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(readFile(outside.file("dir/ok.txt")), "from the server\n") << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientLocalFiles, ::testing::ValuesIn(allServerKinds()), ServerCaseName());

// ---- the scripted server: listings and restarts byte for byte ------------------

class ClientLocalScripted : public ::testing::Test {
protected:
    ClientRun xfr(const ScriptedServer& server, std::vector<std::string> arguments, const ClientInput& input = {}) {
        std::vector<std::string> all{"--timeout", "5", "--no-progress", "-H",
                                     "127.0.0.1:" + std::to_string(server.port()), "-u", "bob", "-p", "secret"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return runClient(all, {{"HOME", local.path()}}, local.path(), input);
    }

    static std::vector<Step> login() {
        return {Send("220 ready\r\n"), Login("bob", "secret"), Expect("TYPE I"), Send("200 binary\r\n")};
    }
    // A mirror's login reads FEAT: this server has SIZE alone, so LIST
    // lists and no MDTM is asked.
    static std::vector<Step> mirrorLogin() {
        return joinSteps({{Send("220 ready\r\n"), Login("bob", "secret")},
                          FeaturesReply(" SIZE\r\n"),
                          {Expect("TYPE I"), Send("200 binary\r\n")}});
    }
    static std::vector<Step> quit() { return {Expect("QUIT"), Send("221 bye\r\n")}; }
    // A listing over a passive data connection, after CWD when `directory` is given.
    static std::vector<Step> listing(const std::string& directory, const std::string& command,
                                     const std::string& text) {
        std::vector<Step> steps;
        if (!directory.empty()) steps = {Expect("CWD " + directory), Send("250 ok\r\n")};
        const std::vector<Step> data{Expect("EPSV"),      ExtendedPassiveReply(), Expect(command), Send("150 list\r\n"),
                                     DataSend({text}), DataClose(),    Send("226 done\r\n")};
        steps.insert(steps.end(), data.begin(), data.end());
        return steps;
    }
    static std::vector<Step> retrieval(const std::string& path, const std::string& bytes,
                                       std::vector<std::string> pieces = {}, int pauseMs = 0) {
        if (pieces.empty()) pieces = {bytes};
        return {Expect("EPSV"), ExtendedPassiveReply(), Expect("RETR " + path), Send("150 here\r\n"),
                DataSend(pieces, pauseMs), DataClose(), Send("226 done\r\n")};
    }
    // The start of `mirror pub`: where the session is, and the listing of /pub.
    static std::vector<Step> mirrorListing(const std::string& text) {
        return joinSteps({{Expect("PWD"), Send("257 \"/\" is here\r\n")},
                          listing("/pub", "LIST", text),
                          {Expect("CWD /"), Send("250 ok\r\n")}});
    }

    TempDir local;
};

std::string fileLine(const std::string& size, const std::string& name) {
    return "-rw-r--r--   1 ftp      ftp      " + size + " Jan 02  2024 " + name;
}

// A NUL from the server ends its line; the lines after it are read on.
TEST_F(ClientLocalScripted, ANulInAListingEndsThatLineOnly) {
    std::string text;
    std::vector<std::vector<Step>> retrievals;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        text += fileLine("2", name) + (i == 1 ? std::string("\0 what follows the NUL\r\n", 24) : "\r\n");
        retrievals.push_back(retrieval("/pub/" + name, "f" + std::to_string(i % 10)));
        expected[name] = "f" + std::to_string(i % 10);
    }
    std::vector<std::vector<Step>> script{mirrorLogin(), mirrorListing(text)};
    script.insert(script.end(), retrievals.begin(), retrievals.end());
    script.push_back(quit());
    ScriptedServer server(joinSteps(script));
    ClientRun run = xfr(server, {"mirror", "pub"});
    EXPECT_EQ(run.status, 0) << describe(run) << server.report();
    EXPECT_EQ(tree(local.file("pub")), expected) << describe(run);

    // ls prints the listing whole, the NUL and the lines after it.
    ScriptedServer lister(joinSteps({login(), listing("", "LIST", text), quit()}));
    run = xfr(lister, {"ls"});
    EXPECT_EQ(run.status, 0) << describe(run) << lister.report();
    EXPECT_TRUE(contains(run.out, std::string("f1.txt\0 what follows", 20))) << describe(run);
    EXPECT_TRUE(contains(run.out, "f11.txt\n")) << describe(run);
}

// A size past what a file can have is named (as escaped server text) and
// makes the status 1; the rest of the listing is copied.
TEST_F(ClientLocalScripted, AnUnreadableSizeIsNamedNotDropped) {
    const std::string huge = fileLine("12345678901234567890", "huge\x1b]0;title\x07.iso");
    const std::string text = fileLine("5", "a.txt") + "\r\n" + huge + "\r\n";
    const std::string warning = "cannot read the size in the listing line '" + fileLine("12345678901234567890", "") +
                                "huge\\x1b]0;title\\x07.iso': left out\n";
    struct Case {
        std::vector<std::string> arguments;
        std::vector<Step> login;
        std::vector<Step> listed;
        std::string retrieved;
        std::string localFile;
    };
    const std::vector<Case> cases{
        {{"mirror", "pub"}, mirrorLogin(), mirrorListing(text), "/pub/a.txt", "pub/a.txt"},
        {{"mget", "*", "in"}, login(), listing("", "LIST", text), "a.txt", "in/a.txt"},
    };
    fs::create_directory(local.file("in"));
    for (const Case& c : cases) {
        ScriptedServer server(joinSteps({c.login, c.listed, retrieval(c.retrieved, "hello"), quit()}));
        const ClientRun run = xfr(server, c.arguments);
        EXPECT_EQ(run.status, 1) << describe(run) << server.report();
        EXPECT_TRUE(contains(run.err, "xfr: " + c.arguments[0] + ": " + warning)) << describe(run);
        EXPECT_EQ(readFile(local.file(c.localFile)), "hello") << describe(run);
    }
}

// Ctrl-C in the middle of a file: the final name keeps what it had (here
// the copy of an earlier run), and the partial file is gone. A partial file
// that a killed run left behind is replaced, not resumed.
TEST_F(ClientLocalScripted, AnInterruptedMirrorLeavesNoPartialFileUnderItsName) {
    const std::string bytes = randomBytes(200000, 41);
    const std::vector<Step> listed = mirrorListing(fileLine("200000", "slow.bin") + "\r\n");
    fs::create_directory(local.file("pub"));
    writeFile(local.file("pub/slow.bin"), "an earlier copy\n");
    const std::string final = local.file("pub/slow.bin");
    const std::string partial = local.file("pub/slow.bin.part");
    // Ctrl-C once the first bytes are in, wherever the client writes them.
    ClientInput input;
    input.interruptWhen = [&] {
        std::error_code error;
        const auto partialSize = fs::file_size(partial, error);
        if (!error && partialSize > 0) return true;
        const auto finalSize = fs::file_size(final, error);
        return !error && finalSize != 16;
    };
    {
        // Some 4 s for the whole file; the client aborts it after its first bytes.
        ScriptedServer server(
            joinSteps({mirrorLogin(), listed, retrieval("/pub/slow.bin", bytes, Pieces(bytes, 1000), 20), quit()}));
        const ClientRun run = xfr(server, {"mirror", "pub"}, input);
        EXPECT_EQ(run.status, 130) << describe(run) << server.report();
        EXPECT_TRUE(readFile(final) == "an earlier copy\n") << fs::file_size(final) << " bytes\n" << describe(run);
        EXPECT_FALSE(exists(partial)) << describe(run);
    }
    writeFile(partial, "left by a killed run");
    ScriptedServer server(joinSteps({mirrorLogin(), listed, retrieval("/pub/slow.bin", bytes), quit()}));
    const ClientRun run = xfr(server, {"mirror", "pub"});
    EXPECT_EQ(run.status, 0) << describe(run) << server.report();
    EXPECT_TRUE(readFile(final) == bytes) << fs::file_size(final) << " bytes\n" << describe(run);
    EXPECT_FALSE(exists(partial)) << describe(run);
}

// get -c after a part of 1000 bytes of a file of 3000. The size, from SIZE
// or else from a listing, tells whether what came after REST started at the
// offset: data of the whole file's length did not, and the local part is
// cut back to what it was. Without any size the download is not resumed.
TEST_F(ClientLocalScripted, AResumedDownloadMustStartAtItsOffset) {
    const std::string bytes = randomBytes(3000, 42);
    const std::string part = bytes.substr(0, 1000);
    const std::vector<Step> sizeRefused{Expect("SIZE big.bin"), Send("502 no SIZE here\r\n")};
    const std::vector<Step> sizeGiven{Expect("SIZE big.bin"), Send("213 3000\r\n")};
    auto listed = [](const std::string& text) { return listing("", "LIST big.bin", text); };
    auto restart = [](const std::string& data) {
        return std::vector<Step>{Expect("EPSV"),        ExtendedPassiveReply(), Expect("REST 1000"),
                                 Send("350 restarting at 1000\r\n"), Expect("RETR big.bin"),
                                 Send("150 here\r\n"), DataSend(Pieces(data, 700)), DataClose(),
                                 Send("226 done\r\n")};
    };
    struct Case {
        const char* what;
        std::vector<std::vector<Step>> steps;
        int status;
        std::string local;    // the local file afterwards
        std::string message;  // in stderr
    };
    const std::vector<Case> cases{
        {"the whole file after REST, with SIZE", {sizeGiven, restart(bytes)}, 7, part,
         "the server took REST 1000 but sent the whole file, from its start; big.bin is cut back to its 1000 bytes"},
        {"the whole file after REST, the size from a listing",
         {sizeRefused, listed(fileLine("3000", "big.bin") + "\r\n"), restart(bytes)}, 7, part,
         "the server took REST 1000 but sent the whole file, from its start"},
        {"the rest after REST, the size from a listing",
         {sizeRefused, listed(fileLine("3000", "big.bin") + "\r\n"), restart(bytes.substr(1000))}, 0, bytes, ""},
        {"no size at all", {sizeRefused, listed("total 0\r\n")}, 1, part,
         "cannot resume: the server gives the file's size neither for SIZE nor in a listing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(local.file("big.bin"), part);
        std::vector<std::vector<Step>> script{login()};
        script.insert(script.end(), c.steps.begin(), c.steps.end());
        script.push_back(quit());
        ScriptedServer server(joinSteps(script));
        const ClientRun run = xfr(server, {"get", "-c", "big.bin"});
        EXPECT_EQ(run.status, c.status) << describe(run) << server.report();
        EXPECT_TRUE(readFile(local.file("big.bin")) == c.local)
            << fs::file_size(local.file("big.bin")) << " bytes\n" << describe(run);
        EXPECT_TRUE(contains(run.err, c.message)) << describe(run);
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    }
}

}  // namespace
