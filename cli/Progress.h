// The stream commands' messages on standard error: one line a message, and
// a progress line redrawn in place on a terminal.
#ifndef KELIMAGE_CLI_PROGRESS_H
#define KELIMAGE_CLI_PROGRESS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace streams {

class Progress {
public:
    // `enabled`: draw the progress line at all; `terminal`: redraw it in
    // place (otherwise a plain line every few seconds, for a log).
    // `total`: the number of frames expected, 0 when not known.
    Progress(bool enabled, bool terminal, uint64_t total);
    ~Progress();

    // Counts one frame done; redraws the line when it is time (a few
    // times a second). Thread-safe.
    void FrameDone();

    // Prints "kelimage: MESSAGE" on a line of its own, clearing the
    // progress line first. Thread-safe.
    void Message(const std::string& message);

    // The stream's own frame rate (0: not known), for the final line: how
    // many times real time the frames went.
    void SetStreamRate(double framesPerSecond) { streamRate_ = framesPerSecond; }
    // What the frames came from, said at the end of the closing line
    // ("mov, prores"); "" for raw frames and YUV4MPEG2.
    void SetSource(const std::string& source) { source_ = source; }

    // Draws the final state and ends the progress line.
    void Finish();

private:
    void DrawLocked(bool final);

    const bool enabled_;
    const bool terminal_;
    const uint64_t total_;
    const std::chrono::steady_clock::time_point start_;
    std::atomic<uint64_t> done_{0};
    std::atomic<int64_t> nextDrawNs_{0};
    std::mutex mutex_;
    bool lineShown_ = false;
    bool finished_ = false;
    double streamRate_ = 0;
    std::string source_;
};

// Whether standard error is a terminal.
bool StderrIsTerminal();

}  // namespace streams

#endif  // KELIMAGE_CLI_PROGRESS_H
