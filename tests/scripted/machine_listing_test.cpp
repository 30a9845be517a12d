// MLSD listings against the scripted server, passive and active: the command
// of each list type with and without XFR_SET_MACHINE_LISTING and what FEAT
// listed, the lines of every shape stored byte for byte and read back by
// their facts, an overflow as for LIST, and AUTO_CALL off.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/library_test_support.h"
#include "support/scripted_server.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

// Drives directory listings against a scripted server over passive and active data connections,
// and checks the command the server receives, the bytes stored and the facts read back from them.
// A test builds the data steps with listing(), wraps them with session(), starts a ScriptedServer
// on the result, then connects channel 0 and asks for the list. The test parameter sets both the
// channel's passive setting and the script's data steps, so the two sides agree on who opens the
// data connection. Options that decide whether FEAT is sent must be set before connect(), because
// the script expects FEAT straight after the login.
enum class Mode { Passive, Active };

std::string modeName(const ::testing::TestParamInfo<Mode>& info) {
    return info.param == Mode::Passive ? "Passive" : "Active";
}

const std::string kWithMlst = "211-Features:\r\n MLST type*;size*;modify*;\r\n SIZE\r\n211 End\r\n";
const std::string kWithoutMlst = "211-Features:\r\n SIZE\r\n MDTM\r\n211 End\r\n";

// Members are constructed before the constructor body runs, so the library is attached when the
// body sets options on channel 0. They are destroyed in reverse order: the library goes first,
// then the settings guard.
class MachineListing : public ::testing::TestWithParam<Mode> {
protected:
    MachineListing() {
        useShortWaits(1500);
        xfrSetInteger(0, XFR_SET_PASSIVE, GetParam() == Mode::Passive ? 1 : 0);
        xfrSetInteger(0, XFR_SET_MACHINE_LIST_TYPES, 1);
    }
    SettingsGuard settingsGuard;
    AttachedLibrary library{1};

    // The greeting, the login and, when featReply is given, FEAT.
    static std::vector<Step> session(const std::string& featReply, const std::vector<Step>& steps) {
        // FEAT has to stand between the login and the first data step. An empty featReply leaves
        // the step out, so a client that sent FEAT anyway would not match the script.
        std::vector<Step> opening = greetAndLogin();
        if (!featReply.empty()) {
            opening.push_back(Expect("FEAT"));
            opening.push_back(Send(featReply));
        }
        return joinSteps({opening, steps, {Silence()}});
    }
    static std::vector<Step> listing(const std::string& command, const std::vector<std::string>& pieces,
                                     int pauseMs = 0) {
        // In active mode the server connects to the client only after its 150 reply; in passive
        // mode that step is absent. The 226 follows the closing of the data connection. A pauseMs
        // above 0 delays the first piece and is also handed to DataSend.
        std::vector<Step> steps = dataSetup(GetParam() == Mode::Passive);
        steps.push_back(Expect(command));
        steps.push_back(Send("150 Here comes the listing\r\n"));
        if (GetParam() == Mode::Active) steps.push_back(ActiveConnect());
        if (pauseMs > 0) steps.push_back(Delay(pauseMs));
        steps.push_back(DataSend(pieces, pauseMs));
        steps.push_back(DataClose());
        steps.push_back(Send("226 Transfer complete\r\n"));
        return steps;
    }
    void connect(const ScriptedServer& server) {
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << server.report();
    }
    static std::string fact(const std::string& text, int32_t line, int32_t code) {
        char buffer[256];
        // The returned length sizes the string, so it must not be negative: a negative value would
        // become a huge size_t. A fact that is absent is expected to give length 0 and thus an
        // empty string.
        const int32_t length = xfrExtract(text.c_str(), line, code, buffer, sizeof buffer - 1);
        return std::string(buffer, static_cast<size_t>(length));
    }
};

struct TypeCase {
    int32_t type;
    std::string argument;
    std::string command;
};

// Each list type's command on a server, with the list types' arguments.
void listEach(const std::vector<TypeCase>& cases, const ScriptedServer& server) {
    for (const TypeCase& c : cases) {
        // The buffer carries the argument in and the listing out. The '#' filling makes the copied
        // terminator the only one, so an argument left untouched reads back exactly. Arguments
        // must be shorter than 300 bytes, terminator included.
        std::vector<char> buffer(300, '#');
        std::memcpy(buffer.data(), c.argument.c_str(), c.argument.size() + 1);
        EXPECT_EQ(xfrGetList(0, c.type, buffer.data(), static_cast<int32_t>(buffer.size())), 0)
            << "type " << c.type << ": " << server.report();
        EXPECT_EQ(std::string(buffer.data()), c.argument) << "an empty listing leaves the argument";
    }
}

}  // namespace

