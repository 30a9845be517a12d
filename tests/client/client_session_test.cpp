// The xfr client's sessions: scripts in one login, resumed transfers,
// standard input and output, mirror and parallel batches against the real
// servers, and, against the scripted server where the bytes matter, sizes
// and offsets past 4 GiB and DOS listings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client_runner.h"
#include "support/library_test_support.h"
#include "support/real_servers.h"
#include "support/scripted_server.h"

using namespace xfrtest;
using namespace xfr::test;
namespace fs = std::filesystem;

namespace {

class ClientScripts : public ::testing::TestWithParam<ServerKind> {
protected:
    ClientScripts() : server(GetParam()) {}

    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> variables = serverVariables(server);
        variables["HOME"] = local.path();
        variables["TMPDIR"] = temporary.path();
        return variables;
    }

    std::string url(const std::string& path = "") const {
        return "ftp://" + server.user() + "@" + server.host() + ":" + std::to_string(server.port()) + "/" + path;
    }

    ClientRun xfr(std::vector<std::string> arguments, const ClientInput& input = {}) {
        arguments.insert(arguments.begin(), {"--timeout", "5"});
        return runClient(arguments, environment(), local.path(), input);
    }

    // Lines of the log that begin with `command` (S: lines, as sent).
    size_t sent(const std::string& log, const std::string& command) const {
        const std::string text = readFile(log);
        size_t count = 0;
        for (size_t at = text.find("S: " + command); at != std::string::npos; at = text.find("S: " + command, at + 1)) {
            ++count;
        }
        return count;
    }

    // The arguments of the log's `command` lines (S: lines, as sent), in order.
    std::vector<std::string> sentArguments(const std::string& log, const std::string& command) const {
        std::vector<std::string> arguments;
        std::istringstream text(readFile(log));
        for (std::string line; std::getline(text, line);) {
            const size_t at = line.find("S: " + command + " ");
            if (at == std::string::npos) continue;
            std::string argument = line.substr(at + command.size() + 4);
            if (!argument.empty() && argument.back() == '\r') argument.pop_back();
            arguments.push_back(argument);
        }
        return arguments;
    }

    RealServer server;
    TempDir local;
    TempDir temporary;  // TMPDIR: the client's stream directories go here
};


// Every file under `root`, relative, with its bytes.
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        files[relative] = entry.is_directory() ? "<dir>" : readFile(entry.path().string());
    }
    return files;
}

