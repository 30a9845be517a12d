// XFR32.DLL as an application sees it: linked through its import library,
// loaded by name, its export and import tables, the __stdcall convention,
// the entry point's DisableThreadLibraryCalls, and calls from a second thread.
#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "xfr32.h"

namespace {

const std::vector<std::string>& exportedNames() {
    static const std::vector<std::string> names = {
        "xfrAbort",         "xfrAttach",        "xfrByteToShort",   "xfrClose",        "xfrCommand",
        "xfrConnect",       "xfrDebug",         "xfrDelFile",       "xfrDelServerDir", "xfrDriver",
        "xfrErrorText",     "xfrExtract",       "xfrFileLength",    "xfrGetDirFiles",  "xfrGetFile",
        "xfrGetFileSize",   "xfrGetFileTime",   "xfrGetInteger",    "xfrGetList",      "xfrGetLocalDir",
        "xfrGetLocalFList", "xfrGetLocalFSize", "xfrGetServerDir",  "xfrGetString",    "xfrGetTicks",
        "xfrHello",         "xfrIsConnected",   "xfrMakeServerDir", "xfrMatchFile",    "xfrPutDirFiles",
        "xfrPutFile",       "xfrRelease",       "xfrSetInteger",    "xfrSetLocalDir",  "xfrSetMode",
        "xfrSetServerDir",  "xfrSetString",     "xfrShortToByte",   "xfrSleep",        "xfrToInteger",
    };
    return names;
}

HMODULE library() { return GetModuleHandleA("XFR32.DLL"); }

// A function of the DLL by its exported name, as the type the caller expects.
template <typename Function>
Function exported(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

const IMAGE_NT_HEADERS* headersOf(HMODULE module) {
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
}

template <typename T>
const T* at(HMODULE module, DWORD rva) {
    return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(module) + rva);
}

std::vector<std::string> exportsOf(HMODULE module) {
    const IMAGE_DATA_DIRECTORY& entry = headersOf(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    std::vector<std::string> names;
    if (entry.VirtualAddress == 0) return names;
    const auto* directory = at<IMAGE_EXPORT_DIRECTORY>(module, entry.VirtualAddress);
    const auto* nameTable = at<DWORD>(module, directory->AddressOfNames);
    for (DWORD i = 0; i < directory->NumberOfNames; ++i) names.push_back(at<char>(module, nameTable[i]));
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> importsOf(HMODULE module) {
    const IMAGE_DATA_DIRECTORY& entry = headersOf(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::vector<std::string> names;
    if (entry.VirtualAddress == 0) return names;
    for (const auto* import = at<IMAGE_IMPORT_DESCRIPTOR>(module, entry.VirtualAddress); import->Name != 0; ++import) {
        names.push_back(at<char>(module, import->Name));
    }
    return names;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string join(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += name + " ";
    return text;
}

TEST(Dll, ExportsExactlyTheFortyFunctionsUnderTheirPlainNames) {
    ASSERT_NE(library(), nullptr) << "XFR32.DLL is not loaded";
    const std::vector<std::string> names = exportsOf(library());
    EXPECT_EQ(names, exportedNames()) << "exported: " << join(names);
    for (const std::string& name : exportedNames()) {
        EXPECT_NE(GetProcAddress(library(), name.c_str()), nullptr) << name;
        const std::string decorated = name + "@4";
        EXPECT_EQ(GetProcAddress(library(), decorated.c_str()), nullptr) << decorated;
    }
}

// The GCC and C++ run-times are linked in: every DLL it imports is one of
// the system's own.
TEST(Dll, ImportsSystemDllsOnly) {
    const std::vector<std::string> imports = importsOf(library());
    ASSERT_FALSE(imports.empty());
    char system[MAX_PATH];
    char wow64[MAX_PATH] = "";
    ASSERT_GT(GetSystemDirectoryA(system, sizeof system), 0u);
    GetSystemWow64DirectoryA(wow64, sizeof wow64);  // empty on a 32-bit system
    for (const std::string& name : imports) {
        EXPECT_NE(lower(name).rfind("lib", 0), 0u) << name << " is no system DLL";
        const HMODULE module = GetModuleHandleA(name.c_str());
        ASSERT_NE(module, nullptr) << name;
        char path[MAX_PATH];
        ASSERT_GT(GetModuleFileNameA(module, path, sizeof path), 0u);
        const std::string folder = lower(std::string(path).substr(0, std::string(path).find_last_of('\\')));
        EXPECT_TRUE(folder == lower(system) || (wow64[0] != '\0' && folder == lower(wow64)))
            << name << " loaded from " << path;
    }
}

TEST(Dll, LoadsByNameAndCallsThroughGetProcAddress) {
    const HMODULE loaded = LoadLibraryA("XFR32.DLL");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded, library()) << "the same module as the import library's";
    using ToInteger = int32_t(__stdcall*)(const char*, int32_t, int32_t);
    const auto toInteger = exported<ToInteger>(loaded, "xfrToInteger");
    ASSERT_NE(toInteger, nullptr);
    EXPECT_EQ(toInteger("xx1234", 2, 4), 1234);
    EXPECT_TRUE(FreeLibrary(loaded));
    EXPECT_NE(library(), nullptr) << "still held by the import";
}

// Calls the three-argument xfrToInteger and measures how much of the stack
// the callee left: a __stdcall function pops its 12 bytes of arguments.
int32_t callMeasuringStack(void* function, const char* text, int32_t offset, int32_t count, uint32_t& left) {
    int32_t result;
    // ecx carries the count in and the bytes left on the stack out; edx is
    // the caller-saved register the call may change.
    uint32_t ecx = static_cast<uint32_t>(count);
    uint32_t edx = static_cast<uint32_t>(offset);
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %%ecx\n\t"
        "pushl %%edx\n\t"
        "pushl %%edi\n\t"
        "call *%%ebx\n\t"
        "movl %%esi, %%ecx\n\t"
        "subl %%esp, %%ecx\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "+c"(ecx), "+d"(edx)
        : "b"(function), "D"(text)
        : "esi", "memory", "cc");
    left = ecx;
    return result;
}

TEST(Dll, FunctionsAreStdcall) {
    void* function = exported<void*>(library(), "xfrToInteger");
    ASSERT_NE(function, nullptr);
    uint32_t left = 99;
    EXPECT_EQ(callMeasuringStack(function, "987", 0, 3, left), 987);
    EXPECT_EQ(left, 0u) << "the caller would have to pop " << left << " bytes: not __stdcall";
    // Through the import library, compiled with the header's XFR_CALL.
    EXPECT_EQ(xfrToInteger("42", 0, 2), 42);
}

// The functions the module imports from one DLL, by name.
std::vector<std::string> importedFunctions(HMODULE module, const std::string& dll) {
    const IMAGE_DATA_DIRECTORY& entry = headersOf(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::vector<std::string> names;
    for (const auto* import = at<IMAGE_IMPORT_DESCRIPTOR>(module, entry.VirtualAddress); import->Name != 0; ++import) {
        if (lower(at<char>(module, import->Name)) != lower(dll)) continue;
        for (const auto* thunk = at<IMAGE_THUNK_DATA>(module, import->OriginalFirstThunk); thunk->u1.AddressOfData != 0;
             ++thunk) {
            if (IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal)) continue;
            names.push_back(at<IMAGE_IMPORT_BY_NAME>(module, thunk->u1.AddressOfData)->Name);
        }
    }
    return names;
}

bool hasTlsDirectory(HMODULE module) {
    return headersOf(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS].VirtualAddress != 0;
}

// The loader keeps a flag per module for "no thread notifications"; it is
// what DisableThreadLibraryCalls sets. The entry layout is the loader's own
// (winternl.h shows its first fields): the flags follow BaseDllName.
constexpr ULONG kNoThreadCalls = 0x00040000;

bool threadCallsDisabled(HMODULE module, bool& found) {
    const auto* peb = reinterpret_cast<const PEB*>(NtCurrentTeb()->ProcessEnvironmentBlock);
    const LIST_ENTRY* head = &peb->Ldr->InMemoryOrderModuleList;
    found = false;
    int guard = 0;
    for (const LIST_ENTRY* link = head->Flink; link != head && ++guard < 1000; link = link->Flink) {
        const auto* entry = CONTAINING_RECORD(link, LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
        if (entry->DllBase != module) continue;
        found = true;
        // DllBase, EntryPoint, SizeOfImage, FullDllName, BaseDllName, Flags.
        const auto* base = reinterpret_cast<const unsigned char*>(&entry->DllBase);
        const size_t offset = 3 * sizeof(void*) + 2 * sizeof(UNICODE_STRING);
        ULONG flags;
        memcpy(&flags, base + offset, sizeof flags);
        return (flags & kNoThreadCalls) != 0;
    }
    return false;
}

// The entry point asks for no thread notifications. The loader grants that
// only to a module without static TLS: a DLL whose statically linked
// run-time keeps per-thread data (the MinGW one does, through TLS
// callbacks) keeps its notifications, which that run-time needs. That the
// call is made at load, with the DLL's own handle, .ci/windows.sh sees in
// Wine's trace of the calls.
TEST(Dll, EntryPointAsksForNoThreadNotifications) {
    const std::vector<std::string> kernel = importedFunctions(library(), "KERNEL32.dll");
    EXPECT_NE(std::find(kernel.begin(), kernel.end(), "DisableThreadLibraryCalls"), kernel.end())
        << "imports from KERNEL32: " << join(kernel);
    bool found = false;
    const bool disabled = threadCallsDisabled(library(), found);
    ASSERT_TRUE(found) << "XFR32.DLL not in the loader's list";
    EXPECT_EQ(disabled, !hasTlsDirectory(library()))
        << (disabled ? "notifications off" : "notifications on") << " for a module "
        << (hasTlsDirectory(library()) ? "with" : "without") << " static TLS";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Threads started after the load get no notification, and need none: a
// channel attached on one thread is used, logged and released on another.
TEST(Dll, ASecondThreadUsesTheLibrary) {
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    const std::string logPath = std::string(temp) + "xfr32-dll-thread.log";
    DeleteFileA(logPath.c_str());

    ASSERT_GT(xfrAttach(1, 0), 0);
    int32_t results[5] = {};
    char text[64] = {};
    char dir[300] = {};
    std::thread worker([&] {
        results[0] = xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str());
        results[1] = xfrGetLocalDir(0, dir, sizeof dir - 1);
        results[2] = xfrErrorText(0, XFR_NOT_COMPLETED, text, sizeof text);
        results[3] = xfrSetInteger(0, XFR_SET_CLOSE_LOG, 0);
        results[4] = xfrGetInteger(0, XFR_GET_VERSION);
    });
    worker.join();
    std::thread releaser([] { xfrRelease(); });
    releaser.join();

    EXPECT_GE(results[0], 0) << "log file " << logPath;
    EXPECT_GT(results[1], 0);
    EXPECT_EQ(std::string(dir).back(), '\\');
    EXPECT_EQ(results[2], 27);
    EXPECT_STREQ(text, "LIST/GET/PUT not completed.");
    EXPECT_GE(results[3], 0);
    EXPECT_GT(results[4], 0);
    const std::string log = readFile(logPath);
    EXPECT_NE(log.find("*** xfrGetLocalDir\r\n"), std::string::npos) << "log:\n" << log;
    EXPECT_NE(log.find(std::string("Local directory is '") + dir + "'\r\n"), std::string::npos) << "log:\n" << log;
    DeleteFileA(logPath.c_str());
    EXPECT_EQ(xfrGetLocalDir(0, dir, 10), XFR_NOT_ATTACHED) << "released from the other thread";
}

}  // namespace
