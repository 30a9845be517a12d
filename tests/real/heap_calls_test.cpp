// No heap calls between xfrAttach and xfrRelease: a whole session against
// each real server by dotted address, with a log, a download, an upload, a
// listing and the local file list, counted by a heap interposer linked into
// this executable (or, in sanitizer builds, by the sanitizer's allocator
// hooks, as the sanitizer owns malloc there).
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "support/library_test_support.h"
#include "support/real_servers.h"

using namespace xfrtest;
using namespace xfr::test;

// ---- the counter --------------------------------------------------------------

namespace {

// Only the thread that opened the window counts: the test's servers and
// GoogleTest run beside it and allocate as they like.
thread_local bool countingHere = false;
std::atomic<int> heapCalls{0};

struct HeapCall {
    char kind;  // 'm'alloc, 'c'alloc, 'r'ealloc, 'a'ligned, 'f'ree
    size_t size;
    void* caller;
};
constexpr int kCallsKept = 16;
HeapCall callsSeen[kCallsKept];

void noteHeapCall(char kind, size_t size, void* caller) {
    if (!countingHere) return;
    const int n = heapCalls.fetch_add(1, std::memory_order_relaxed);
    if (n < kCallsKept) callsSeen[n] = HeapCall{kind, size, caller};
}

void openWindow() {
    heapCalls.store(0);
    countingHere = true;
}

int closeWindow() {
    countingHere = false;
    return heapCalls.load();
}

// The calls seen, with the function that made each where the system knows it.
std::string describeCalls(int count) {
    std::string text;
    for (int i = 0; i < count && i < kCallsKept; ++i) {
        const HeapCall& call = callsSeen[i];
        Dl_info where{};
        const char* name = call.caller != nullptr && dladdr(call.caller, &where) != 0 && where.dli_sname
                               ? where.dli_sname
                               : "?";
        text += std::string("\n  ") + call.kind + " " + std::to_string(call.size) + " from " + name;
    }
    return text;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define XFR_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define XFR_HEAP_HOOKS 1
#endif
#endif

#ifdef XFR_HEAP_HOOKS
// From the sanitizers' allocator interface (not every compiler installs
// its header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*onAllocate)(const volatile void*, size_t), void (*onFree)(const volatile void*));

namespace {
void onAllocate(const volatile void*, size_t size) { noteHeapCall('m', size, nullptr); }
void onFree(const volatile void*) { noteHeapCall('f', 0, nullptr); }
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onAllocate, onFree);
}  // namespace

#else
// The C library's own entry points, which the replacements below pass on to.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);

void* malloc(size_t size) {
    noteHeapCall('m', size, __builtin_return_address(0));
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    noteHeapCall('c', count * size, __builtin_return_address(0));
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
    noteHeapCall('r', size, __builtin_return_address(0));
    return __libc_realloc(pointer, size);
}
void free(void* pointer) {
    if (pointer != nullptr) noteHeapCall('f', 0, __builtin_return_address(0));
    __libc_free(pointer);
}
void* memalign(size_t alignment, size_t size) {
    noteHeapCall('a', size, __builtin_return_address(0));
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    noteHeapCall('a', size, __builtin_return_address(0));
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    noteHeapCall('a', size, __builtin_return_address(0));
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) return ENOMEM;
    *out = pointer;
    return 0;
}
}
namespace {
const int hooksInstalled = 1;
}  // namespace
#endif

// The counter sees calls made by this program and calls the C library makes
// for itself (opendir obtains its buffer from the heap), and only in the window.
TEST(HeapCallCounter, SeesDirectAndLibraryInternalCalls) {
    ASSERT_GT(hooksInstalled, 0);
    void* (*volatile allocate)(size_t) = std::malloc;
    void* outside = allocate(10);
    std::free(outside);

    openWindow();
    void* inside = allocate(10);
    std::free(inside);
    const int direct = closeWindow();
    EXPECT_EQ(direct, 2) << describeCalls(direct);

    openWindow();
    DIR* dir = opendir(".");
    if (dir != nullptr) closedir(dir);
    const int internal = closeWindow();
    EXPECT_GE(internal, 2) << describeCalls(internal);
}

// ---- the session --------------------------------------------------------------

