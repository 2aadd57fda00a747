/*
 * Counts finished frames and shows the count, the rate and the time left on standard error,
 * redrawn in place on a terminal or as separate lines in a log. FrameDone bumps an atomic counter
 * and takes the mutex only when a redraw is due, so worker threads rarely wait. Drawing, messages
 * and the close share that mutex, which keeps their output from mixing. After Finish, frames are
 * still counted but no longer drawn.
 */
#include "Progress.h"

#include <unistd.h>

#include <cstdio>

namespace streams {

namespace {

constexpr int64_t kRedrawNs = 200'000'000;     // five times a second on a terminal
constexpr int64_t kLogLineNs = 5'000'000'000;  // every five seconds otherwise
constexpr int kBarWidth = 30;

// Rounds to the nearest second before splitting, so 59.6 gives "1:00" and 3725 gives "1:02:05".
std::string Clock(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    }
    return text;
}

}  // namespace

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

Progress::Progress(bool enabled, bool terminal, uint64_t total)
    : enabled_(enabled), terminal_(terminal), total_(total), start_(std::chrono::steady_clock::now()) {
    // A log gets its first line after five seconds; on a terminal the due time stays 0 and the
    // first frame draws.
    if (!terminal_) nextDrawNs_ = kLogLineNs;
}

Progress::~Progress() { Finish(); }

void Progress::FrameDone() {
    ++done_;
    if (!enabled_) return;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
    int64_t due = nextDrawNs_.load();
    if (now < due) return;
    // Of the threads that read the same due time, one moves it forward and draws; the others leave
    // without touching the mutex.
    if (!nextDrawNs_.compare_exchange_strong(due, now + (terminal_ ? kRedrawNs : kLogLineNs))) return;  // another thread draws
    std::lock_guard<std::mutex> lock(mutex_);
    if (!finished_) DrawLocked(false);
}

void Progress::Message(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lineShown_ && terminal_) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "kelimage: %s\n", message.c_str());
    if (lineShown_ && terminal_ && !finished_) DrawLocked(false);
}

void Progress::Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The destructor calls this too, so an earlier explicit call must not close the line twice.
    if (finished_) return;
    finished_ = true;
    if (!enabled_) return;
    DrawLocked(true);
    if (terminal_) std::fputc('\n', stderr);
}

void Progress::DrawLocked(bool final) {
    const uint64_t done = done_.load();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double fps = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    std::string line;
    char text[160];
    if (total_ > 0) {
        // More frames than expected may arrive; without the cap, filled would pass kBarWidth and
        // the count of dots would go negative. With 50 of 200 done, 7.5 truncates to 7 marks and
        // 23 dots.
        const uint64_t shown = done < total_ ? done : total_;
        const int filled = static_cast<int>(static_cast<double>(shown) * kBarWidth / static_cast<double>(total_));
        line = "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kBarWidth - filled), '.') + "] ";
        std::snprintf(text, sizeof text, "%llu/%llu frames  %.1f fps", static_cast<unsigned long long>(done),
                      static_cast<unsigned long long>(total_), fps);
        line += text;
        if (!final && fps > 0 && done < total_) line += "  " + Clock(static_cast<double>(total_ - done) / fps) + " left";
        if (final) line += "  " + Clock(seconds);
    } else {
        std::snprintf(text, sizeof text, "%llu frames  %.1f fps", static_cast<unsigned long long>(done), fps);
        line = text;
        if (final) line += "  " + Clock(seconds);
    }
    if (final && streamRate_ > 0 && fps > 0) {
        std::snprintf(text, sizeof text, "  (%.1fx the stream's %.4g fps)", fps / streamRate_, streamRate_);
        line += text;
    }
    if (final && !source_.empty()) line += "  from " + source_;
    if (terminal_) {
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
    } else {
        std::fprintf(stderr, "kelimage: %s\n", line.c_str());
    }
    std::fflush(stderr);
    lineShown_ = true;
}

}  // namespace streams
