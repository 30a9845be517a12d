// Progress: a line redrawn in place on a terminal (bytes, percent and a bar
// when the size is known, the rate and the time left), or one summary line
// per file. A batch has one line for all its files.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace xfrclient {

enum class ProgressStyle { Bar, Summary, Silent };

// "512 B", "1.5 KiB", "3.0 MiB", ...
std::string formatBytes(uint64_t bytes);
// "0:07", "12:30", "1:02:03"
std::string formatDuration(double seconds);

// One line of at most `width` characters for one file; the label is escaped
// (terminal.h), as in the summary line. `bytes` is what the
// line shows (a resumed file's earlier part included), `total` < 0 when the
// size is unknown, `rate` in bytes a second.
std::string progressLine(const std::string& label, uint64_t bytes, int64_t total, double rate, double seconds,
                         bool done, int width);

// The line of a batch: "[ 12/200]  35%  3.4 MiB / 9.8 MiB  4.1 MiB/s  ETA 0:02".
std::string batchLine(size_t done, size_t files, uint64_t bytes, int64_t total, double rate, double seconds,
                      bool finished, int width);

// "name: 8388608 bytes in 0.31 s (25.8 MiB/s)"; for a resumed file the
// rate is that of the bytes moved, and ", resumed at N" follows.
std::string summaryLine(const std::string& label, uint64_t bytes, double seconds, uint64_t resumedAt = 0);

class Progress {
public:
    // `start`: bytes already there before this transfer (a resumed file).
    Progress(std::FILE* out, ProgressStyle style, std::string label, int64_t total, int width, uint64_t start = 0);

    // Redraws the bar, at most ten times a second; `moved` counts this transfer's bytes.
    void update(uint64_t moved);
    // The final bar and a line end, or the summary line when it went well.
    void finish(uint64_t moved, bool succeeded);
    double elapsed() const;

private:
    void draw(uint64_t moved, bool done);

    std::FILE* out_;
    ProgressStyle style_;
    std::string label_;
    int64_t total_;
    int width_;
    uint64_t start_;
    std::chrono::steady_clock::time_point begin_;
    std::chrono::steady_clock::time_point lastDraw_;
    bool drawn_ = false;
    size_t lastLength_ = 0;
};

class BatchProgress {
public:
    // `total` < 0: the bytes of the batch are not all known.
    BatchProgress(std::FILE* out, ProgressStyle style, size_t files, int64_t total, int width);

    void update(size_t done, uint64_t bytes);
    // A summary line for each file when there is no bar.
    void fileDone(const std::string& label, uint64_t bytes, double seconds);
    // Ends a bar drawn on a terminal line before a message goes out.
    void breakLine();
    // The final line: the bar's last state, or the batch's summary.
    void finish(size_t done, size_t failed, uint64_t bytes);

private:
    void draw(size_t done, uint64_t bytes, bool finished);
    double elapsed() const;

    std::FILE* out_;
    ProgressStyle style_;
    size_t files_;
    int64_t total_;
    int width_;
    std::chrono::steady_clock::time_point begin_;
    std::chrono::steady_clock::time_point lastDraw_;
    bool drawn_ = false;
    size_t lastLength_ = 0;
};

}  // namespace xfrclient
