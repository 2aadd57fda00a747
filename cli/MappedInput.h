// An input picture read where it lies: a binary PGM or PPM of 8-bit samples
// (maxval 255) in a regular file has its raster in the record's own layout,
// so the picture commands map the file and read the raster through a view
// (a KelImage around the mapped bytes) instead of copying it into memory.
// Only the pages an operation touches are read in, and rows an operation
// is done with can be let go again (Release).
//
// A file that shrinks while it is mapped would end the process with SIGBUS
// when a page past its new end is touched: while a mapping lives, a SIGBUS
// handler puts zero pages over the lost part of the mapping, so the
// operation runs on to its end, and Intact then says the input changed;
// the command then reports it and writes nothing. Intact also compares the
// file's size and modification time with those it had when it was mapped.
#ifndef KELIMAGE_CLI_MAPPED_INPUT_H
#define KELIMAGE_CLI_MAPPED_INPUT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include <kelimage/KelFormats.h>

namespace cliio {

class MappedInput {
public:
    MappedInput() = default;
    MappedInput(const MappedInput&) = delete;
    MappedInput& operator=(const MappedInput&) = delete;
    ~MappedInput();

    // Maps `path` when it is a regular file whose header (read by the
    // toolkit's reader, with the default decode options) announces a binary
    // PGM or PPM of maxval 255, at most INT32_MAX raster bytes, that the
    // file holds whole; `populate` reads every page in at once (for one
    // thread that reads all of them, which then takes no page fault; several
    // threads fault their pages in faster than one populates them). False, with
    // nothing kept, for anything else: such an input is decoded as usual,
    // which gives its errors. Nor is a file mapped that is also the output
    // `output` names ("-": standard output), which may be written in place
    // while it is read. One mapping lives at a time in the process.
    bool Map(const std::string& path, const std::string& output, bool populate);

    const KelImage* record() const { return &view_; }
    KelKind kind() const { return kind_; }
    const KelPictureInfo& info() const { return info_; }

    // Lets rows [first, end) go from memory: no operation reads them again
    // (one that does reads them from the file once more).
    void Release(int32_t first, int32_t end);

    // True while the file holds what was mapped; otherwise false with why
    // in *reason ("it changed while it was read (now N bytes)").
    bool Intact(std::string* reason) const;

private:
    unsigned char* base_ = nullptr;
    size_t length_ = 0;
    size_t offset_ = 0;    // the raster's first byte in the file
    size_t released_ = 0;  // bytes from base_ let go so far
    KelImage view_{};
    KelKind kind_ = KEL_ANY_KIND;
    KelPictureInfo info_ = KelDefaultPictureInfo();
    int fd_ = -1;
    off_t size_ = 0;
    struct timespec modified_ {};
};

}  // namespace cliio

#endif  // KELIMAGE_CLI_MAPPED_INPUT_H
