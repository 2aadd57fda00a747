// The fast PNG writer: rows filtered as they come into a buffer of a few of
// them, each buffer compressed by one libdeflate call and put as an IDAT
// chunk, the buffers' deflate streams joined into the picture's one zlib
// stream. Memory is one buffer of scanlines (kDeflatePngChunkBytes, or one
// row where a row is longer) and its compressed stream, whatever the
// picture's size.
#include "PngDeflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ToolkitInternal.h"

namespace kelimage_internal {

namespace {

inline unsigned char Paeth(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    return static_cast<unsigned char>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

#if defined(__SSE2__)
// |x - y| of unsigned bytes.
inline __m128i AbsDiff(__m128i x, __m128i y) { return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x)); }

// x <= y of unsigned bytes: all ones where it holds.
inline __m128i LessOrEqual(__m128i x, __m128i y) { return _mm_cmpeq_epi8(_mm_min_epu8(x, y), x); }

// Paeth's predictor of sixteen bytes, in bytes: pa = |b - c|, pb = |a - c|
// and pc = |(b - c) + (a - c)|, which is pa + pb where the two differences
// have one sign (saturated at 255, which changes no comparison with pa or
// pb: the sum is not below either) and |pa - pb| where they differ.
inline __m128i Predict(__m128i a, __m128i b, __m128i c) {
    const __m128i pa = AbsDiff(b, c);
    const __m128i pb = AbsDiff(a, c);
    const __m128i bUp = LessOrEqual(c, b);  // b - c >= 0
    const __m128i aUp = LessOrEqual(c, a);  // a - c >= 0
    const __m128i sameSign = _mm_cmpeq_epi8(bUp, aUp);
    const __m128i pc = _mm_or_si128(_mm_and_si128(sameSign, _mm_adds_epu8(pa, pb)),
                                    _mm_andnot_si128(sameSign, AbsDiff(pa, pb)));
    const __m128i takeA = _mm_and_si128(LessOrEqual(pa, pb), LessOrEqual(pa, pc));
    const __m128i takeB = LessOrEqual(pb, pc);
    const __m128i bOrC = _mm_or_si128(_mm_and_si128(takeB, b), _mm_andnot_si128(takeB, c));
    return _mm_or_si128(_mm_and_si128(takeA, a), _mm_andnot_si128(takeA, bOrC));
}
#endif

}  // namespace

void PaethSpanPlain(const unsigned char* x, const unsigned char* left, const unsigned char* above,
                    const unsigned char* aboveLeft, size_t n, unsigned char* out) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(x[i] - Paeth(left[i], above[i], aboveLeft[i]));
}

#if defined(__SSE2__)
void PaethSpanSse2(const unsigned char* x, const unsigned char* left, const unsigned char* above,
                   const unsigned char* aboveLeft, size_t n, unsigned char* out) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aboveLeft + i));
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(v, Predict(a, b, c)));
    }
    PaethSpanPlain(x + i, left + i, above + i, aboveLeft + i, n - i, out + i);
}
#endif

void PaethRow(const unsigned char* row, const unsigned char* above, size_t bytes, size_t bpp, unsigned char* out) {
    *out++ = 4;
    const size_t head = bytes < bpp ? bytes : bpp;
    if (above == nullptr) {
        // Above the first row lies a row of zeros: Paeth(a, 0, 0) is a.
        std::memcpy(out, row, head);
        for (size_t i = head; i < bytes; ++i) out[i] = static_cast<unsigned char>(row[i] - row[i - bpp]);
        return;
    }
    // Left of the first pixel lie zeros: Paeth(0, b, 0) is b.
    for (size_t i = 0; i < head; ++i) out[i] = static_cast<unsigned char>(row[i] - above[i]);
    if (bytes == head) return;
#if defined(__SSE2__)
    PaethSpanSse2(row + bpp, row, above + bpp, above, bytes - bpp, out + bpp);
#else
    PaethSpanPlain(row + bpp, row, above + bpp, above, bytes - bpp, out + bpp);
#endif
}

