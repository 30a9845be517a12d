/*
 * Turns byte counts, sizes and elapsed time into status text and writes it to a given stream. A
 * draw call reads the clock, derives a rate and passes both to a line builder; the builder joins
 * head, bar and tail, and the redraw step overwrites the line before. Single transfers and batches
 * share these builders, but each object keeps its own clock, time of the last draw and length of
 * the last line. Updates act in bar style alone and are throttled; the finishing calls are not, so
 * the last state is shown whenever it comes.
 */
#include "progress.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "terminal.h"

namespace xfrclient {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Counts the three dots as well: a name of 40 characters becomes "..." and its last 25.
constexpr size_t kLabelMax = 28;
constexpr int kBarMin = 10;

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

// Expects a total of zero or more; lineAfter handles a negative one before it gets here. An empty
// file has nothing to divide by, so it goes from 0 straight to 1 when done. The cap at 1 keeps
// withBar from filling more than its room when more bytes arrive than announced.
double fractionOf(uint64_t bytes, int64_t total, bool done) {
    const uint64_t whole = static_cast<uint64_t>(total);
    if (whole == 0) return done ? 1.0 : 0.0;
    return std::min(1.0, static_cast<double>(bytes) / static_cast<double>(whole));
}

// The cast cuts rather than rounds, so 0.999 shows " 99%" and 100% waits for a fraction of 1. For
// fractions from 0 to 1 the text is four characters wide, which keeps the start of the bar in
// place.
std::string percentText(double fraction) {
    char text[8];
    std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(fraction * 100.0));
    return text;
}

// Twelve characters hold the usual longest rate, such as "1023.9 KiB/s".
std::string rateText(double rate) {
    return padded(rate > 0.0 ? formatBytes(static_cast<uint64_t>(rate)) + "/s" : "--/s", 12);
}

// "ETA 0:42", "in  0:07" at the end, "ETA --:--" while the rate is unknown.
std::string timeText(uint64_t bytes, int64_t total, double rate, double seconds, bool done) {
    if (done) return "in  " + padded(formatDuration(seconds), 5);
    const uint64_t whole = static_cast<uint64_t>(total);
    // The subtraction below is unsigned: with more bytes than the total it would wrap to a huge
    // time left, so that case shows dashes instead.
    if (total >= 0 && rate > 0.0 && bytes <= whole) {
        return "ETA " + padded(formatDuration(static_cast<double>(whole - bytes) / rate), 5);
    }
    return "ETA --:--";
}

// `head`, a bar filling the room that `tail` leaves, then `tail`; the last
// column stays free so that the line never wraps.
std::string withBar(const std::string& head, double fraction, const std::string& tail, int width) {
    std::string line = head;
    // The 4 stands for the brackets and the two spaces after them. With width 100, a head of 35
    // and a tail of 40, the room is 99 - 79 = 20, and a fraction of 0.5 gives ten '#' and ten
    // dots, 99 characters in all.
    const int room = width - 1 - static_cast<int>(line.size() + tail.size() + 4);
    // A negative fraction means an unknown size. On a narrow terminal the bar is dropped first,
    // and the text is cut below only if it still does not fit.
    if (fraction >= 0.0 && room >= kBarMin) {
        const int filled = static_cast<int>(fraction * room);
        line += "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(room - filled), '.') +
                "]  ";
    }
    line += tail;
    if (width > 1 && line.size() > static_cast<size_t>(width - 1)) line.resize(static_cast<size_t>(width - 1));
    return line;
}

double rateOf(uint64_t bytes, double seconds) { return seconds > 0.0 ? static_cast<double>(bytes) / seconds : 0.0; }

// Draws `line` over the previous one: blanks over the rest of a longer
// earlier line, and no terminal escapes, so that a forced bar in a log file
// stays readable.
void redraw(std::FILE* out, const std::string& line, size_t& lastLength) {
    // A line of 55 after one of 60 gets five blanks. Only the text's own length is kept for next
    // time, as the blanks have already wiped the rest.
    const size_t pad = lastLength > line.size() ? lastLength - line.size() : 0;
    std::fprintf(out, "\r%s%s", line.c_str(), std::string(pad, ' ').c_str());
    // No line end is written, so a buffered stream could hold the text back without this.
    std::fflush(out);
    lastLength = line.size();
}

}  // namespace

