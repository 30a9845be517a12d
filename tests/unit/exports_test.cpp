// The shared library exports the 40 xfr functions and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

// Lists the dynamic symbols of the built library with nm and compares the names as a set, so a
// missing function fails the test just as an extra one does. Adding or removing an export means
// changing the list and the count.
TEST(Exports, ExactlyTheFortyFunctions) {
    const std::set<std::string> expected = {
        "xfrAttach",        "xfrRelease",       "xfrDriver",      "xfrConnect",
        "xfrClose",         "xfrHello",         "xfrAbort",       "xfrIsConnected",
        "xfrGetFile",       "xfrPutFile",       "xfrGetList",     "xfrSetServerDir",
        "xfrGetServerDir",  "xfrDelFile",       "xfrGetFileSize", "xfrGetFileTime",
        "xfrMakeServerDir", "xfrDelServerDir",  "xfrSetMode",     "xfrCommand",
        "xfrSetInteger",    "xfrGetInteger",    "xfrSetString",   "xfrGetString",
        "xfrErrorText",     "xfrDebug",         "xfrGetLocalDir", "xfrSetLocalDir",
        "xfrGetLocalFList", "xfrGetLocalFSize", "xfrMatchFile",   "xfrExtract",
        "xfrFileLength",    "xfrGetDirFiles",   "xfrPutDirFiles", "xfrShortToByte",
        "xfrByteToShort",   "xfrGetTicks",      "xfrSleep",       "xfrToInteger",
    };
    // A set drops duplicates, so a name entered twice shows up here as a count below 40.
    ASSERT_EQ(expected.size(), 40u);
    // --defined-only leaves out the symbols the library merely imports.
    const std::string command = std::string("nm -D --defined-only ") + XFR_SHARED_LIBRARY;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        char address[64], type[8], name[256];
        // Lines without three fields are skipped.
        if (std::sscanf(line, "%63s %7s %255s", address, type, name) == 3) {
            exported.insert(name);
        }
    }
    ASSERT_EQ(pclose(pipe), 0) << command;
    EXPECT_EQ(exported, expected);
}
