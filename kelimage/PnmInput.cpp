// PNM input (binary PGM and PPM) and the file-name helpers, as core
// operations and as the KelImage.h forms over them.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kelimage/KelImage.h>
#include <kelimage/KelImageCore.h>
#include "ToolkitInternal.h"

using kelimage_internal::Allocator;
using kelimage_internal::RasterBytes;

namespace {
// Helpers of this file live in a namespace of their own, so that their
// short names stay apart from the other files' helpers.
namespace pnm {

// The bytes a reader takes its picture from: an open file or a block of
// memory. The header is read a byte at a time, the raster in blocks. A
// source belongs to one call, so readers share nothing.
class Source {
public:
    explicit Source(FILE* file) : file_(file) {}
    Source(const unsigned char* bytes, size_t size) : bytes_(bytes), size_(size) {}

    int Get() {
        if (file_ == nullptr) return position_ < size_ ? bytes_[position_++] : EOF;
        const int c = std::getc(file_);
        if (c == EOF) NoteError();
        return c;
    }

    // Gives back the byte just read, so that the next Get returns it.
    void Unget(int c) {
        if (c == EOF) return;
        if (file_ == nullptr)
            --position_;
        else
            std::ungetc(c, file_);
    }

    // Up to `n` bytes into `out`; fewer only at the end of the input or on
    // a read error.
    size_t Read(unsigned char* out, size_t n) {
        if (file_ == nullptr) {
            const size_t got = std::min(n, size_ - position_);
            if (got > 0) std::memcpy(out, bytes_ + position_, got);
            position_ += got;
            return got;
        }
        const size_t got = std::fread(out, 1, n, file_);
        if (got < n) NoteError();
        return got;
    }

