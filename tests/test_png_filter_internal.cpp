// The fast PNG writer's parts (PngDeflate.h). The Paeth filter: every twin
// gives the predictor of the PNG standard's words (the one of a, b, c
// nearest to a + b - c, ties to a, then b) on every triple of neighbours,
// and a row filtered through PaethRow is the rule's row for every pixel
// width the writer uses, at every width up to a few kernel steps, with and
// without a row above. The joining of deflate streams: streams of zlib and
// libdeflate, of every kind of block, opened and put one after another,
// inflate (zlib) to their bytes one after another; a stream cut short is
// refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include "PngDeflate.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The predictor as the standard words it.
unsigned char Predictor(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
    return static_cast<unsigned char>(pb <= pc ? b : c);
}

using Span = void (*)(const unsigned char*, const unsigned char*, const unsigned char*, const unsigned char*, size_t,
                      unsigned char*);

struct Twin {
    const char* name;
    Span span;
};

std::vector<Twin> Twins() {
    std::vector<Twin> twins = {{"plain", kelimage_internal::PaethSpanPlain}};
#if defined(__SSE2__)
    twins.push_back({"sse2", kelimage_internal::PaethSpanSse2});
#endif
    return twins;
}

// All 2^24 triples (a, b, c), one a at a time, with x the triple's own
// hash so that the subtraction is checked too; spans of 65536 + 7 bytes
// starting one byte off, so that the kernels' tails run as well.
TEST(PngFilter, PaethTwinsGiveThePredictorOnAllInputs) {
    constexpr size_t kSpan = 65536 + 7;
    Bytes x(kSpan + 1), left(kSpan + 1), above(kSpan + 1), aboveLeft(kSpan + 1), out(kSpan + 1);
    for (const Twin& twin : Twins()) {
        SCOPED_TRACE(twin.name);
        size_t wrong = 0;
        for (int a = 0; a < 256; ++a) {
            for (size_t i = 0; i < kSpan; ++i) {
                const uint32_t bc = static_cast<uint32_t>(i % 65536);
                x[i + 1] = static_cast<unsigned char>((bc * 2654435761u + static_cast<uint32_t>(a)) >> 24);
                left[i + 1] = static_cast<unsigned char>(a);
                above[i + 1] = static_cast<unsigned char>(bc >> 8);
                aboveLeft[i + 1] = static_cast<unsigned char>(bc);
            }
            twin.span(x.data() + 1, left.data() + 1, above.data() + 1, aboveLeft.data() + 1, kSpan, out.data() + 1);
            for (size_t i = 0; i < kSpan; ++i) {
                const unsigned char want =
                    static_cast<unsigned char>(x[i + 1] - Predictor(a, above[i + 1], aboveLeft[i + 1]));
                if (out[i + 1] != want && wrong++ < 5)
                    ADD_FAILURE() << "a " << a << " b " << int{above[i + 1]} << " c " << int{aboveLeft[i + 1]};
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// Filter byte 4, then each byte less the predictor of its left, upper and
// upper-left neighbours a pixel (bpp bytes) away; zeros off the picture.
Bytes RuleRow(const Bytes& row, const Bytes* above, size_t bpp) {
    Bytes out = {4};
    for (size_t i = 0; i < row.size(); ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int b = above != nullptr ? (*above)[i] : 0;
        const int c = above != nullptr && i >= bpp ? (*above)[i - bpp] : 0;
        out.push_back(static_cast<unsigned char>(row[i] - Predictor(a, b, c)));
    }
    return out;
}

TEST(PngFilter, PaethRowsAreTheRulesRows) {
    std::mt19937 random(28);
    for (const size_t bpp : {1, 2, 3, 6}) {
        for (size_t pixels = 1; pixels <= 40; ++pixels) {
            const size_t bytes = pixels * bpp;
            Bytes row(bytes), above(bytes);
            // Noise, and runs of one value where ties between a, b and c
            // decide.
            for (size_t i = 0; i < bytes; ++i) {
                row[i] = static_cast<unsigned char>(pixels % 3 == 0 ? random() : random() % 3 + 126);
                above[i] = static_cast<unsigned char>(pixels % 3 == 0 ? random() : random() % 3 + 126);
            }
            for (const bool first : {true, false}) {
                SCOPED_TRACE(std::to_string(bpp) + " bytes a pixel, " + std::to_string(pixels) + " pixels" +
                             (first ? ", first row" : ""));
                Bytes out(bytes + 1);
                kelimage_internal::PaethRow(row.data(), first ? nullptr : above.data(), bytes, bpp, out.data());
                EXPECT_EQ(out, RuleRow(row, first ? nullptr : &above, bpp));
            }
        }
    }
}

// A raw deflate stream of `data` by zlib at `level` with `strategy`.
Bytes Zlib(const Bytes& data, int level, int strategy) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    Bytes out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<unsigned char*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The same by libdeflate at `level`.
Bytes Libdeflate(const Bytes& data, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    Bytes out(libdeflate_deflate_compress_bound(c, data.size()));
    out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    EXPECT_GT(out.size(), 0u);
    return out;
}

// The bytes a raw deflate stream inflates to (zlib); "bad" where it is not
// one whole stream that ends at its last byte.
Bytes Inflate(const Bytes& stream, size_t expected) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    Bytes out(expected + 1);
    z.next_in = const_cast<unsigned char*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_FINISH);
    const bool whole = status == Z_STREAM_END && z.avail_in == 0;
    out.resize(z.total_out);
    inflateEnd(&z);
    return whole ? out : Bytes{'b', 'a', 'd'};
}

TEST(PngDeflate, OpenedStreamsOneAfterAnotherInflateToTheirBytes) {
    std::mt19937 random(5);
    std::vector<Bytes> pieces;
    pieces.push_back({});                                   // empty
    pieces.push_back({42});                                 // one byte
    Bytes noise(70000);                                     // stored blocks, one longer than 65535
    for (unsigned char& b : noise) b = static_cast<unsigned char>(random());
    pieces.push_back(noise);
    pieces.push_back(Bytes(100000, 0));                     // one run
    Bytes text;                                             // repeats at many distances, and literals
    for (int i = 0; text.size() < 100000; ++i) {
        const std::string word = "row " + std::to_string(i % 977) + (i % 7 ? " paeth " : " ") + std::to_string(random() % 50);
        text.insert(text.end(), word.begin(), word.end());
    }
    pieces.push_back(text);
    Bytes shortText(text.begin(), text.begin() + 61);       // fixed codes
    pieces.push_back(shortText);

    struct Maker {
        std::string name;
        Bytes (*make)(const Bytes&, int, int);
        int level, strategy;
    };
    std::vector<Maker> makers;
    for (const int level : {0, 1, 9})
        for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
            makers.push_back({"zlib " + std::to_string(level) + "/" + std::to_string(strategy), Zlib, level, strategy});
    for (const int level : {0, 1, 2, 3, 6, 9, 12})
        makers.push_back({"libdeflate " + std::to_string(level),
                          [](const Bytes& d, int l, int) { return Libdeflate(d, l); }, level, 0});
    const size_t n = pieces.size();
    for (const Maker& maker : makers) {
        for (size_t k = 0; k < n; ++k) {
            SCOPED_TRACE(maker.name + ", pieces " + std::to_string(k) + ", " + std::to_string((k + 1) % n) + ", " +
                         std::to_string((k + 2) % n));
            Bytes joined, want;
            for (size_t j = 0; j < 3; ++j) {
                const Bytes& piece = pieces[(k + j) % n];
                Bytes stream = maker.make(piece, maker.level, maker.strategy);
                if (j < 2) {
                    // A stream cut short is refused, and left as it was.
                    Bytes cut(stream.begin(), stream.end() - 1);
                    cut.resize(cut.size() + 5);
                    const Bytes before = cut;
                    EXPECT_EQ(kelimage_internal::OpenDeflateEnd(cut.data(), stream.size() - 1), 0u);
                    EXPECT_TRUE(cut == before);
                    const size_t size = stream.size();
                    stream.resize(size + 5);
                    const size_t open = kelimage_internal::OpenDeflateEnd(stream.data(), size);
                    ASSERT_GE(open, size + 4);
                    ASSERT_LE(open, size + 5);
                    stream.resize(open);
                }
                joined.insert(joined.end(), stream.begin(), stream.end());
                want.insert(want.end(), piece.begin(), piece.end());
            }
            EXPECT_TRUE(Inflate(joined, want.size()) == want);
        }
    }
}

// Bytes that are no deflate stream are refused or read through without
// going past them (AddressSanitizer watches).
TEST(PngDeflate, OpeningBytesThatAreNoStreamStaysInThem) {
    std::mt19937 random(9);
    for (int i = 0; i < 2000; ++i) {
        const size_t size = 1 + random() % 300;
        std::vector<unsigned char> bytes(size + 5);
        for (size_t j = 0; j < size; ++j) bytes[j] = static_cast<unsigned char>(random());
        const size_t open = kelimage_internal::OpenDeflateEnd(bytes.data(), size);
        EXPECT_TRUE(open == 0 || (open >= size + 4 && open <= size + 5));
    }
}

}  // namespace
