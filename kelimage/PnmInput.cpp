// PNM input (binary PGM and PPM) and the file-name helpers.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "KelImage.h"

namespace {
// Helpers of this section live in a namespace of their own, so that their
// short names stay apart from the other sections' helpers.
namespace pnm {

// First-word buffers of the two readers, kept for the whole run. A longer
// word is cut to this length less one; only its first two characters count.
constexpr int kWordCapacity = 256;
char pgmWord[kWordCapacity];
char ppmWord[kWordCapacity];

// Whitespace as the C locale's isspace has it.
bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Skips whitespace and leaves the next byte unread.
void SkipSpace(FILE* file) {
    int c;
    do {
        c = std::getc(file);
    } while (IsSpace(c));
    if (c != EOF) std::ungetc(c, file);
}

// The first word of the file, as "%s\n" reads it: leading whitespace, the
// word (cut to the buffer, the rest of it passed over), the whitespace after
// it. False when the file holds no word at all.
bool ReadFirstWord(FILE* file, char* word) {
    SkipSpace(file);
    int length = 0;
    int c;
    while ((c = std::getc(file)) != EOF && !IsSpace(c)) {
        if (length < kWordCapacity - 1) word[length++] = static_cast<char>(c);
    }
    word[length] = '\0';
    if (length == 0) return false;
    SkipSpace(file);
    return true;
}

// Reads byte by byte up to and including the next line feed. False when the
// file ends first.
bool SkipLine(FILE* file) {
    int c;
    do {
        c = std::getc(file);
    } while (c != '\n' && c != EOF);
    return c == '\n';
}

// Comment lines: each starts with '#' as the first byte read here or as the
// first byte after the previous comment's line feed. The first other byte is
// left unread. False when the file ends before such a byte.
bool SkipComments(FILE* file) {
    int c = std::getc(file);
    while (c == '#') {
        if (!SkipLine(file)) return false;
        c = std::getc(file);
    }
    if (c == EOF) return false;
    std::ungetc(c, file);
    return true;
}

// One size field as "%d" reads it (optional whitespace, optional sign,
// decimal digits), taken digit by digit. False for no digits, a negative
// value or one over INT32_MAX.
bool ReadSize(FILE* file, int32_t* value) {
    SkipSpace(file);
    int c = std::getc(file);
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::getc(file);
    }
    if (c < '0' || c > '9') return false;
    int64_t number = 0;
    while (c >= '0' && c <= '9') {
        number = number * 10 + (c - '0');
        if (number > INT32_MAX) return false;
        c = std::getc(file);
    }
    if (c != EOF) std::ungetc(c, file);
    if (negative && number != 0) return false;
    *value = static_cast<int32_t>(number);
    return true;
}

// Everything before the raster: the magic word, comment lines, the two
// sizes and the whitespace after them, the maximum-value field.
bool ReadHeader(FILE* file, char* word, const char* magic, int32_t* width, int32_t* height) {
    if (!ReadFirstWord(file, word) || word[0] != magic[0] || word[1] != magic[1]) return false;
    if (!SkipComments(file) || !ReadSize(file, width) || !ReadSize(file, height)) return false;
    SkipSpace(file);
    return SkipLine(file);
}

KelImage* Load(const char* path, char* word, const char* magic, int channels,
               KelImage* (*alloc)(int32_t, int32_t)) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::printf("LoadKelImagePGM: can't find %s\n", path);
        return nullptr;
    }
    // The whole header is checked before anything is allocated, so that a
    // malformed file costs one message and no memory.
    int32_t width = 0;
    int32_t height = 0;
    if (!ReadHeader(file, word, magic, &width, &height)) {
        std::printf("LoadKelImagePGM: wrong image format %s\n", path);
        std::fclose(file);
        return nullptr;
    }
    KelImage* image = alloc(width, height);  // prints its own line on failure
    if (image == nullptr) {
        std::fclose(file);
        return nullptr;
    }
    // One block straight into the buffer; what a short file leaves out is 0.
    const size_t bytes = static_cast<size_t>(width) * channels * height;
    const size_t got = std::fread(image->data, 1, bytes, file);
    if (got < bytes) std::memset(image->data + got, 0, bytes - got);
    std::fclose(file);
    return image;
}

}  // namespace pnm
}  // namespace

KelImage* LoadKelImagePGM(const char* path) {
    return pnm::Load(path, pnm::pgmWord, "P5", 1, AllocKelImage);
}

KelImage* LoadKelImagePPM(const char* path) {
    return pnm::Load(path, pnm::ppmWord, "P6", 3, AllocKelImagePPM);
}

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