    // The bytes left, where the input's size is known (memory, a regular
    // file); -1 where it is not (a pipe, a terminal).
    int64_t Remaining() const {
        if (file_ == nullptr) return static_cast<int64_t>(size_ - position_);
        struct stat st;
        if (::fstat(::fileno(file_), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
        const off_t position = ::ftello(file_);
        if (position < 0) return -1;
        return std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - position);
    }

    bool failed() const { return errno_ != 0; }
    int error() const { return errno_; }

    // Where the next Get reads, in a block of memory.
    size_t position() const { return position_; }

private:
    void NoteError() {
        if (std::ferror(file_) && errno_ == 0) errno_ = errno != 0 ? errno : EIO;
    }

    FILE* file_ = nullptr;
    const unsigned char* bytes_ = nullptr;
    size_t size_ = 0;
    size_t position_ = 0;
    int errno_ = 0;
};

// Whitespace as the C locale's isspace has it.
bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Leading whitespace before the magic is passed over up to this many bytes;
// more is no header.
constexpr int kLeadingSpaceLimit = 1 << 16;
// A first word may go on after its magic (only the first two characters
// count) for at most this many bytes.
constexpr int kFirstWordLimit = 1 << 16;

// The kind a magic names, among those `wanted` allows; KEL_ANY_KIND when
// none fits.
KelKind KindOfMagic(const char magic[2], KelKind wanted) {
    if (magic[0] != 'P') return KEL_ANY_KIND;
    const KelKind found = magic[1] == '5' ? KEL_GREY : magic[1] == '6' ? KEL_COLOUR : KEL_ANY_KIND;
    return wanted == KEL_ANY_KIND || wanted == found ? found : KEL_ANY_KIND;
}

// The first word of the input, as "%s\n" reads it: leading whitespace, the
// word, the whitespace after it; only its first two characters count. The
// read stops as soon as those two are not a magic `wanted` allows, so an
// input that is no picture (a device of zeros) is refused at once; the
// leading whitespace and the rest of the word are bounded. KEL_ANY_KIND when
// the word is missing, too long or not the magic.
KelKind ReadMagic(Source& in, KelKind wanted) {
    int c;
    int skipped = 0;
    while (IsSpace(c = in.Get())) {
        if (++skipped > kLeadingSpaceLimit) return KEL_ANY_KIND;
    }
    char magic[2] = {'\0', '\0'};
    for (int i = 0; i < 2; ++i) {
        if (c == EOF || IsSpace(c)) return KEL_ANY_KIND;
        magic[i] = static_cast<char>(c);
        if (i == 0 && magic[0] != 'P') return KEL_ANY_KIND;
        c = in.Get();
    }
    const KelKind kind = KindOfMagic(magic, wanted);
    if (kind == KEL_ANY_KIND) return KEL_ANY_KIND;
    for (int length = 2; c != EOF && !IsSpace(c); c = in.Get()) {
        if (++length > kFirstWordLimit) return KEL_ANY_KIND;
    }
    in.Unget(c);
    return kind;
}

// Reads byte by byte up to and including the next line feed. False when the
// input ends first.
bool SkipLine(Source& in) {
    int c;
    do {
        c = in.Get();
    } while (c != '\n' && c != EOF);
    return c == '\n';
}

// Whitespace and comments before a header field: a '#' where a field may
// start runs to the end of its line. The first other byte is left unread.
// False when the input ends inside a comment.
bool SkipSpaceAndComments(Source& in) {
    for (;;) {
        const int c = in.Get();
        if (c == '#') {
            if (!SkipLine(in)) return false;
        } else if (!IsSpace(c)) {
            in.Unget(c);
            return true;
        }
    }
}

// One size field as "%d" reads it (optional sign, decimal digits) after
// whitespace and comments, taken digit by digit. False for no digits, a
// negative value or one over INT32_MAX.
bool ReadSize(Source& in, int32_t* value) {
    if (!SkipSpaceAndComments(in)) return false;
    int c = in.Get();
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = in.Get();
    }
    if (c < '0' || c > '9') return false;
    int64_t number = 0;
    while (c >= '0' && c <= '9') {
        number = number * 10 + (c - '0');
        if (number > INT32_MAX) return false;
        c = in.Get();
    }
    in.Unget(c);
    if (negative && number != 0) return false;
    *value = static_cast<int32_t>(number);
    return true;
}

// The maximum-value field after whitespace and comments: it must start
// with a decimal integer from 1 to 255 (one byte a sample); whatever follows
// the number up to and including the line feed is passed over. A value
// above 255 (two bytes a sample, which the record cannot hold) is refused
// like any other malformed field.
bool ReadMaxval(Source& in) {
    if (!SkipSpaceAndComments(in)) return false;
    int c = in.Get();
    if (c < '0' || c > '9') return false;
    int32_t value = 0;
    while (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        if (value > 65535) return false;
        c = in.Get();
    }
    in.Unget(c);
    return value >= 1 && value <= 255 && SkipLine(in);
}

// Everything before the raster: the magic word, then width, height and the
// maximum-value field, each after any whitespace and comments. Every rule
// of what a header may hold lives here.
bool ReadHeader(Source& in, KelKind wanted, KelKind* kind, int32_t* width, int32_t* height) {
    *kind = ReadMagic(in, wanted);
    if (*kind == KEL_ANY_KIND) return false;
    return ReadSize(in, width) && ReadSize(in, height) && ReadMaxval(in);
}

// Reads a raster whose input size is unknown, growing the buffer only as
// the data arrives. On KEL_OK *data holds all `bytes` bytes.
KelStatus ReadGrowing(Source& in, size_t bytes, unsigned char** data) {
    size_t capacity = std::min<size_t>(bytes, size_t{1} << 16);
    unsigned char* buffer = static_cast<unsigned char*>(std::malloc(capacity > 0 ? capacity : 1));
    if (buffer == nullptr) return KEL_NO_MEMORY;
    size_t got = 0;
    while (got < bytes) {
        if (got == capacity) {
            const size_t larger = std::min(bytes, capacity * 2);
            unsigned char* grown = static_cast<unsigned char*>(std::realloc(buffer, larger));
            if (grown == nullptr) {
                std::free(buffer);
                return KEL_NO_MEMORY;
            }
            buffer = grown;
            capacity = larger;
        }
        const size_t n = in.Read(buffer + got, capacity - got);
        got += n;
        if (n == 0) break;
    }
    if (got < bytes) {
        std::free(buffer);
        return in.failed() ? KEL_CANNOT_READ : KEL_SHORT_RASTER;
    }
    *data = buffer;
    return KEL_OK;
}

KelStatus Load(Source& in, const KelLoadOptions& options, Allocator allocate, KelImage** out, KelKind* kind) {
    // The whole header is checked before anything is allocated, so that a
    // malformed input costs no memory.
    int32_t width = 0;
    int32_t height = 0;
    KelKind found = KEL_ANY_KIND;
    if (!ReadHeader(in, options.kind, &found, &width, &height)) {
        return in.failed() ? KEL_CANNOT_READ : KEL_BAD_FORMAT;
    }
    if (kind != nullptr) *kind = found;
    if (options.maxPixels != 0 && static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > options.maxPixels)
        return KEL_TOO_LARGE;

    if (options.keepShortRaster) {
        // The full record at once; what a short input leaves out is 0.
        const KelStatus status = allocate(found, width, height, out);
        if (status != KEL_OK) return status;
        const size_t bytes = static_cast<size_t>(width) * found * height;
        const size_t got = in.Read((*out)->data, bytes);
        if (got == bytes) return KEL_OK;
        std::memset((*out)->data + got, 0, bytes - got);
        return KEL_SHORT_RASTER;
    }

    const int64_t bytes = RasterBytes(width, height, found);
    if (bytes < 0) return KEL_TOO_LARGE;
    const int64_t remaining = in.Remaining();
    if (remaining >= 0) {
        if (remaining < bytes) return KEL_SHORT_RASTER;
        const KelStatus status = allocate(found, width, height, out);
        if (status != KEL_OK) return status;
        if (in.Read((*out)->data, static_cast<size_t>(bytes)) == static_cast<size_t>(bytes)) return KEL_OK;
        FreeKelImage(*out);
        *out = nullptr;
        return in.failed() ? KEL_CANNOT_READ : KEL_SHORT_RASTER;
    }
    unsigned char* data = nullptr;
    const KelStatus status = ReadGrowing(in, static_cast<size_t>(bytes), &data);
    if (status != KEL_OK) return status;
    if (kelimage_internal::AdoptRaster(width, height, data, out) != KEL_OK) {
        std::free(data);
        return KEL_NO_MEMORY;
    }
    return KEL_OK;
}

}  // namespace pnm
}  // namespace

