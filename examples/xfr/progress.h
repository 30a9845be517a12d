// The progress line of a transfer: bytes, percent and a bar when the size is
// known, the rate and the time left; redrawn in place on a terminal. Without
// a bar, one summary line is printed when the transfer ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace xfrclient {

// "512 B", "1.5 KiB", "3.0 MiB", ...
std::string formatBytes(uint64_t bytes);
// "0:07", "12:30", "1:02:03"
std::string formatDuration(double seconds);

// One progress line of at most `width` characters. `total` < 0: size unknown.
std::string progressLine(const std::string& label, uint64_t bytes, int64_t total, double seconds,
                         bool done, int width);

class Progress {
public:
    enum class Style { Bar, Summary, Silent };

    Progress(std::FILE* out, Style style, std::string label, int64_t total, int width);

    // Redraws the bar, at most ten times a second.
    void update(uint64_t bytes);
    // The final bar and a line end, or the summary line when it went well.
    void finish(uint64_t bytes, bool succeeded);
    double elapsed() const;

private:
    void draw(uint64_t bytes, bool done);

    std::FILE* out_;
    Style style_;
    std::string label_;
    int64_t total_;
    int width_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
    bool drawn_ = false;
    size_t lastLength_ = 0;
};

}  // namespace xfrclient