namespace {

void PutBigEndian32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// A chunk's CRC: over its type and data, which lie one after the other.
uint32_t ChunkCrc(const unsigned char* type, size_t dataBytes) {
    return static_cast<uint32_t>(libdeflate_crc32(0, type, 4 + dataBytes));
}

struct BufferFree {
    void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, BufferFree>;

// Space that need not be zeroed (malloc's), or null.
Buffer Allocate(size_t bytes) { return Buffer(static_cast<unsigned char*>(std::malloc(bytes))); }

KelStatus NoMemory(KelPictureInfo* report) {
    SetReason(report, "no memory for a PNG encoder");
    return KEL_NO_MEMORY;
}

KelStatus WriteFailed(KelPictureInfo* report) {
    const int error = errno;
    if (report != nullptr) report->savedErrno = error;
    SetReason(report, std::strerror(error));
    return error == ENOMEM ? KEL_NO_MEMORY : KEL_CANNOT_WRITE;
}

// The bits of a raw deflate stream, least significant first, through a
// 64-bit buffer; past its end they read as zeros (the walk checks where it
// ended). Peek and Take take at most 32 bits.
class BitReader {
public:
    BitReader(const unsigned char* bytes, size_t size) : bytes_(bytes), size_(size) {}
    uint32_t Peek(int count) {
        if (count_ < count) Refill();
        return static_cast<uint32_t>(buffer_) & static_cast<uint32_t>((uint64_t{1} << count) - 1);
    }
    // Drops bits that Peek has seen.
    void Drop(int count) {
        buffer_ >>= count;
        count_ -= count;
    }
    uint32_t Take(int count) {
        const uint32_t v = Peek(count);
        Drop(count);
        return v;
    }
    void Skip(size_t count) {
        if (count <= static_cast<size_t>(count_)) return Drop(static_cast<int>(count));
        count -= static_cast<size_t>(count_);
        buffer_ = 0;
        count_ = 0;
        at_ += count >> 3;
        Take(static_cast<int>(count & 7));
    }
    void Align() { Drop(count_ & 7); }
    size_t pos() const { return 8 * at_ - static_cast<size_t>(count_); }
    bool over() const { return pos() > 8 * size_; }

private:
    void Refill() {
        if (at_ <= size_ && size_ - at_ >= 8) {
            uint64_t v;
            std::memcpy(&v, bytes_ + at_, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            v = __builtin_bswap64(v);
#endif
            buffer_ |= v << count_;
            at_ += static_cast<size_t>(63 - count_) >> 3;
            count_ |= 56;
            return;
        }
        while (count_ <= 56) {
            buffer_ |= uint64_t{at_ < size_ ? bytes_[at_] : 0u} << count_;
            ++at_;
            count_ += 8;
        }
    }

    const unsigned char* bytes_;
    size_t size_;
    size_t at_ = 0;     // the next byte to put into the buffer
    uint64_t buffer_ = 0;
    int count_ = 0;     // bits in the buffer
};

// A Huffman code of deflate, for finding where each symbol ends: codes of
// up to kFast bits by one look-up, longer ones from the canonical order.
class HuffmanCode {
public:
    static constexpr int kFast = 11;

    // From the code lengths of `count` symbols; false for lengths that make
    // no prefix code (over-subscribed).
    bool Build(const uint8_t* lengths, int count) {
        int counts[16] = {};
        for (int s = 0; s < count; ++s) ++counts[lengths[s]];
        counts[0] = 0;
        int left = 1;
        for (int len = 1; len <= 15; ++len) {
            left = 2 * left - counts[len];
            if (left < 0) return false;
        }
        int offsets[16] = {};
        for (int len = 1; len < 15; ++len) offsets[len + 1] = offsets[len] + counts[len];
        int code = 0;
        for (int len = 1; len <= 15; ++len) {
            code = (code + (len > 1 ? counts[len - 1] : 0)) << (len > 1 ? 1 : 0);
            first_[len] = code;
            counts_[len] = counts[len];
            offset_[len] = offsets[len];
        }
        // first_[len]: the first code of length len, canonical order.
        int next[16];
        for (int len = 1; len <= 15; ++len) next[len] = offsets[len];
        for (int s = 0; s < count; ++s)
            if (lengths[s] != 0) sorted_[next[lengths[s]]++] = static_cast<uint16_t>(s);
        std::memset(fast_, 0, sizeof fast_);
        for (int len = 1; len <= kFast; ++len)
            for (int i = 0; i < counts[len]; ++i) {
                const uint32_t value = static_cast<uint32_t>(first_[len] + i);
                uint32_t reversed = 0;
                for (int b = 0; b < len; ++b) reversed |= ((value >> b) & 1u) << (len - 1 - b);
                const uint16_t entry = static_cast<uint16_t>(sorted_[offsets[len] + i] << 4 | len);
                for (uint32_t j = reversed; j < (1u << kFast); j += 1u << len) fast_[j] = entry;
            }
        return true;
    }