KelStatus kelimage_internal::LocateRaster(const unsigned char* bytes, size_t size, const KelLoadOptions& options,
                                          KelKind* kind, int32_t* width, int32_t* height, size_t* offset) {
    // The checks of a load from memory, in the same order, with the same
    // statuses; only the raster stays where it is.
    pnm::Source in(bytes, size);
    KelKind found = KEL_ANY_KIND;
    if (!pnm::ReadHeader(in, options.kind, &found, width, height)) return KEL_BAD_FORMAT;
    *kind = found;
    if (options.maxPixels != 0 &&
        static_cast<uint64_t>(*width) * static_cast<uint64_t>(*height) > options.maxPixels)
        return KEL_TOO_LARGE;
    const int64_t bytesNeeded = RasterBytes(*width, *height, found);
    if (bytesNeeded < 0) return KEL_TOO_LARGE;
    if (static_cast<int64_t>(size - in.position()) < bytesNeeded) return KEL_SHORT_RASTER;
    *offset = in.position();
    return KEL_OK;
}

KelStatus KelLocateRaster(const void* bytes, size_t size, const KelLoadOptions* options, KelKind* kind,
                          int32_t* width, int32_t* height, size_t* offset) {
    if ((bytes == nullptr && size > 0) || options == nullptr || kind == nullptr || width == nullptr ||
        height == nullptr || offset == nullptr)
        return KEL_BAD_ARGUMENT;
    if (options->kind != KEL_ANY_KIND && !kelimage_internal::ValidKind(options->kind)) return KEL_BAD_ARGUMENT;
    static const unsigned char kNothing = 0;
    const unsigned char* start = bytes != nullptr ? static_cast<const unsigned char*>(bytes) : &kNothing;
    return kelimage_internal::LocateRaster(start, size, *options, kind, width, height, offset);
}

KelLoadOptions KelDefaultLoadOptions() { return KelLoadOptions{KEL_ANY_KIND, uint64_t{1} << 28, false}; }

