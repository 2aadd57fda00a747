// The toolkit's PNG encoder against FFmpeg's (libavcodec's png, the
// Paeth predictor, compression level 1, one thread), encode only, on one
// picture held in memory.
//
//   png_ffmpeg IN.ppm [ROUNDS [FRAMES [LEVEL [ONLY]]]]
//
// IN is a binary PPM of 8-bit RGB (bench/png_ffmpeg.sh makes frames of
// FFmpeg's test sources). Each of ROUNDS rounds (default 9) encodes the
// picture FRAMES times (default 10) with each encoder, the two in turn and
// the first of them alternating from round to round; a round's figure is
// its mean time a picture. Our side is KelEncodeMemory at pngLevel LEVEL
// (default 1), as a program calls it: every picture makes its encoder
// afresh. FFmpeg's side keeps one encoder context for all its pictures,
// as the ffmpeg program does for the frames of a video. Prints each
// encoder's median and the ratio of the medians (ours / FFmpeg's), and
// both sizes; our picture is decoded and compared with the input first.
// ONLY "kelimage" or "ffmpeg" times that encoder alone (one warm-up picture,
// then each round's mean) and prints one line, "NAME MS BYTES", the
// median: bench/png_ffmpeg.sh runs the two in processes of their own, in
// turn, so that neither one's memory use moves the other's (both allocate
// each picture's buffers afresh, and what malloc then maps anew costs page
// faults).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kelimage/KelFormats.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int Fail(const std::string& text) {
    std::fprintf(stderr, "png_ffmpeg: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 6) return Fail("usage: png_ffmpeg IN.ppm [ROUNDS [FRAMES [LEVEL [ONLY]]]]");
    const std::string only = argc > 5 ? argv[5] : "";
    if (!only.empty() && only != "kelimage" && only != "ffmpeg") return Fail("ONLY is kelimage or ffmpeg");
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    const int frames = argc > 3 ? std::atoi(argv[3]) : 10;
    const int level = argc > 4 ? std::atoi(argv[4]) : 1;
    if (rounds < 1 || frames < 1) return Fail("ROUNDS and FRAMES must be at least 1");

    KelImage* image = nullptr;
    KelPictureInfo info = KelDefaultPictureInfo();
    if (KelDecodePath(argv[1], nullptr, &image, &info) != KEL_OK) return Fail(std::string(argv[1]) + ": " + info.reason);
    if (info.kind != KEL_COLOUR) return Fail(std::string(argv[1]) + ": not an 8-bit colour picture");
    const int width = image->width, height = image->height;
    const size_t rowBytes = static_cast<size_t>(width) * 3;

    KelEncodeOptions options = KelDefaultEncodeOptions();
    options.pngLevel = level;
    size_t ourSize = 0;
    auto ours = [&] {
        unsigned char* bytes = nullptr;
        if (KelEncodeMemory(image, KEL_COLOUR, KEL_FORMAT_PNG, &options, &bytes, &ourSize, nullptr) != KEL_OK) return false;
        std::free(bytes);
        return true;
    };
    {
        unsigned char* bytes = nullptr;
        if (KelEncodeMemory(image, KEL_COLOUR, KEL_FORMAT_PNG, &options, &bytes, &ourSize, &info) != KEL_OK)
            return Fail(std::string("encoding failed: ") + info.reason);
        KelImage* back = nullptr;
        const bool same = KelDecodeMemory(bytes, ourSize, nullptr, &back, nullptr) == KEL_OK &&
                          back->width == width && back->height == height &&
                          std::memcmp(back->data, image->data, rowBytes * height) == 0;
        FreeKelImage(back);
        std::free(bytes);
        if (!same) return Fail("our PNG does not decode to the input");
    }

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    AVCodecContext* context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (context == nullptr) return Fail("no png encoder in libavcodec");
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_RGB24;
    context->time_base = AVRational{1, 25};
    context->thread_count = 1;
    context->compression_level = 1;
    AVDictionary* settings = nullptr;
    av_dict_set(&settings, "pred", "paeth", 0);
    const int opened = avcodec_open2(context, codec, &settings);
    av_dict_free(&settings);
    if (opened < 0) return Fail("cannot open libavcodec's png encoder");
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame, 0) < 0) return Fail("no memory for a frame");
    for (int y = 0; y < height; ++y)
        std::memcpy(frame->data[0] + static_cast<size_t>(y) * frame->linesize[0], image->data + rowBytes * y, rowBytes);
    AVPacket* packet = av_packet_alloc();
    int theirSize = 0;
    auto theirs = [&] {
        if (avcodec_send_frame(context, frame) < 0 || avcodec_receive_packet(context, packet) < 0) return false;
        theirSize = packet->size;
        av_packet_unref(packet);
        return true;
    };

    if (!only.empty()) {
        const bool mine = only == "kelimage";
        if (!(mine ? ours() : theirs())) return Fail("the encoder failed");
        std::vector<double> times;
        for (int r = 0; r < rounds; ++r) {
            const Clock::time_point start = Clock::now();
            for (int f = 0; f < frames; ++f)
                if (!(mine ? ours() : theirs())) return Fail("the encoder failed");
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames);
        }
        std::printf("%s %.3f %d\n", only.c_str(), Median(times), mine ? static_cast<int>(ourSize) : theirSize);
        return 0;
    }

    // One warm-up picture each, then the rounds.
    if (!ours() || !theirs()) return Fail("an encoder failed");
    std::vector<double> ourMs, theirMs;
    for (int r = 0; r < rounds; ++r) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool oursNow = (turn == 0) == (r % 2 == 0);
            const Clock::time_point start = Clock::now();
            for (int f = 0; f < frames; ++f)
                if (!(oursNow ? ours() : theirs())) return Fail("an encoder failed");
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames;
            (oursNow ? ourMs : theirMs).push_back(ms);
        }
    }
    const double a = Median(ourMs), b = Median(theirMs);
    std::printf("%s: %dx%d, level %d, %d rounds of %d pictures (medians)\n", argv[1], width, height, level, rounds,
                frames);
    std::printf("kelimage: %.2f ms, %d bytes\n", a, static_cast<int>(ourSize));
    std::printf("ffmpeg:   %.2f ms, %d bytes\n", b, theirSize);
    std::printf("kelimage / ffmpeg: time %.3f, size %.4f\n", a / b, static_cast<double>(ourSize) / theirSize);

    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    FreeKelImage(image);
    return 0;
}
