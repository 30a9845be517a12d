// Small helpers shared by the library's tests: an attached library, a
// temporary directory, the global settings restored after a test, files read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/settings.h"
#include "xfr32.h"

namespace xfrtest {

// Attaches `channels` channels for the life of the object.
class AttachedLibrary {
public:
    explicit AttachedLibrary(int32_t channels = 1);
    ~AttachedLibrary();
    AttachedLibrary(const AttachedLibrary&) = delete;
    AttachedLibrary& operator=(const AttachedLibrary&) = delete;
    xfr::ChannelRecord& record(int32_t channel = 0) const;
};

// A fresh directory under the system's temporary directory, removed with its
// contents afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path, the platform's directory separator, name
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// Puts every global setting back as it was when the test began.
class SettingsGuard {
public:
    SettingsGuard();
    ~SettingsGuard();
    SettingsGuard(const SettingsGuard&) = delete;
    SettingsGuard& operator=(const SettingsGuard&) = delete;

private:
    struct Saved;
    Saved* saved_;
};

// Short waits so that no test waits for the 60-second defaults.
void useShortWaits(uint32_t responseWaitMs = 1500);

std::string readFile(const std::string& path);
// The last `keep` bytes of a log file, where a failure shows.
std::string logTail(const std::string& path, size_t keep = 20000);
void writeFile(const std::string& path, const std::string& content);
// The lines of a log file, split after each "\r\n" (the line ends kept off).
std::vector<std::string> readLogLines(const std::string& path);
// The text of a log line behind its "hh:mm:ss.mmm " stamp; fails the test
// when the line does not start with a stamp.
std::string unstamped(const std::string& line);
bool hasStamp(const std::string& line);
// size bytes of every value, the same for the same seed.
std::string randomBytes(size_t size, uint32_t seed);

}  // namespace xfrtest