KelStatus kelimage_internal::LoadWith(FILE* file, const unsigned char* bytes, size_t size,
                                      const KelLoadOptions* options, Allocator allocate, KelImage** out,
                                      KelKind* kind, int* savedErrno) {
    *out = nullptr;
    if (savedErrno != nullptr) *savedErrno = 0;
    if (options == nullptr || (file == nullptr && bytes == nullptr && size > 0)) return KEL_BAD_ARGUMENT;
    if (options->kind != KEL_ANY_KIND && !ValidKind(options->kind)) return KEL_BAD_ARGUMENT;
    pnm::Source in = file != nullptr ? pnm::Source(file) : pnm::Source(bytes, size);
    const KelStatus status = pnm::Load(in, *options, allocate, out, kind);
    if (savedErrno != nullptr) *savedErrno = in.error();
    return status;
}

KelStatus KelLoadFile(FILE* file, const KelLoadOptions* options, KelImage** out, KelKind* kind, int* savedErrno) {
    *out = nullptr;
    if (file == nullptr) return KEL_BAD_ARGUMENT;
    return kelimage_internal::LoadWith(file, nullptr, 0, options, KelAllocImage, out, kind, savedErrno);
}

KelStatus KelLoadMemory(const void* bytes, size_t size, const KelLoadOptions* options, KelImage** out,
                        KelKind* kind) {
    static const unsigned char kNothing = 0;
    const unsigned char* start = bytes != nullptr ? static_cast<const unsigned char*>(bytes) : &kNothing;
    if (bytes == nullptr && size > 0) {
        *out = nullptr;
        return KEL_BAD_ARGUMENT;
    }
    return kelimage_internal::LoadWith(nullptr, start, size, options, KelAllocImage, out, kind, nullptr);
}

namespace {

KelStatus LoadPathWith(const char* path, const KelLoadOptions* options, Allocator allocate, KelImage** out,
                       KelKind* kind, int* savedErrno) {
    *out = nullptr;
    if (savedErrno != nullptr) *savedErrno = 0;
    if (path == nullptr || options == nullptr) return KEL_BAD_ARGUMENT;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        if (savedErrno != nullptr) *savedErrno = errno;
        return KEL_CANNOT_OPEN;
    }
    const KelStatus status = kelimage_internal::LoadWith(file, nullptr, 0, options, allocate, out, kind, savedErrno);
    std::fclose(file);
    return status;
}

// The KelImage.h readers: the core with the printing allocator, a short
// raster kept and zero-filled, and their two lines.
KelImage* LoadPrinting(const char* path, KelKind kind) {
    const KelLoadOptions options{kind, 0, true};
    KelImage* image = nullptr;
    switch (LoadPathWith(path, &options, kelimage_internal::PrintingAlloc, &image, nullptr, nullptr)) {
        case KEL_OK:
        case KEL_SHORT_RASTER:
            return image;
        case KEL_CANNOT_OPEN:
            std::printf("LoadKelImagePGM: can't find %s\n", path);
            return nullptr;
        case KEL_BAD_FORMAT:
        case KEL_CANNOT_READ:
            std::printf("LoadKelImagePGM: wrong image format %s\n", path);
            return nullptr;
        default:  // the allocator has printed its line
            return nullptr;
    }
}

}  // namespace

KelStatus KelLoadPath(const char* path, const KelLoadOptions* options, KelImage** out, KelKind* kind,
                      int* savedErrno) {
    return LoadPathWith(path, options, KelAllocImage, out, kind, savedErrno);
}

// ---------------------------------------------------------------------------
// The KelImage.h forms
// ---------------------------------------------------------------------------

KelImage* LoadKelImagePGM(const char* path) { return LoadPrinting(path, KEL_GREY); }

KelImage* LoadKelImagePPM(const char* path) { return LoadPrinting(path, KEL_COLOUR); }

char* StripExtension(const char* path, char* out) {
    std::memmove(out, path, std::strlen(path) + 1);
    char* dot = std::strrchr(out, '.');
    if (dot != nullptr) *dot = '\0';
    return out;
}

char* GetExtension(const char* path, char* out) {
    const char* dot = std::strrchr(path, '.');
    const char* extension = dot != nullptr ? dot + 1 : path + std::strlen(path);
    std::memmove(out, extension, std::strlen(extension) + 1);
    return out;
}
