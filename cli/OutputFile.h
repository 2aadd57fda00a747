// OutputFile: writes a result file so that its final name never holds a
// half-written file.
//
// For a regular file, or a name that does not exist yet, the data goes to a
// temporary file in the same directory (so that the rename stays on one file
// system), which Commit renames over the final name once everything is
// written and closed; the mode of a file it replaces is kept. Anything else
// (a FIFO, a device such as /dev/stdout, a symbolic link) is opened and
// written in place, since renaming over it would replace the link or device
// instead of writing to it.
//
// A file that is not committed is removed when the OutputFile goes, so a
// failure leaves the final name as it was.
#ifndef KELIMAGE_CLI_OUTPUT_FILE_H
#define KELIMAGE_CLI_OUTPUT_FILE_H

#include <cstdio>
#include <string>

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens the file to write `path`. Returns 0, or the errno of the call
    // that failed (nothing is left behind then).
    int Open(const std::string& path);

    // The stream to write to; valid between Open and Commit.
    FILE* file() const { return file_; }

    // True when the data goes to a temporary file that Commit renames.
    bool replaces() const { return !temporary_.empty(); }

    // Flushes and closes the stream, then renames the temporary file into
    // place. Returns 0, or the errno of the call that failed, in which case
    // the temporary file is removed and the final name left untouched.
    int Commit();

private:
    void Discard();

    std::string path_;
    std::string temporary_;  // empty when writing in place
    FILE* file_ = nullptr;
};

#endif  // KELIMAGE_CLI_OUTPUT_FILE_H