TEST_P(MachineListing, CommandOfEachTypeBySettingAndFeatures) {
    // Each row is one session with its own server, and its types are requested in order. The
    // argument "a\r\nDELE b" must arrive as "MLSD a": the text is cut at the line break, so no
    // second command reaches the server. Types such as -1, 6 and 9 show that numbers outside the
    // named ones behave as a full listing, with the argument used for 6 and 9 but not for -1.
    const struct {
        const char* what;
        bool machineListing;
        std::string featReply;  // "" for no FEAT
        std::vector<TypeCase> types;
        bool machineTypes = true;  // XFR_SET_MACHINE_LIST_TYPES
    } setups[] = {
        // Without the setting, types 4 and 5 are what any type above 3 has been.
        {"machine types not asked for", false, "",
         {{XFR_LIST_MACHINE, "x", "LIST x"}, {XFR_LIST_MACHINE_ARG, "/pub", "LIST /pub"}}, false},
        {"machine types without FEAT", false, "",
         {{XFR_LIST_MACHINE, "ignored", "MLSD"}, {XFR_LIST_MACHINE_ARG, "/pub", "MLSD /pub"},
          {XFR_LIST_MACHINE_ARG, "a\r\nDELE b", "MLSD a"}, {XFR_LIST_FULL, "x", "LIST"},
          {6, "-a", "LIST -a"}}},
        {"setting on, MLST listed", true, kWithMlst,
         {{XFR_LIST_FULL, "x", "MLSD"}, {XFR_LIST_FULL_ARG, "/pub", "MLSD /pub"}, {-1, "x", "MLSD"},
          {9, "sub", "MLSD sub"}, {XFR_LIST_NAMES, "x", "NLST"}, {XFR_LIST_NAMES_ARG, "*.c", "NLST *.c"},
          {XFR_LIST_MACHINE, "x", "MLSD"}}},
        {"setting on, MLST not listed", true, kWithoutMlst,
         {{XFR_LIST_FULL, "x", "LIST"}, {XFR_LIST_FULL_ARG, "/pub", "LIST /pub"},
          {XFR_LIST_MACHINE, "x", "MLSD"}}},
        {"setting on, FEAT refused", true, "502 No\r\n", {{XFR_LIST_FULL, "x", "LIST"}}},
        {"FEAT read, setting off", false, kWithMlst, {{XFR_LIST_FULL, "x", "LIST"}}},
    };
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.what);
        std::vector<Step> steps;
        for (const TypeCase& c : setup.types) {
            // No pieces means the data connection opens and closes without a byte, which is why
            // listEach expects 0 from each call.
            for (const Step& s : listing(c.command, {})) steps.push_back(s);
        }
        ScriptedServer server(session(setup.featReply, steps));
        // The channel outlives the rows, so all three options are written every time; a row would
        // otherwise inherit those of the row before.
        xfrSetInteger(0, XFR_SET_MACHINE_LISTING, setup.machineListing ? 1 : 0);
        xfrSetInteger(0, XFR_SET_MACHINE_LIST_TYPES, setup.machineTypes ? 1 : 0);
        xfrSetInteger(0, XFR_SET_READ_FEATURES, setup.featReply.empty() ? 0 : 1);
        connect(server);
        listEach(setup.types, server);
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    }
}