std::string formatBytes(uint64_t bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // The second condition stops at the last unit, so larger values stay in PiB. 1536 bytes pass
    // no round of this loop and give "1.50 KiB".
    while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024.0;
        ++unit;
    }
    return printed(value < 10.0 ? "%.2f %s" : "%.1f %s", value, units[unit]);
}

std::string formatDuration(double seconds) {
    // Rounding comes before the split into fields, so 59.6 gives "1:00" and not "0:60". Zero,
    // negative and NaN input all give "0:00".
    const long long total = seconds > 0 ? std::llround(seconds) : 0;
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

namespace {

// A progress line behind its head: the bar, the bytes and the rate, with
// the size known, a percentage and the time left; `inWord` says "in" before
// the time taken once done, where the size is unknown.
std::string lineAfter(const std::string& head, uint64_t bytes, int64_t total, double rate, double seconds, bool done,
                      int width, bool inWord) {
    // Must come first: the code below converts the total to unsigned, where a negative one would
    // become huge.
    if (total < 0) {
        return withBar(head, -1.0,
                       padded(formatBytes(bytes), 10) + "  " + rateText(rate) + "  " + (done && inWord ? "in " : "") +
                           formatDuration(seconds),
                       width);
    }
    const double fraction = fractionOf(bytes, total, done);
    const std::string tail = padded(formatBytes(bytes), 10) + " / " + formatBytes(static_cast<uint64_t>(total)) + "  " +
                             rateText(rate) + "  " + timeText(bytes, total, rate, seconds, done);
    // The percentage goes into the head so that it stands before the bar.
    return withBar(head + percentText(fraction) + " ", fraction, tail, width);
}

}  // namespace

std::string progressLine(const std::string& label, uint64_t bytes, int64_t total, double rate, double seconds,
                         bool done, int width) {
    // A batch's labels are the server's names.
    return lineAfter(shortLabel(escapeServerText(label)) + "  ", bytes, total, rate, seconds, done, width, true);
}

std::string batchLine(size_t done, size_t files, uint64_t bytes, int64_t total, double rate, double seconds,
                      bool finished, int width) {
    const std::string count = std::to_string(files);
    // Padding the count to the digits of the total keeps the head the same length from the first
    // file to the last.
    const std::string head = "[" + padded(std::to_string(done), count.size()) + "/" + count + "]  ";
    return lineAfter(head, bytes, total, rate, seconds, finished, width, false);
}

std::string summaryLine(const std::string& label, uint64_t bytes, double seconds, uint64_t resumedAt) {
    std::string line =
        escapeServerText(label) + ": " + std::to_string(bytes) + " bytes in " + printed("%.2f %s", seconds, "s");
    // Guards the unsigned subtraction when fewer bytes are given than the resume point. With 3000
    // bytes, resumed at 1000, in 2 s, the rate is that of 2000 bytes: 1000 B/s.
    const uint64_t moved = bytes > resumedAt ? bytes - resumedAt : 0;
    if (seconds > 0.0) line += " (" + formatBytes(static_cast<uint64_t>(rateOf(moved, seconds))) + "/s)";
    if (resumedAt > 0) line += ", resumed at " + std::to_string(resumedAt);
    return line;
}

// The clock starts here, so time between construction and the first byte counts in the rate.
// lastDraw_ copies begin_, which relies on begin_ being declared first in the class.
Progress::Progress(std::FILE* out, ProgressStyle style, std::string label, int64_t total, int width, uint64_t start)
    : out_(out),
      style_(style),
      label_(std::move(label)),
      total_(total),
      width_(width),
      start_(start),
      begin_(std::chrono::steady_clock::now()),
      lastDraw_(begin_) {}

double Progress::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
}

