// PNG encoding through libspng, for every command that writes pictures:
// 8-bit grey or RGB pixels in memory to the bytes of a PNG file.
#ifndef KELIMAGE_CLI_PNG_WRITER_H
#define KELIMAGE_CLI_PNG_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace png {

// Level 1: the Paeth filter with zlib's run-length strategy, fast and about
// as small as the slow levels on camera pictures (PngWriter.cpp says how
// each level encodes; the README's speed table what they cost and give).
constexpr int kDefaultLevel = 1;

struct EncodeOptions {
    int level = kDefaultLevel;  // zlib compression level, 0 (none) to 9 (smallest)
};

// Whether this build has libspng; without, Encode always fails.
bool Available();

// Encodes `width` x `height` pixels of `channels` 8-bit samples each (1:
// grey, 3: R, G, B), rows top to bottom with no gaps, as a complete PNG
// file in `out` (its old contents replaced; the buffer's capacity is kept,
// so a caller encoding many pictures can reuse one). Returns false with
// libspng's reason in `error`; never prints, never throws.
bool Encode(const unsigned char* pixels, uint32_t width, uint32_t height, int channels,
            const EncodeOptions& options, std::vector<unsigned char>* out, std::string* error);

}  // namespace png

#endif  // KELIMAGE_CLI_PNG_WRITER_H