TEST_P(MachineListing, LinesOfEveryShapeByteForByte) {
    const std::string lines =
        "type=cdir;modify=20240101120000;perm=flcdmpe; .\r\n"
        "Type=file;Size=1234;Modify=20240229235960.5;Perm=adfrw;Unique=8U3;UNIX.mode=0644; two words.txt\r\n"
        "type=file;size=7;x.vendor=1;; semi;colon=name\r\n"
        " no-facts-name\r\n"
        "type=file;size=1; caf\xE9\xFF\x01.bin\r\n"
        "type=dir;size=1234567890123456789012345678901234567890; big\r\n";
    // With 37 as the piece size, cuts fall inside lines: the first line alone is 49 bytes long.
    // The listing must be joined again without a lost or added byte.
    ScriptedServer server(session(kWithMlst, listing("MLSD", Pieces(lines, 37), 20)));
    xfrSetInteger(0, XFR_SET_MACHINE_LISTING, 1);
    connect(server);
    char buffer[1024];
    ASSERT_EQ(xfrGetList(0, XFR_LIST_FULL, buffer, sizeof buffer), static_cast<int32_t>(lines.size()))
        << server.report();
    const std::string text(buffer);
    EXPECT_EQ(text, lines);
    const struct {
        int32_t line;
        int32_t code;
        std::string value;
    } facts[] = {
        {1, XFR_FACT_TYPE, "cdir"},          {1, XFR_FACT_NAME, "."},
        {2, XFR_FACT_NAME, "two words.txt"}, {2, XFR_FACT_SIZE, "1234"},
        {2, XFR_FACT_MODIFY, "20240229235960"}, {2, XFR_FACT_PERM, "adfrw"},
        {2, XFR_FACT_UNIQUE, "8U3"},         {2, XFR_FACT_UNIX_MODE, "0644"},
        {3, XFR_FACT_NAME, "semi;colon=name"}, {3, XFR_FACT_MODIFY, ""},
        {4, XFR_FACT_NAME, "no-facts-name"}, {4, XFR_FACT_TYPE, ""},
        {5, XFR_FACT_NAME, "caf\xE9\xFF\x01.bin"},
        {6, XFR_FACT_SIZE, ""},              {6, XFR_FACT_NAME, "big"},
    };
    for (const auto& f : facts) {
        EXPECT_EQ(fact(text, f.line, f.code), f.value) << "line " << f.line << " code " << f.code;
    }
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

TEST_P(MachineListing, OverflowAsForList) {
    const std::string first(60, 'a'), second(60, 'b');
    // Two pieces of 60 make 120 bytes for a buffer of 100: the first fits, the second does not.
    // The pause of 150 between them lets the first be stored before the second arrives.
    std::vector<Step> steps = listing("MLSD", {first, second}, 150);
    // A second listing on the same connection shows that an overflow leaves the session usable.
    for (const Step& s : listing("MLSD /pub", {"type=file; a\r\n"})) steps.push_back(s);
    ScriptedServer server(session("", steps));
    connect(server);
    char buffer[100];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(xfrGetList(0, XFR_LIST_MACHINE, buffer, sizeof buffer), XFR_LIST_OVERFLOW) << server.report();
    EXPECT_EQ(std::string(buffer), first) << "the piece that did not fit is dropped whole";
    // The argument's limit, as for LIST: refused before anything is sent.
    std::string tooLong(256, 'p');
    // The stated room of 1000 is ample, so the refusal comes from the 256 characters of the
    // argument. The script has no step for this call.
    EXPECT_EQ(xfrGetList(0, XFR_LIST_MACHINE_ARG, tooLong.data(), 1000), XFR_BUFFER_SMALL);
    std::strcpy(buffer, "/pub");
    // 14 is the length of "type=file; a\r\n", the count of bytes stored over the argument.
    EXPECT_EQ(xfrGetList(0, XFR_LIST_MACHINE_ARG, buffer, sizeof buffer), 14) << server.report();
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

TEST_P(MachineListing, AutoCallOff) {
    const std::string lines = "type=file;size=3; a.txt\r\n";
    ScriptedServer server(session(kWithMlst, listing("MLSD", {lines})));
    xfrSetInteger(0, XFR_SET_MACHINE_LISTING, 1);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    // Steps the channel until it returns 0 for done or a negative error. Starting at 1 lets the
    // loop run at least once, and a repeated value means the state is waiting, so it sleeps a
    // moment. A positive result means 5000 steps were not enough.
    auto drive = [] {
        int32_t result = 1;
        for (int i = 0; i < 5000 && result > 0; ++i) {
            const int32_t before = result;
            result = xfrDriver(0);
            if (result == before) xfr::platform::sleepMs(1);
        }
        return result;
    };
    ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0);
    ASSERT_EQ(drive(), 0) << server.report();
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_FEATURES) & XFR_FEATURE_MLST, XFR_FEATURE_MLST);
    char buffer[64];
    // With AUTO_CALL off, 0 means only that the listing was started. The buffer is filled during
    // drive(), so it must stay alive until that returns.
    ASSERT_EQ(xfrGetList(0, XFR_LIST_FULL, buffer, sizeof buffer), 0);
    EXPECT_EQ(drive(), 0) << server.report();
    EXPECT_EQ(std::string(buffer), lines);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

INSTANTIATE_TEST_SUITE_P(Modes, MachineListing, ::testing::Values(Mode::Passive, Mode::Active), modeName);