void Progress::update(uint64_t moved) {
    if (style_ != ProgressStyle::Bar) return;
    const auto now = std::chrono::steady_clock::now();
    // The first call draws at once, however soon it comes, because drawn_ is still false.
    if (drawn_ && now - lastDraw_ < kRedrawInterval) return;
    lastDraw_ = now;
    draw(moved, false);
}

void Progress::finish(uint64_t moved, bool succeeded) {
    if (style_ == ProgressStyle::Bar) {
        // A failed transfer is drawn as not done, so its last line keeps the ETA form instead of
        // the time taken.
        draw(moved, succeeded);
        std::fputc('\n', out_);
        std::fflush(out_);
    } else if (style_ == ProgressStyle::Summary && succeeded) {
        // In summary style a failure prints nothing here.
        std::fprintf(out_, "%s\n", summaryLine(label_, start_ + moved, elapsed(), start_).c_str());
        std::fflush(out_);
    }
}

void Progress::draw(uint64_t moved, bool done) {
    // Read once, so that the rate and the time shown belong to the same moment. The rate uses this
    // transfer's bytes alone, while the line shows them on top of start_.
    const double seconds = elapsed();
    redraw(out_, progressLine(label_, start_ + moved, total_, rateOf(moved, seconds), seconds, done, width_),
           lastLength_);
    drawn_ = true;
}

BatchProgress::BatchProgress(std::FILE* out, ProgressStyle style, size_t files, int64_t total, int width)
    : out_(out),
      style_(style),
      files_(files),
      total_(total),
      width_(width),
      begin_(std::chrono::steady_clock::now()),
      lastDraw_(begin_) {}

double BatchProgress::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
}

void BatchProgress::update(size_t done, uint64_t bytes) {
    if (style_ != ProgressStyle::Bar) return;
    const auto now = std::chrono::steady_clock::now();
    // After breakLine has cleared drawn_, the next update passes this check and brings the bar
    // back without waiting.
    if (drawn_ && now - lastDraw_ < kRedrawInterval) return;
    lastDraw_ = now;
    draw(done, bytes, false);
}

void BatchProgress::fileDone(const std::string& label, uint64_t bytes, double seconds) {
    if (style_ != ProgressStyle::Summary) return;
    std::fprintf(out_, "%s\n", summaryLine(label, bytes, seconds).c_str());
    std::fflush(out_);
}

void BatchProgress::breakLine() {
    if (!drawn_) return;
    std::fputc('\n', out_);
    std::fflush(out_);
    // The cursor is now on a fresh line: without these resets the next draw could be held back by
    // the interval, and would pad with blanks for a line it no longer covers.
    drawn_ = false;
    lastLength_ = 0;
}

void BatchProgress::finish(size_t done, size_t failed, uint64_t bytes) {
    if (style_ == ProgressStyle::Bar) {
        // A single failed file keeps the batch from being drawn as finished.
        draw(done, bytes, failed == 0);
        std::fputc('\n', out_);
    } else if (style_ == ProgressStyle::Summary) {
        const double seconds = elapsed();
        std::string line = std::to_string(done) + (done == 1 ? " file, " : " files, ") + std::to_string(bytes) +
                           " bytes in " + printed("%.2f %s", seconds, "s");
        // Left out when no time has passed, as there is no rate to give.
        if (seconds > 0.0) line += " (" + formatBytes(static_cast<uint64_t>(rateOf(bytes, seconds))) + "/s)";
        if (failed > 0) line += ", " + std::to_string(failed) + " failed";
        std::fprintf(out_, "%s\n", line.c_str());
    }
    std::fflush(out_);
}

void BatchProgress::draw(size_t done, uint64_t bytes, bool finished) {
    const double seconds = elapsed();
    redraw(out_, batchLine(done, files_, bytes, total_, rateOf(bytes, seconds), seconds, finished, width_), lastLength_);
    drawn_ = true;
}

}  // namespace xfrclient
