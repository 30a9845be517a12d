/*
 * Turns byte counts and elapsed time into a single line of text and redraws it in place.
 * progressLine works from its arguments alone; the Progress object adds the start time, the redraw
 * limit and the length of the last line drawn. update drops calls that come too soon and passes
 * the others to draw, while finish goes to draw directly, so the last state is shown whatever the
 * limit says. A Summary style stays quiet until finish, and Silent prints nothing.
 */
#include "progress.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace xfrclient {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// The three dots count towards this length: a 40-character name is shown as "..." and its last 25
// characters.
constexpr size_t kLabelMax = 28;
constexpr int kBarMin = 10;

// The format must take a double and then a string, in that order.
std::string printed(const char* format, double value, const char* unit) {
    char text[32];
    std::snprintf(text, sizeof text, format, value, unit);
    return text;
}

// Right-aligned in a fixed width, so that the bar does not change its length
// as the numbers grow.
std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// A long name keeps its end, which tells files apart better than its start.
std::string shortLabel(const std::string& label) {
    if (label.size() <= kLabelMax) return label;
    return "..." + label.substr(label.size() - (kLabelMax - 3));
}

}  // namespace

std::string formatBytes(uint64_t bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // Stops at the last unit, so the index stays inside the table and 2048 TiB is printed as
    // "2048.0 TiB".
    while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024.0;
        ++unit;
    }
    return printed(value < 10.0 ? "%.2f %s" : "%.1f %s", value, units[unit]);
}

// Rounds to whole seconds before splitting, so 59.6 gives "1:00" and not "0:60". Zero and negative
// times give "0:00".
std::string formatDuration(double seconds) {
    const long total = seconds > 0 ? std::lround(seconds) : 0;
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    }
    return text;
}

std::string progressLine(const std::string& label, uint64_t bytes, int64_t total, double seconds,
                         bool done, int width) {
    const double rate = seconds > 0.0 ? static_cast<double>(bytes) / seconds : 0.0;
    const std::string rateText = padded(rate > 0.0 ? formatBytes(static_cast<uint64_t>(rate)) + "/s" : "--/s", 12);
    std::string head = shortLabel(label);
    std::string tail;
    std::string percent;
    // Stays negative while the size is unknown, which leaves out both percent and bar below.
    double fraction = -1.0;
    if (total >= 0) {
        const uint64_t whole = static_cast<uint64_t>(total);
        // An empty file would divide zero by zero; it counts as 0% until done and then as 100%.
        // The cap at 1.0 holds when more bytes arrive than announced.
        fraction = whole == 0 ? (done ? 1.0 : 0.0)
                              : std::min(1.0, static_cast<double>(bytes) / static_cast<double>(whole));
        char text[8];
        std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(fraction * 100.0));
        percent = text;
        tail = padded(formatBytes(bytes), 10) + " / " + formatBytes(whole) + "  " + rateText;
        if (done) {
            tail += "  in  " + padded(formatDuration(seconds), 5);
        } else if (rate > 0.0 && bytes <= whole) {
            tail += "  ETA " + padded(formatDuration(static_cast<double>(whole - bytes) / rate), 5);
        } else {
            tail += "  ETA --:--";
        }
    } else {
        tail = padded(formatBytes(bytes), 10) + "  " + rateText + "  " + (done ? "in " : "") + formatDuration(seconds);
    }

    std::string line = head + "  ";
    if (fraction >= 0.0) {
        line += percent + " ";
        // The 4 stands for the brackets and the two blanks after the bar. At width 80, a
        // 12-character start and a 46-character tail leave 79 - 62 = 17 cells.
        const int room = width - 1 - static_cast<int>(line.size() + tail.size() + 4);
        if (room >= kBarMin) {
            const int filled = static_cast<int>(fraction * room);
            line += "[" + std::string(static_cast<size_t>(filled), '#') +
                    std::string(static_cast<size_t>(room - filled), '.') + "] ";
        }
        line += " ";
    }
    line += tail;
    // The last column stays free, so that the line never wraps.
    if (width > 1 && line.size() > static_cast<size_t>(width - 1)) line.resize(static_cast<size_t>(width - 1));
    return line;
}

Progress::Progress(std::FILE* out, Style style, std::string label, int64_t total, int width)
    : out_(out),
      style_(style),
      label_(std::move(label)),
      total_(total),
      width_(width),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

double Progress::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::update(uint64_t bytes) {
    if (style_ != Style::Bar) return;
    const auto now = std::chrono::steady_clock::now();
    // The first call draws at once, because drawn_ is still false.
    if (drawn_ && now - lastDraw_ < kRedrawInterval) return;
    lastDraw_ = now;
    draw(bytes, false);
}

void Progress::finish(uint64_t bytes, bool succeeded) {
    if (style_ == Style::Bar) {
        // A failed transfer is drawn as not done, so it does not claim an "in" time.
        draw(bytes, succeeded);
        std::fputc('\n', out_);
        std::fflush(out_);
    } else if (style_ == Style::Summary && succeeded) {
        const double seconds = elapsed();
        std::string line = label_ + ": " + std::to_string(bytes) + " bytes in " +
                           printed("%.2f %s", seconds, "s");
        if (seconds > 0.0) {
            line += " (" + formatBytes(static_cast<uint64_t>(static_cast<double>(bytes) / seconds)) + "/s)";
        }
        std::fprintf(out_, "%s\n", line.c_str());
        std::fflush(out_);
    }
}

void Progress::draw(uint64_t bytes, bool done) {
    const std::string line = progressLine(label_, bytes, total_, elapsed(), done, width_);
    // Blanks over the rest of a longer earlier line; no terminal escapes, so
    // that a forced bar in a log file stays readable.
    const size_t pad = lastLength_ > line.size() ? lastLength_ - line.size() : 0;
    // The flush is needed because the line has no newline that would push it out.
    std::fprintf(out_, "\r%s%s", line.c_str(), std::string(pad, ' ').c_str());
    std::fflush(out_);
    lastLength_ = line.size();
    drawn_ = true;
}

}  // namespace xfrclient