namespace {

struct SessionCase {
    ServerKind server;
    bool passive;
};

std::string caseName(const ::testing::TestParamInfo<SessionCase>& info) {
    return std::string(serverName(info.param.server)) + (info.param.passive ? "_Passive" : "_Active");
}

void PrintTo(const SessionCase& c, std::ostream* out) {
    *out << serverName(c.server) << (c.passive ? " passive" : " active");
}

std::vector<SessionCase> allCases() {
    std::vector<SessionCase> cases;
    for (ServerKind kind : allServerKinds()) {
        cases.push_back({kind, true});
        cases.push_back({kind, false});
    }
    return cases;
}

class HeapCallsInSession : public ::testing::TestWithParam<SessionCase> {
protected:
    HeapCallsInSession() { useShortWaits(5000); }
    SettingsGuard settingsGuard;
};

// Results gathered inside the window, checked after it.
struct Step {
    const char* what;
    int32_t expected;  // kPositive: any value above 0
    int32_t actual;
};
constexpr int32_t kPositive = INT32_MIN;

}  // namespace

TEST_P(HeapCallsInSession, NoneBetweenAttachAndRelease) {
    RealServer server(GetParam().server);
    XFR_REQUIRE_SERVER(server);
    const std::string download(70000, 'd');
    ASSERT_TRUE(server.writeFile("down.bin", download));
    TempDir dir;
    writeFile(dir.file("up.bin"), std::string(50000, 'u'));
    // Every text the session passes is made before the window opens.
    const std::string logPath = dir.file("session.log");
    const std::string localDir = dir.path();
    const std::string host = server.host();
    const std::string user = server.user();
    const std::string password = server.password();
    ASSERT_EQ(host, "127.0.0.1");
    static char listing[16384];
    static char localNames[4096];
    static char serverDir[256];
    static char fileTime[32];

    ASSERT_GT(xfrAttach(1, 0), 0);
    Step steps[] = {
        {"log file", kPositive, 0}, {"local dir", 0, 0},   {"port", kPositive, 0},
        {"passive", GetParam().passive ? 1 : 0, 0},         {"connect", 0, 0},
        {"log text", kPositive, 0}, {"mode B", 0, 0},      {"get", 0, 0},
        {"put", 0, 0},              {"missing", XFR_SERVER_ERROR, 0},
        {"list", kPositive, 0},     {"local list", 3, 0},  {"pwd", 1, 0},
        {"size", 50000, 0},         {"mdtm", 19, 0},       {"noop", 0, 0},
        {"close", 1, 0},
    };
    openWindow();
    int i = 0;
    steps[i++].actual = xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str());
    steps[i++].actual = xfrSetLocalDir(0, localDir.c_str());
    steps[i++].actual = xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    steps[i++].actual = xfrSetInteger(0, XFR_SET_PASSIVE, GetParam().passive ? 1 : 0);
    steps[i++].actual = xfrConnect(0, host.c_str(), user.c_str(), password.c_str());
    steps[i++].actual = xfrSetString(0, XFR_SET_LOG_TEXT, "connected");
    steps[i++].actual = xfrSetMode(0, 'B');
    steps[i++].actual = xfrGetFile(0, "down.bin");
    steps[i++].actual = xfrPutFile(0, "up.bin");
    steps[i++].actual = xfrGetFile(0, "missing.bin");  // the error exit and its texts
    steps[i++].actual = xfrGetList(0, XFR_LIST_FULL, listing, sizeof listing);
    steps[i++].actual = xfrGetLocalFList(0, localNames, sizeof localNames);  // log, up, down
    steps[i++].actual = xfrGetServerDir(0, serverDir, sizeof serverDir - 1);
    steps[i++].actual = xfrGetFileSize(0, "up.bin");
    steps[i++].actual = xfrGetFileTime(0, "up.bin", fileTime, sizeof fileTime);
    steps[i++].actual = xfrCommand(0, "NOOP");
    steps[i++].actual = xfrClose(0);
    const int calls = closeWindow();
    xfrRelease();
    ASSERT_EQ(static_cast<size_t>(i), std::size(steps));

    for (const Step& step : steps) {
        if (step.expected == kPositive) {
            EXPECT_GT(step.actual, 0) << step.what << "\n" << readFile(logPath);
        } else {
            EXPECT_EQ(step.actual, step.expected) << step.what << "\n" << readFile(logPath);
        }
    }
    EXPECT_EQ(readFile(dir.file("down.bin")), download);
    EXPECT_EQ(calls, 0) << "heap calls:" << describeCalls(calls);
}

INSTANTIATE_TEST_SUITE_P(All, HeapCallsInSession, ::testing::ValuesIn(allCases()), caseName);