TEST_P(ClientScripts, CommandsRunInOneLogin) {
    XFR_REQUIRE_SERVER(server);
    writeFile(local.file("a.txt"), "alpha\n");
    const std::string log = local.file("session.log");
    const ClientRun run = xfr({"--log", log, "-e",
                               "mkdir d; cd d; put a.txt; mv a.txt 'b c.txt'; chmod 600 'b c.txt'; ls; hello; pwd",
                               url()});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "b c.txt")) << describe(run);
    EXPECT_TRUE(contains(run.out, "/d\n")) << describe(run);
    std::string stored;
    EXPECT_TRUE(server.readFile("d/b c.txt", stored) && stored == "alpha\n") << describe(run);
    struct stat info {};
    ASSERT_EQ(stat(server.path("d/b c.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(sent(log, "USER"), 1u) << readFile(log);
    EXPECT_EQ(sent(log, "RNFR"), 1u) << readFile(log);
    EXPECT_EQ(sent(log, "QUIT"), 1u) << readFile(log);
}

TEST_P(ClientScripts, AFailureStopsTheScriptUnlessMarked) {
    XFR_REQUIRE_SERVER(server);
    writeFile(local.file("a.txt"), "alpha\n");
    ClientRun run = xfr({"-e", "rm missing; put a.txt"});
    EXPECT_EQ(run.status, 5) << describe(run);
    std::string stored;
    EXPECT_FALSE(server.readFile("a.txt", stored)) << describe(run);

    run = xfr({"-e", "-rm missing; put a.txt; -get missing.txt; size a.txt"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.err, "rm missing: server said: 550")) << describe(run);
    EXPECT_TRUE(server.readFile("a.txt", stored) && stored == "alpha\n") << describe(run);
    EXPECT_TRUE(contains(run.out, "6\n")) << describe(run);

    // A usage error in any command stops the run before it connects.
    run = xfr({"-e", "put a.txt b.txt; get"});
    EXPECT_EQ(run.status, 2) << describe(run);
    EXPECT_FALSE(server.readFile("b.txt", stored)) << describe(run);
}

TEST_P(ClientScripts, ScriptsFromAFileAndFromStandardInput) {
    XFR_REQUIRE_SERVER(server);
    fs::create_directory(local.file("here"));
    writeFile(local.file("here/one two.txt"), "one two\n");
    writeFile(local.file("script"),
              "# uploads from a local directory\n"
              "lcd here\n"
              "put 'one two.txt' \"three four.txt\"   # renamed on the way\n"
              "get \"three four.txt\" back.txt\n");
    ClientRun run = xfr({"-f", "script"});
    ASSERT_EQ(run.status, 0) << describe(run);
    std::string stored;
    EXPECT_TRUE(server.readFile("three four.txt", stored) && stored == "one two\n") << describe(run);
    EXPECT_EQ(readFile(local.file("here/back.txt")), "one two\n");

    ClientInput input;
    input.useStdin = true;
    input.stdinData = "size 'three four.txt'\nrm 'three four.txt'\n";
    run = xfr({"-f", "-"}, input);
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "8\n") << describe(run);
    EXPECT_FALSE(server.readFile("three four.txt", stored));
}

TEST_P(ClientScripts, ScriptsTellABadPasswordFromAMissingFile) {
    XFR_REQUIRE_SERVER(server);
    std::map<std::string, std::string> variables = environment();
    variables["XFR_PASSWORD"] = "wrong";
    // pure-ftpd answers a wrong password only after a pause of several seconds.
    ClientRun run = runClient({"--timeout", "20", "-e", "get missing.bin"}, variables, local.path());
    EXPECT_EQ(run.status, 4) << describe(run);
    run = xfr({"-e", "get missing.bin"});
    EXPECT_EQ(run.status, 5) << describe(run);
}

TEST_P(ClientScripts, ResumedDownloadStartsAtTheLocalSize) {
    XFR_REQUIRE_SERVER(server);
    const std::string bytes = randomBytes(300000, 7);
    ASSERT_TRUE(server.writeFile("big.bin", bytes));
    writeFile(local.file("big.bin"), bytes.substr(0, 100000));
    const std::string log = local.file("get.log");
    ClientRun run = xfr({"--log", log, "get", "-c", "big.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(readFile(local.file("big.bin")) == bytes) << describe(run);
    EXPECT_EQ(sent(log, "REST 100000"), 1u) << readFile(log);

    run = xfr({"get", "-c", "big.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "big.bin: already complete (300000 bytes)")) << describe(run);

    // A local file longer than the server's is no part of it: left alone.
    writeFile(local.file("long.bin"), bytes + "more");
    run = xfr({"get", "-c", "big.bin", "long.bin"});
    EXPECT_EQ(run.status, 6) << describe(run);
    EXPECT_TRUE(contains(run.err, "more than the server's 300000: not resumed")) << describe(run);
    EXPECT_EQ(readFile(local.file("long.bin")).size(), 300004u);
}

TEST_P(ClientScripts, ResumedUploadContinuesAtTheServerSize) {
    XFR_REQUIRE_SERVER(server);
    const std::string bytes = randomBytes(300000, 8);
    writeFile(local.file("up.bin"), bytes);
    ASSERT_TRUE(server.writeFile("up.bin", bytes.substr(0, 123457)));
    const std::string log = local.file("put.log");
    ClientRun run = xfr({"--log", log, "put", "-c", "up.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    std::string stored;
    ASSERT_TRUE(server.readFile("up.bin", stored));
    EXPECT_TRUE(stored == bytes) << stored.size() << " bytes on the server\n" << describe(run);
    // REST and STOR where the server takes REST, else APPE.
    EXPECT_EQ(sent(log, "REST 123457"), 1u) << readFile(log);
    EXPECT_EQ(sent(log, "STOR up.bin") + sent(log, "APPE up.bin"), 1u) << readFile(log);

    run = xfr({"put", "-c", "up.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "already complete")) << describe(run);
    // Nothing there yet: a plain upload.
    run = xfr({"put", "-c", "up.bin", "new.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(server.readFile("new.bin", stored) && stored == bytes) << describe(run);
}

TEST_P(ClientScripts, StandardOutputAndInput) {
    XFR_REQUIRE_SERVER(server);
    const std::string bytes = randomBytes(1500000, 9);
    ASSERT_TRUE(server.writeFile("out.bin", bytes));
    ClientRun run = xfr({"get", "out.bin", "-"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(run.out == bytes) << run.out.size() << " bytes on stdout\n" << run.err;
    EXPECT_TRUE(contains(run.err, "out.bin: 1500000 bytes")) << run.err;  // the summary on stderr

    ClientInput input;
    input.useStdin = true;
    input.stdinData = bytes;
    run = xfr({"put", "-", "in.bin"}, input);
    ASSERT_EQ(run.status, 0) << describe(run);
    std::string stored;
    EXPECT_TRUE(server.readFile("in.bin", stored) && stored == bytes) << stored.size() << " bytes\n" << describe(run);

    // An empty stream, and a refused one that writes nothing.
    input.stdinData.clear();
    run = xfr({"put", "-", "empty.bin"}, input);
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(server.readFile("empty.bin", stored) && stored.empty()) << describe(run);
    run = xfr({"get", "missing.bin", "-"});
    EXPECT_EQ(run.status, 5) << describe(run);
    EXPECT_EQ(run.out, "") << describe(run);
    // The pipes and their directories are gone.
    EXPECT_TRUE(fs::is_empty(temporary.path())) << "left in TMPDIR: " << fs::directory_iterator(temporary.path())->path();
}

TEST_P(ClientScripts, MirrorBothWaysAndOnlyNewer) {
    XFR_REQUIRE_SERVER(server);
    fs::create_directories(local.file("tree/sub/deeper"));
    fs::create_directories(local.file("tree/empty dir"));
    fs::create_directories(local.file("tree/with space"));
    writeFile(local.file("tree/a.txt"), "alpha\n");
    writeFile(local.file("tree/sub/b.bin"), randomBytes(100000, 10));
    writeFile(local.file("tree/sub/deeper/c.txt"), "charlie\n");
    writeFile(local.file("tree/with space/\xC3\xBC d.txt"), "delta\n");
    ASSERT_TRUE(server.makeDirectory("remote"));

    ClientRun run = xfr({"--no-progress", "mirror", "-R", "tree", "remote/tree"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(tree(server.path("remote/tree")), tree(local.file("tree"))) << describe(run);

    run = xfr({"--no-progress", "mirror", "remote/tree", "back"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(tree(local.file("back")), tree(local.file("tree"))) << describe(run);
    EXPECT_TRUE(contains(run.out, "4 files, 100020 bytes")) << describe(run);

    // Up to date both ways: nothing moves.
    run = xfr({"--no-progress", "mirror", "--only-newer", "remote/tree", "back"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "4 files up to date, nothing to transfer")) << describe(run);
    run = xfr({"--no-progress", "mirror", "-R", "--only-newer", "tree", "remote/tree"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "nothing to transfer")) << describe(run);

    // One file changed: a dry run names it and moves nothing, the mirror moves it alone.
    writeFile(local.file("tree/sub/deeper/c.txt"), "charlie, longer\n");
    run = xfr({"mirror", "-R", "--only-newer", "--dry-run", "tree", "remote/tree"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "put tree/sub/deeper/c.txt -> ")) << describe(run);
    EXPECT_TRUE(contains(run.out, "dry run: 1 files, 16 bytes to transfer; 3 up to date")) << describe(run);
    std::string stored;
    ASSERT_TRUE(server.readFile("remote/tree/sub/deeper/c.txt", stored));
    EXPECT_EQ(stored, "charlie\n");
    run = xfr({"--no-progress", "mirror", "-R", "--only-newer", "tree", "remote/tree"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "sub/deeper/c.txt: 16 bytes")) << describe(run);
    EXPECT_TRUE(contains(run.out, "1 file, 16 bytes")) << describe(run);
    run = xfr({"--no-progress", "mirror", "--only-newer", "remote/tree", "back"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(readFile(local.file("back/sub/deeper/c.txt")), "charlie, longer\n") << describe(run);
    EXPECT_TRUE(contains(run.out, "1 file, 16 bytes")) << describe(run);
}

// mirror -R learns which server directories are there from listings: the
// listing of the root's parent says whether the root is, each directory's
// listing which directories below it are. It used to enter every directory
// with CWD to find out. Only a name that a listing cannot answer for is
// entered: one starting with a dot, which most servers leave out.
TEST_P(ClientScripts, MirrorUploadFindsTheServersDirectoriesByListingNotByEnteringEach) {
    XFR_REQUIRE_SERVER(server);
    fs::create_directories(local.file("site/sub/deeper"));
    fs::create_directories(local.file("site/.hidden"));
    writeFile(local.file("site/a.txt"), "alpha\n");
    writeFile(local.file("site/sub/b.txt"), "bravo\n");
    writeFile(local.file("site/sub/deeper/c.txt"), "charlie\n");
    writeFile(local.file("site/.hidden/d.txt"), "delta\n");
    ASSERT_TRUE(server.makeDirectory("remote"));
    using Names = std::set<std::string>;
    auto asSet = [](const std::vector<std::string>& names) { return Names(names.begin(), names.end()); };

    // Nothing there yet: the listing of /remote says so, and all is made.
    const std::string log = local.file("fresh.log");
    ClientRun run = xfr({"--no-progress", "--log", log, "mirror", "-R", "site", "remote/site"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(tree(server.path("remote/site")), tree(local.file("site"))) << describe(run);
    EXPECT_EQ(sentArguments(log, "CWD"), std::vector<std::string>{}) << readFile(log);
    EXPECT_EQ(asSet(sentArguments(log, "MKD")),
              (Names{"/remote/site", "/remote/site/sub", "/remote/site/sub/deeper", "/remote/site/.hidden"}))
        << readFile(log);

    // One directory gone: only it is made again, and only its file moves.
    fs::remove_all(server.path("remote/site/sub/deeper"));
    const std::string again = local.file("again.log");
    run = xfr({"--no-progress", "--log", again, "mirror", "-R", "--only-newer", "site", "remote/site"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(tree(server.path("remote/site")), tree(local.file("site"))) << describe(run);
    EXPECT_TRUE(contains(run.out, "1 file, 8 bytes")) << describe(run);
    EXPECT_EQ(sentArguments(again, "MKD"), std::vector<std::string>{"/remote/site/sub/deeper"}) << readFile(again);
    for (const std::string& directory : sentArguments(again, "CWD")) {
        EXPECT_TRUE(directory == "/remote/site/.hidden" || directory == "/") << directory << "\n" << readFile(again);
    }
}

TEST_P(ClientScripts, ParallelBatchesOverSeveralChannels) {
    XFR_REQUIRE_SERVER(server);
    fs::create_directory(local.file("out"));
    std::map<std::string, std::string> files;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        files[name] = randomBytes(20000 + static_cast<size_t>(i) * 1000, 20 + static_cast<unsigned>(i));
        writeFile(local.file("out/" + name), files[name]);
    }
    const std::string log = local.file("batch.log");
    ClientRun run = xfr({"--no-progress", "--log", log, "-P", "4", "mput", "out/*.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    for (const auto& [name, bytes] : files) {
        std::string stored;
        EXPECT_TRUE(server.readFile(name, stored) && stored == bytes) << name << "\n" << describe(run);
        EXPECT_TRUE(contains(run.out, name + ": " + std::to_string(bytes.size()) + " bytes")) << describe(run);
    }
    // Each of the four channels has its log, and moved files.
    for (const char* suffix : {"", ".1", ".2", ".3"}) {
        EXPECT_GE(sent(log + suffix, "STOR"), 1u) << log + suffix;
    }

    fs::create_directory(local.file("in"));
    run = xfr({"--progress", "mget", "-P", "3", "f*.bin", "in"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "[20/20]  100% [")) << describe(run);
    for (const auto& [name, bytes] : files) EXPECT_TRUE(readFile(local.file("in/" + name)) == bytes) << name;

    ASSERT_TRUE(server.makeDirectory("m"));
    run = xfr({"-q", "-P", "8", "mirror", "-R", "out", "m/out"});
    ASSERT_EQ(run.status, 0) << describe(run);
    run = xfr({"-q", "-P", "8", "-e", "cd m; mirror out copy"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(tree(local.file("copy")), tree(local.file("out"))) << describe(run);
}

// --pipeline: each transfer's command goes while its data connection is
// still connecting, and the files arrive as they are.
TEST_P(ClientScripts, PipelinedBatchesArriveWhole) {
    XFR_REQUIRE_SERVER(server);
    fs::create_directory(local.file("out"));
    std::map<std::string, std::string> files;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "p" + std::to_string(i) + ".bin";
        files[name] = randomBytes(i == 0 ? 0 : 30000 + static_cast<size_t>(i) * 777, 60 + static_cast<unsigned>(i));
        writeFile(local.file("out/" + name), files[name]);
    }
    const std::string log = local.file("pipeline.log");
    ClientRun run = xfr({"--no-progress", "--pipeline", "--log", log, "-P", "2", "mput", "out/*.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    for (const auto& [name, bytes] : files) {
        std::string stored;
        EXPECT_TRUE(server.readFile(name, stored) && stored == bytes) << name << "\n" << describe(run);
    }
    EXPECT_TRUE(contains(readFile(log), "DataSock is connecting; the command goes now.")) << readFile(log);
    fs::create_directory(local.file("in"));
    run = xfr({"--no-progress", "--pipeline", "-P", "2", "mget", "p*.bin", "in"});
    ASSERT_EQ(run.status, 0) << describe(run);
    for (const auto& [name, bytes] : files) EXPECT_TRUE(readFile(local.file("in/" + name)) == bytes) << name;
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientScripts, ::testing::ValuesIn(allServerKinds()), ServerCaseName());

// ---- the scripted server: bytes and sizes exactly ------------------------------

class ClientScripted : public ::testing::Test {
protected:
    ClientRun xfr(const ScriptedServer& server, std::vector<std::string> arguments) {
        std::vector<std::string> all{"--timeout", "5", "-H", "127.0.0.1:" + std::to_string(server.port()),
                                     "-u", "bob", "-p", "secret"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return runClient(all, {{"HOME", local.path()}}, local.path());
    }

    static std::vector<Step> login() {
        return {Send("220 ready\r\n"), Login("bob", "secret"), Expect("TYPE I"), Send("200 binary\r\n")};
    }
    // A mirror's login reads FEAT; `features` are the lines of its answer.
    static std::vector<Step> mirrorLogin(const std::string& features = " SIZE\r\n") {
        return joinSteps({{Send("220 ready\r\n"), Login("bob", "secret")},
                          FeaturesReply(features),
                          {Expect("TYPE I"), Send("200 binary\r\n")}});
    }
    static std::vector<Step> quit() { return {Expect("QUIT"), Send("221 bye\r\n")}; }

    // A sparse file of `size` bytes whose last bytes are `tail`.
    void sparse(const std::string& path, uint64_t size, const std::string& tail) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
                  static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    std::string tailOf(const std::string& path, size_t count) {
        std::string bytes(count, '\0');
        const int fd = ::open(path.c_str(), O_RDONLY);
        const ssize_t got = pread(fd, bytes.data(), count, static_cast<off_t>(fs::file_size(path) - count));
        ::close(fd);
        bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return bytes;
    }

    TempDir local;
};

constexpr uint64_t kPastFourGigabytes = 4294967296ULL + 100;

TEST_F(ClientScripted, SizesPastFourGigabytesComeFromTheReply) {
    ScriptedServer server(joinSteps({login(), {Expect("SIZE big.iso"), Send("213 5000000000\r\n")}, quit()}));
    const ClientRun run = xfr(server, {"size", "big.iso"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "5000000000\n") << describe(run) << server.report();
}

TEST_F(ClientScripted, ADownloadShorterThanItsSizeIsIncomplete) {
    ScriptedServer server(joinSteps({login(),
                                {Expect("SIZE big.iso"), Send("213 5000000000\r\n"), Expect("EPSV"), ExtendedPassiveReply(),
                                 Expect("RETR big.iso"), Send("150 here\r\n"), DataSend({"only this"}), DataClose(),
                                 Send("226 done\r\n")},
                                quit()}));
    const ClientRun run = xfr(server, {"--progress", "get", "big.iso"});
    EXPECT_EQ(run.status, 7) << describe(run) << server.report();
    EXPECT_TRUE(contains(run.err, "incomplete: big.iso has 9 bytes, the server's file 5000000000")) << describe(run);
    EXPECT_TRUE(contains(run.out, "  0% [")) << describe(run);  // a percentage for a size past 4 GiB
}

TEST_F(ClientScripted, DownloadResumedPastTheLibrarysOffsets) {
    const std::string tail = randomBytes(100, 30);
    const std::string more = randomBytes(50, 31);
    sparse(local.file("big.iso"), kPastFourGigabytes, tail);
    ScriptedServer server(joinSteps({login(),
                                {Expect("SIZE big.iso"), Send("213 " + std::to_string(kPastFourGigabytes + 50) + "\r\n"),
                                 Expect("REST " + std::to_string(kPastFourGigabytes)), Send("350 from there\r\n"),
                                 Expect("EPSV"), ExtendedPassiveReply(), Expect("RETR big.iso"), Send("150 here\r\n"),
                                 DataSend({more}), DataClose(), Send("226 done\r\n")},
                                quit()}));
    const ClientRun run = xfr(server, {"get", "-c", "big.iso"});
    EXPECT_EQ(run.status, 0) << describe(run) << server.report();
    EXPECT_EQ(fs::file_size(local.file("big.iso")), kPastFourGigabytes + 50);
    EXPECT_TRUE(tailOf(local.file("big.iso"), 150) == tail + more);
    fs::remove(local.file("big.iso"));
}

TEST_F(ClientScripted, UploadResumedPastTheLibrarysOffsets) {
    const std::string tail = randomBytes(150, 32);
    sparse(local.file("big.iso"), kPastFourGigabytes + 50, tail);
    ScriptedServer server(joinSteps({login(),
                                {Expect("SIZE big.iso"), Send("213 " + std::to_string(kPastFourGigabytes) + "\r\n"),
                                 Expect("REST " + std::to_string(kPastFourGigabytes)), Send("350 from there\r\n"),
                                 Expect("EPSV"), ExtendedPassiveReply(), Expect("STOR big.iso"), Send("150 send\r\n"),
                                 DataReceive(), Send("226 done\r\n"), Expect("SIZE big.iso"),
                                 Send("213 " + std::to_string(kPastFourGigabytes + 50) + "\r\n")},
                                quit()}));
    const ClientRun run = xfr(server, {"put", "-c", "big.iso"});
    EXPECT_EQ(run.status, 0) << describe(run) << server.report();
    ASSERT_EQ(server.dataReceived().size(), 1u) << server.report();
    EXPECT_TRUE(server.dataReceived()[0] == tail.substr(100)) << server.dataReceived()[0].size() << " bytes";
    fs::remove(local.file("big.iso"));
}

// A server that refuses REST gets the rest with APPE; the SIZE after it
// decides: the whole file is done, a short one is incomplete (7).
TEST_F(ClientScripted, UploadResumedWithAppendWhereRestIsRefused) {
    const std::string bytes = randomBytes(3000, 33);
    writeFile(local.file("up.bin"), bytes);
    for (const auto& [sizeAfter, status] : std::vector<std::pair<size_t, int>>{{3000, 0}, {2999, 7}}) {
        ScriptedServer server(joinSteps({login(),
                                    {Expect("SIZE up.bin"), Send("213 1000\r\n"), Expect("REST 1000"),
                                     Send("502 REST not implemented\r\n"), Expect("EPSV"), ExtendedPassiveReply(),
                                     Expect("APPE up.bin"), Send("150 send\r\n"), DataReceive(),
                                     Send("226 done\r\n"), Expect("SIZE up.bin"),
                                     Send("213 " + std::to_string(sizeAfter) + "\r\n")},
                                    quit()}));
        const ClientRun run = xfr(server, {"put", "-c", "up.bin"});
        EXPECT_EQ(run.status, status) << describe(run) << server.report();
        ASSERT_EQ(server.dataReceived().size(), 1u) << server.report();
        EXPECT_TRUE(server.dataReceived()[0] == bytes.substr(1000)) << server.dataReceived()[0].size() << " bytes";
        if (status != 0) {
            EXPECT_TRUE(contains(run.err, "incomplete: the server's up.bin has 2999 bytes, the local file 3000"))
                << describe(run);
        }
    }
}

// Listings are driven step by step, their text growing in a buffer that
// does not report an overflow: one past the first buffer is read again
// whole, and an empty one with an argument prints nothing, not the argument.
TEST_F(ClientScripted, ListingsLongerThanTheFirstBufferAndEmptyOnes) {
    std::string lines;
    for (int i = 0; lines.size() < 150000; ++i) {
        lines += "-rw-r--r--    1 ftp      ftp         12345 Jan 02  2024 file" + std::to_string(i) + ".txt\r\n";
    }
    auto list = [&lines](const std::string& command, const std::string& text) {
        std::vector<Step> steps{Expect("EPSV"), ExtendedPassiveReply(), Expect(command), Send("150 list\r\n")};
        if (!text.empty()) steps.push_back(DataSend(Pieces(text, 1000)));
        steps.insert(steps.end(), {DataClose(), Send("226 done\r\n")});
        return steps;
    };
    ScriptedServer server(joinSteps({login(), list("LIST", lines), list("LIST", lines), list("LIST", lines),
                                list("LIST nothing", ""), quit()}));
    const ClientRun run = xfr(server, {"-e", "ls; ls nothing"});
    EXPECT_EQ(run.status, 0) << describe(run) << server.report();
    std::string expected = lines;
    for (size_t at = expected.find("\r\n"); at != std::string::npos; at = expected.find("\r\n", at)) {
        expected.erase(at, 1);
    }
    EXPECT_TRUE(run.out == expected) << run.out.size() << " bytes printed of " << expected.size() << "\n"
                                     << run.err << server.report();
}

TEST_F(ClientScripted, MirrorReadsDosListingsAndSkipsUnsafeNames) {
    auto list = [](const std::string& directory, const std::string& lines) {
        return std::vector<Step>{Expect("CWD " + directory), Send("250 ok\r\n"), Expect("EPSV"), ExtendedPassiveReply(),
                                 Expect("LIST"), Send("150 list\r\n"), DataSend({lines}), DataClose(),
                                 Send("226 done\r\n")};
    };
    auto retr = [](const std::string& path, const std::string& bytes) {
        return std::vector<Step>{Expect("EPSV"), ExtendedPassiveReply(), Expect("RETR " + path), Send("150 here\r\n"),
                                 DataSend({bytes}), DataClose(), Send("226 done\r\n")};
    };
    ScriptedServer server(joinSteps({mirrorLogin(),
                                {Expect("PWD"), Send("257 \"/\" is here\r\n")},
                                list("/pub",
                                     "01-02-24  10:30AM       <DIR>          sub dir\r\n"
                                     "01-02-24  10:31AM                 5 a.txt\r\n"
                                     "01-02-24  10:32AM                 4 ..\\evil\r\n"
                                     "01-02-24  10:33AM       <DIR>          ..\r\n"),
                                list("/pub/sub dir", "12-31-2023  11:59PM                 3 b c.txt\r\n"),
                                {Expect("CWD /"), Send("250 ok\r\n")},
                                retr("/pub/a.txt", "hello"),
                                retr("/pub/sub dir/b c.txt", "abc"),
                                quit()}));
    const ClientRun run = xfr(server, {"--no-progress", "mirror", "pub"});
    EXPECT_EQ(run.status, 0) << describe(run) << server.report();
    EXPECT_EQ(tree(local.file("pub")), (std::map<std::string, std::string>{
                                            {"a.txt", "hello"}, {"sub dir", "<dir>"}, {"sub dir/b c.txt", "abc"}}))
        << describe(run);
    EXPECT_TRUE(contains(run.err, "skipping the unsafe name '..\\evil' in /pub")) << describe(run);
    // The listing's time becomes the local file's, for the next --only-newer.
    std::tm parts{};
    parts.tm_year = 124;
    parts.tm_mon = 0;
    parts.tm_mday = 2;
    parts.tm_hour = 10;
    parts.tm_min = 31;
    struct stat info {};
    ASSERT_EQ(stat(local.file("pub/a.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, timegm(&parts));
}

}  // namespace