    // The next symbol, taken from `in`; -1 for bits that are no code.
    int Decode(BitReader& in) const {
        const uint32_t bits = in.Peek(15);
        const uint16_t entry = fast_[bits & ((1u << kFast) - 1)];
        if (entry != 0) {
            in.Drop(entry & 15);
            return entry >> 4;
        }
        uint32_t code = 0;
        for (int len = 1; len <= 15; ++len) {
            code = code << 1 | ((bits >> (len - 1)) & 1u);
            if (len > kFast && code - static_cast<uint32_t>(first_[len]) < static_cast<uint32_t>(counts_[len])) {
                in.Drop(len);
                return sorted_[offset_[len] + static_cast<int>(code - static_cast<uint32_t>(first_[len]))];
            }
        }
        return -1;
    }

private:
    uint16_t fast_[1u << kFast] = {};  // symbol << 4 | length; 0: longer
    int first_[16] = {}, counts_[16] = {}, offset_[16] = {};
    uint16_t sorted_[320] = {};
};

constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

bool WalkSymbolsOf(BitReader& in, const HuffmanCode& literals, const HuffmanCode& distances) {
    for (;;) {
        const int symbol = literals.Decode(in);
        if (symbol < 256) {
            if (symbol < 0 || in.over()) return false;
            continue;
        }
        if (symbol == 256) return !in.over();
        if (symbol > 285) return false;
        in.Take(kLengthExtra[symbol - 257]);
        const int distance = distances.Decode(in);
        if (distance < 0 || distance > 29) return false;
        in.Take(kDistanceExtra[distance]);
        if (in.over()) return false;
    }
}

// The symbols of one Huffman block, through its end-of-block code. The
// reader is copied in and out, so that its state stays in registers.
bool WalkSymbols(BitReader& reader, const HuffmanCode& literals, const HuffmanCode& distances) {
    BitReader in = reader;
    const bool walked = WalkSymbolsOf(in, literals, distances);
    reader = in;
    return walked;
}

// The code lengths of a dynamic block's header, into its two codes.
bool ReadDynamicCodes(BitReader& in, HuffmanCode* literals, HuffmanCode* distances) {
    static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const int literalCount = static_cast<int>(in.Take(5)) + 257;
    const int distanceCount = static_cast<int>(in.Take(5)) + 1;
    const int lengthCount = static_cast<int>(in.Take(4)) + 4;
    uint8_t codeLengths[19] = {};
    for (int i = 0; i < lengthCount; ++i) codeLengths[kOrder[i]] = static_cast<uint8_t>(in.Take(3));
    HuffmanCode lengthCode;
    if (!lengthCode.Build(codeLengths, 19)) return false;
    uint8_t lengths[288 + 32] = {};
    for (int i = 0; i < literalCount + distanceCount;) {
        const int symbol = lengthCode.Decode(in);
        if (symbol < 0 || in.over()) return false;
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        int repeat = 0;
        uint8_t value = 0;
        if (symbol == 16) {
            if (i == 0) return false;
            value = lengths[i - 1];
            repeat = 3 + static_cast<int>(in.Take(2));
        } else if (symbol == 17) {
            repeat = 3 + static_cast<int>(in.Take(3));
        } else {
            repeat = 11 + static_cast<int>(in.Take(7));
        }
        if (i + repeat > literalCount + distanceCount) return false;
        while (repeat-- > 0) lengths[i++] = value;
    }
    return literals->Build(lengths, literalCount) && distances->Build(lengths + literalCount, distanceCount);
}

// Walks a raw deflate stream of `size` bytes from its first block through
// the final one: where the final block starts and where it ends, in bits.
// False where the bytes are not such a stream, ending in its last byte.
struct Walk {
    size_t finalStart = 0, end = 0;
};
bool WalkDeflate(const unsigned char* bytes, size_t size, Walk* walk) {
    HuffmanCode codes[2];
    HuffmanCode* literals = &codes[0];
    HuffmanCode* distances = &codes[1];
    BitReader in(bytes, size);
    for (;;) {
        const size_t start = in.pos();
        const uint32_t final = in.Take(1);
        const uint32_t type = in.Take(2);
        if (type == 0) {
            in.Align();
            const uint32_t length = in.Take(16);
            if ((in.Take(16) ^ 0xffffu) != length) return false;
            in.Skip(8 * size_t{length});
        } else if (type == 1) {
            uint8_t lengths[288 + 30];
            std::memset(lengths, 8, 144);
            std::memset(lengths + 144, 9, 112);
            std::memset(lengths + 256, 7, 24);
            std::memset(lengths + 280, 8, 8);
            std::memset(lengths + 288, 5, 30);
            if (!literals->Build(lengths, 288) || !distances->Build(lengths + 288, 30) ||
                !WalkSymbols(in, *literals, *distances))
                return false;
        } else if (type == 2) {
            if (!ReadDynamicCodes(in, literals, distances) || !WalkSymbols(in, *literals, *distances)) return false;
        } else {
            return false;
        }
        if (in.over()) return false;
        if (final) {
            walk->finalStart = start;
            walk->end = in.pos();
            return walk->end + 8 > 8 * size && walk->end <= 8 * size;
        }
    }
}

}  // namespace

size_t OpenDeflateEnd(unsigned char* stream, size_t size) {
    Walk walk;
    if (!WalkDeflate(stream, size, &walk)) return 0;
    stream[walk.finalStart >> 3] &= static_cast<unsigned char>(~(1u << (walk.finalStart & 7)));
    // The empty stored block: three zero bits (not final, stored) from the
    // end on, zeros to the byte boundary, then LEN 0 and NLEN.
    const size_t used = walk.end & 7;
    if (used != 0) stream[size - 1] &= static_cast<unsigned char>((1u << used) - 1);
    if (used == 0 || used > 5) stream[size++] = 0;
    static const unsigned char kEmpty[4] = {0, 0, 0xff, 0xff};
    std::memcpy(stream + size, kEmpty, 4);
    return size + 4;
}

// The picture's scanlines are filtered into a buffer of a few rows
// (kDeflatePngChunkBytes at most, or one row) and each buffer is compressed by one
// libdeflate call as a raw deflate stream of its own. The streams are made
// one: the walk finds where each ends (a bit inside its last byte) and its
// final block, whose "final" bit is cleared; an empty stored block from the
// next bit on brings the stream to a byte boundary, as zlib's sync flush
// does, and the next buffer's stream follows there. Each buffer's stream
// goes out as one IDAT; the first starts with the zlib header, the last
// ends with the Adler-32 of all the scanlines.
struct DeflatePng {
    ByteSink* out = nullptr;
    int level = 1;
    size_t rowBytes = 0, bpp = 1;
    int32_t height = 0, given = 0;
    int32_t chunkRows = 1, buffered = 0;  // rows a buffer holds, rows in it
    bool wide = false, first = true;
    uint32_t adler = 1;
    libdeflate_compressor* compressor = nullptr;
    size_t bound = 0;  // of one buffer's deflate stream
    Buffer filtered;   // the buffer's scanlines, each with its filter byte
    Buffer file;       // IDAT: its length and type, zlib's header, the stream, ...
    // The rows above: an 8-bit picture's last row of the previous call;
    // a 16-bit picture's rows in big-endian order, the current and the one
    // above.
    Buffer previous, current;
    ~DeflatePng() { libdeflate_free_compressor(compressor); }
};

void DeflatePngFree::operator()(DeflatePng* png) const { delete png; }

bool DeflatePngTakes(KelKind kind, int32_t width, int32_t height, int level) {
    if (level < 0 || level > 3 || width <= 0 || height <= 0) return false;
    return uint64_t{static_cast<uint32_t>(width)} * static_cast<unsigned>(kind) < kDeflatePngLongestRow;
}

KelStatus DeflatePngBegin(KelKind kind, int32_t width, int32_t height, int level, ByteSink* out, DeflatePngPtr* made,
                          KelPictureInfo* report) {
    made->reset();
    DeflatePngPtr png(new (std::nothrow) DeflatePng);
    if (!png) return NoMemory(report);
    png->out = out;
    png->level = level;
    png->bpp = static_cast<size_t>(kind);
    png->rowBytes = static_cast<size_t>(width) * png->bpp;
    png->height = height;
    png->wide = SixteenBit(kind);
    const size_t rows = kDeflatePngChunkBytes / (png->rowBytes + 1);
    png->chunkRows = static_cast<int32_t>(std::max<size_t>(1, std::min<size_t>(rows, static_cast<size_t>(height))));
    const size_t chunkBytes = (png->rowBytes + 1) * static_cast<size_t>(png->chunkRows);
    png->compressor = libdeflate_alloc_compressor(level);
    if (png->compressor == nullptr) return NoMemory(report);
    png->bound = libdeflate_deflate_compress_bound(png->compressor, chunkBytes);
    png->filtered = Allocate(chunkBytes);
    // IDAT's 8 bytes, zlib's 2, the stream, 5 of the empty stored block or
    // the Adler-32's 4, the CRC's 4, IEND's 12.
    png->file = Allocate(8 + 2 + png->bound + 5 + 4 + 12);
    png->previous = Allocate(png->rowBytes);
    if (png->wide) png->current = Allocate(png->rowBytes);
    if (!png->filtered || !png->file || !png->previous || (png->wide && !png->current)) return NoMemory(report);

    unsigned char head[8 + 25] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    unsigned char* ihdr = head + 16;
    PutBigEndian32(ihdr, static_cast<uint32_t>(width));
    PutBigEndian32(ihdr + 4, static_cast<uint32_t>(height));
    ihdr[8] = png->wide ? 16 : 8;
    ihdr[9] = EightBitKind(kind) == KEL_GREY ? 0 : 2;  // grey, or truecolour
    ihdr[10] = ihdr[11] = ihdr[12] = 0;                // deflate, adaptive filters, not interlaced
    PutBigEndian32(ihdr + 13, ChunkCrc(head + 12, 13));
    if (!out->Write(head, sizeof head)) return WriteFailed(report);
    *made = std::move(png);
    return KEL_OK;
}

namespace {

// The buffered scanlines compressed and put as one IDAT (with IEND after
// the last).
KelStatus Flush(DeflatePng* png, KelPictureInfo* report) {
    const size_t bytes = (png->rowBytes + 1) * static_cast<size_t>(png->buffered);
    png->buffered = 0;
    const bool last = png->given == png->height;
    png->adler = libdeflate_adler32(png->adler, png->filtered.get(), bytes);
    unsigned char* idat = png->file.get();
    size_t at = 8;
    if (png->first) {
        idat[at++] = 0x78;  // deflate, a 32 KiB window
        idat[at++] = 0x01;  // the fastest kind of compressor; no dictionary
        png->first = false;
    }
    unsigned char* stream = idat + at;
    const size_t made = libdeflate_deflate_compress(png->compressor, png->filtered.get(), bytes, stream, png->bound);
    if (made == 0) return NoMemory(report);  // within the bound, never
    at += made;
    if (last) {
        PutBigEndian32(idat + at, png->adler);
        at += 4;
    } else {
        const size_t open = OpenDeflateEnd(stream, made);
        if (open == 0) {
            SetReason(report, "PNG encoding failed: the compressed stream could not be followed");
            return KEL_CANNOT_WRITE;
        }
        at += open - made;
    }
    PutBigEndian32(idat, static_cast<uint32_t>(at - 8));
    std::memcpy(idat + 4, "IDAT", 4);
    PutBigEndian32(idat + at, ChunkCrc(idat + 4, at - 8));
    at += 4;
    if (last) {
        static const unsigned char kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
        std::memcpy(idat + at, kEnd, sizeof kEnd);
        at += sizeof kEnd;
    }
    if (!png->out->Write(idat, at)) return WriteFailed(report);
    if (last) {
        png->filtered.reset();
        png->file.reset();
    }
    return KEL_OK;
}

}  // namespace

KelStatus DeflatePngPut(DeflatePng* png, const unsigned char* data, int32_t count, KelPictureInfo* report) {
    const size_t rowBytes = png->rowBytes;
    for (int32_t i = 0; i < count; ++i) {
        const unsigned char* row = data + rowBytes * static_cast<size_t>(i);
        unsigned char* out = png->filtered.get() + (rowBytes + 1) * static_cast<size_t>(png->buffered);
        if (png->level == 0) {
            *out = 0;  // no filter
            if (png->wide) BigEndianSamples(row, rowBytes / 2, out + 1);
            else std::memcpy(out + 1, row, rowBytes);
        } else {
            const unsigned char* above = nullptr;
            if (png->wide) {
                BigEndianSamples(row, rowBytes / 2, png->current.get());
                row = png->current.get();
                if (png->given > 0) above = png->previous.get();
            } else if (png->given > 0) {
                above = i > 0 ? row - rowBytes : png->previous.get();
            }
            PaethRow(row, above, rowBytes, png->bpp, out);
            if (png->wide) std::swap(png->current, png->previous);
        }
        ++png->given;
        ++png->buffered;
        if (png->buffered == png->chunkRows || png->given == png->height) {
            const KelStatus status = Flush(png, report);
            if (status != KEL_OK) return status;
        }
    }
    if (!png->wide && count > 0 && png->given < png->height)
        std::memcpy(png->previous.get(), data + rowBytes * static_cast<size_t>(count - 1), rowBytes);
    return KEL_OK;
}

}  // namespace kelimage_internal
