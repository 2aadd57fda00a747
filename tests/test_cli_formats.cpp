// The kelimage tool with pictures of other tools: every fixture of
// data/formats read as netpbm reads it, outputs by extension and --format,
// standard input and output through real pipes, and the colour crop and
// grey mean that the tool adds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <kelimage/KelFormats.h>
#include <kelimage/KelImage.h>
#include <kelimage/KelImageCore.h>
#include "PictureSupport.h"
#include "TestSupport.h"
#include "ToolShell.h"

using testsupport::Bytes;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

const std::string kData = std::string(LUMBROOK_TEST_DATA) + "/formats/";
const std::string kTool = KELIMAGE_CLI_EXE;

// A shell function `kelimage` that runs the built tool (under the emulator
// in a cross build), and D, the fixtures' folder, for the scripts below.
std::string ShellSetup() {
    return "kelimage() { " + testsupport::CommandLine(kTool) + " \"$@\"; }; D=" + testsupport::Quote(kData) + "; ";
}

testsupport::RunResult Shell(const TempDir& dir, const std::string& script) {
    return RunProgram("/bin/sh", {"-c", ShellSetup() + script}, dir.path());
}

bool HaveProgram(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

testsupport::Decoded DecodeFile(const std::string& path) {
    testsupport::Decoded decoded;
    EXPECT_EQ(testsupport::Decode(ReadFile(path), &decoded), "") << path;
    return decoded;
}

// The toolkit's mirror of a binary PGM / PPM file, as the bytes it saves.
Bytes MirroredPnm(const std::string& path, bool colour, const TempDir& dir) {
    KelImage* in = colour ? LoadKelImagePPM(path.c_str()) : LoadKelImagePGM(path.c_str());
    KelImage* out = colour ? MirrorImagePPM(in) : MirrorImagePGM(in);
    const std::string saved = dir / "mirrored";
    EXPECT_EQ(colour ? SaveKelImagePPM(saved.c_str(), out) : SaveKelImagePGM(saved.c_str(), out), 0);
    FreeKelImage(in);
    FreeKelImage(out);
    return ReadFile(saved);
}

struct Fixture {
    const char* file;
    bool colour;
    bool alpha;
};

const Fixture kFixtures[] = {
    {"netpbm-noise16.pgm", false, false},
    {"netpbm-noise16.ppm", true, false},
    {"netpbm-maxval1000.pgm", false, false},
    {"netpbm-pamdepth65535.ppm", true, false},
    {"netpbm-pamdepth15.pgm", false, false},
    {"netpbm-plain16.pgm", false, false},
    {"netpbm-plain.ppm", true, false},
    {"netpbm-bits.pbm", false, false},
    {"netpbm-plain.pbm", false, false},
    {"netpbm-rgb.pam", true, false},
    {"netpbm-grey16.pam", false, false},
    {"netpbm-blackandwhite.pam", false, false},
    {"netpbm-rgb-alpha.pam", true, true},
    {"netpbm-grey-alpha16.pam", false, true},
    {"netpbm-grey8.png", false, false},
    {"netpbm-grey16.png", false, false},
    {"netpbm-rgb16.png", true, false},
    {"netpbm-rgb-alpha.png", true, true},
    {"netpbm-interlaced.png", true, false},
    {"netpbm-palette.png", true, false},
    {"netpbm-sbit12.png", false, false},
    {"netpbm-grey-palette.png", false, false},
    {"netpbm-palette1-interlaced.png", true, false},
    {"sbit-grey8-5.png", false, false},
    {"sbit-grey2-1.png", false, false},
    {"sbit-rgba8-5558.png", true, true},
    {"sbit-rgb8-556.png", true, false},
    {"sbit-grey-alpha-68.png", false, true},
    {"im-depth16.ppm", true, false},
    {"im-depth16.pgm", false, false},
    {"im-grey8.png", false, false},
    {"im-grey4.png", false, false},
    {"im-grey2.png", false, false},
    {"im-grey1.png", false, false},
    {"im-grey16.png", false, false},
    {"im-grey-alpha.png", false, true},
    {"im-rgb8.png", true, false},
    {"im-rgb16.png", true, false},
    {"im-rgba8.png", true, true},
    {"im-rgba16.png", true, true},
    {"im-palette.png", true, false},
    {"im-interlaced.png", true, false},
    {"comments-everywhere.pgm", false, false},
    {"comments-everywhere.ppm", true, false},
    {"comment-after-size.pgm", false, false},
};

TEST(CliFormats, EveryFixtureIsReadAsNetpbmReadsIt) {
    TempDir dir;
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.file);
        const std::string name = std::string(f.file);
        if (name.find(".png") != std::string::npos && !testsupport::HavePng()) continue;
        const std::string expected = kData + name + (f.colour ? ".expected.ppm" : ".expected.pgm");
        // The input under a name that says nothing of its kind.
        WriteFile(dir / "input.dat", ReadFile(kData + name));
        const auto run = RunProgram(kTool, {"mirror", "input.dat", "out.pnm"}, dir.path());
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, f.alpha ? "kelimage: input.dat: the alpha channel (transparency) is dropped\n" : "");
        // Samples of more than 8 bits stay 16-bit in a mirror; reduced by the
        // toolkit's reader they are netpbm's 8-bit picture mirrored.
        const Bytes mirrored = ReadFile(dir / "out.pnm");
        const Bytes want = MirroredPnm(expected, f.colour, dir);
        const testsupport::Decoded got = DecodeFile(dir / "out.pnm");
        if (got.maxval > 255) {
            const testsupport::Decoded reduced = DecodeFile(dir / "mirrored");
            EXPECT_EQ(got.image.pixels, reduced.image.pixels);
            EXPECT_EQ(got.image.width, reduced.image.width);
            EXPECT_EQ(got.image.channels, reduced.image.channels);
        } else {
            EXPECT_EQ(mirrored, want);
        }
        const auto info = RunProgram(kTool, {"info", "input.dat"}, dir.path());
        EXPECT_EQ(info.out.rfind(f.colour ? "kind: colour\n" : "kind: grey\n", 0), 0u) << info.out;
    }
}

TEST(CliFormats, PipesBothWays) {
    TempDir dir;
    const bool netpbm = HaveProgram("pamflip") && HaveProgram("pngtopam");
    struct Case {
        const char* script;
        bool needsNetpbm;
        bool needsPng;
    };
    const std::vector<Case> cases = {
        {"cat \"$D/netpbm-noise16.pgm.expected.pgm\" | kelimage mirror - - | kelimage mirror - - |"
         " cmp - \"$D/netpbm-noise16.pgm.expected.pgm\"",
         false, false},
        {"cat \"$D/netpbm-noise16.pgm.expected.pgm\" | kelimage mirror - - | pamflip -lr |"
         " cmp - \"$D/netpbm-noise16.pgm.expected.pgm\"",
         true, false},
        {"cat \"$D/netpbm-noise16.ppm\" | kelimage mirror - - | pamflip -lr | cmp - \"$D/netpbm-noise16.ppm\"",
         true, false},
        {"pngtopam \"$D/im-rgb16.png\" > rgb16.ppm; cat \"$D/im-rgb16.png\" | kelimage mirror - - --format png |"
         " pngtopam | pamflip -lr | cmp - rgb16.ppm",
         true, true},
        {"kelimage rotate \"$D/im-grey8.png\" - 0 --format=PGM | kelimage info -", false, true},
        {"kelimage info /dev/stdin < \"$D/netpbm-rgb.pam\"", false, false},
        {"cat \"$D/im-palette.png\" | kelimage info /dev/stdin", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        if (c.needsNetpbm && !netpbm) continue;
        if (c.needsPng && !testsupport::HavePng()) continue;
        const auto run = Shell(dir, std::string("set -e; ") + c.script);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
    }
    if (!netpbm) GTEST_SKIP() << "netpbm is not installed: the pipes into pamflip and pngtopam were not run";
}

TEST(CliFormats, ProcessSubstitutionReadsTheInputOnce) {
    if (!HaveProgram("bash")) GTEST_SKIP() << "no bash";
    TempDir dir;
    const auto run = RunProgram(
        "/bin/bash",
        {"-c", ShellSetup() + "kelimage mirror <(cat \"$D/netpbm-rgb.pam\") out.ppm && kelimage info out.ppm"},
        dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "kind: colour\nwidth: 13\nheight: 7\nformat: binary PPM\nmaxval: 255\nalpha: no\n");
}

TEST(CliFormats, OutputsByExtensionInAnyCaseOrByFormat) {
    TempDir dir;
    const std::string grey = kData + "netpbm-noise16.pgm.expected.pgm";
    const std::string colour = kData + "netpbm-noise16.ppm.expected.ppm";
    struct Case {
        std::string input, output, kind, format;  // format: a --format value, or none
    };
    std::vector<Case> cases = {
        {colour, "OUT.PPM", "binary PPM", ""}, {grey, "out.Pgm", "binary PGM", ""},
        {grey, "out.pnm", "binary PGM", ""},   {colour, "out.PNM", "binary PPM", ""},
        {grey, "out.dat", "binary PGM", "pgm"}, {colour, "out.pgm.tmp", "binary PPM", "PNM"},
    };
    if (testsupport::HavePng()) {
        cases.push_back({grey, "out.png", "PNG", ""});
        cases.push_back({colour, "OUT.PNG", "PNG", ""});
        cases.push_back({colour, "picture", "PNG", "png"});
        cases.push_back({grey, "out.Png", "PNG", "png"});  // --format agreeing with the extension
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output + " " + c.format);
        std::vector<std::string> args = {"rotate", c.input, c.output, "0"};
        if (!c.format.empty()) args.push_back("--format=" + c.format);
        const auto run = RunProgram(kTool, args, dir.path());
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const testsupport::Decoded out = DecodeFile(dir / c.output);
        EXPECT_EQ(out.kind, c.kind);
        KelImage* in = c.input == grey ? LoadKelImagePGM(grey.c_str()) : LoadKelImagePPM(colour.c_str());
        KelImage* rotated = c.input == grey ? RotatePGMImage(in, 0) : RotatePPMImage(in, 0);
        const size_t bytes = static_cast<size_t>(rotated->width) * rotated->height * (c.input == grey ? 1 : 3);
        EXPECT_EQ(out.image.pixels, Bytes(rotated->data, rotated->data + bytes));
        FreeKelImage(in);
        FreeKelImage(rotated);
    }
}

TEST(CliFormats, TinyFilesWithHugeHeadersAreRefusedAtOnce) {
    TempDir dir;
    struct Case {
        std::string bytes;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"P5\n40000 17000\n255\n", "more than the limit of 268435456 pixels"},
        {"P5\n16000 16000\n255\n", "ends before its raster"},  // under it, but not in the file
        {"P5\n16000 16000\n65535\n", "ends before its raster"},
        {"P2\n16000 16000\n255\n1 2 3\n", "ends before its raster"},
        {"P7\nWIDTH 16000\nHEIGHT 16000\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", "ends before its raster"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        WriteFile(dir / "tiny", c.bytes);
        const auto run = RunProgram(kTool, {"mirror", "tiny", "out.pnm"}, dir.path(), "", 10);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(testsupport::FileExists(dir / "out.pnm"));
    }
}

TEST(CliFormats, StandardOutputThatCannotBeWrittenIsAFailure) {
    TempDir dir;
    const auto run = Shell(dir, "kelimage mirror \"$D/netpbm-rgb.pam\" - > /dev/full");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "kelimage: cannot write standard output: No space left on device\n");
}

TEST(CliFormats, Version) {
    TempDir dir;
    const auto run = RunProgram(kTool, {"--version"}, dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind("kelimage ", 0), 0u);
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
}

// A colour picture of three equal planes: the colour crop is the grey crop
// in every channel, and the grey mean is the colour mean of such a picture.
TEST(CliFormats, ColourCropAndGreyMeanFollowTheirCounterparts) {
    TempDir dir;
    KelImage* grey = AllocKelImage(29, 17);
    KelImage* colour = AllocKelImagePPM(29, 17);
    for (int i = 0; i < 29 * 17; ++i) {
        grey->data[i] = static_cast<unsigned char>(i * 37 ^ i / 29);
        for (int ch = 0; ch < 3; ++ch) colour->data[3 * i + ch] = grey->data[i];
    }
    ASSERT_EQ(SaveKelImagePGM((dir / "grey.pgm").c_str(), grey), 0);
    ASSERT_EQ(SaveKelImagePPM((dir / "colour.ppm").c_str(), colour), 0);
    const auto channel = [](const testsupport::Picture& image, int ch) {
        Bytes plane;
        for (size_t i = ch; i < image.pixels.size(); i += 3) plane.push_back(image.pixels[i]);
        return plane;
    };
    const std::vector<std::vector<std::string>> crops = {
        {"3", "2", "20", "11"}, {"-5", "-5", "100", "100"}, {"28", "0", "28", "16"}};
    for (const auto& corners : crops) {
        std::vector<std::string> g = {"crop", "grey.pgm", "g.pgm"}, c = {"crop", "colour.ppm", "c.ppm"};
        g.insert(g.end(), corners.begin(), corners.end());
        c.insert(c.end(), corners.begin(), corners.end());
        ASSERT_EQ(RunProgram(kTool, g, dir.path()).exitCode, 0);
        ASSERT_EQ(RunProgram(kTool, c, dir.path()).exitCode, 0);
        const testsupport::Decoded gd = DecodeFile(dir / "g.pgm"), cd = DecodeFile(dir / "c.ppm");
        ASSERT_EQ(cd.image.width, gd.image.width);
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(channel(cd.image, ch), gd.image.pixels) << corners[0];
    }
    for (const auto& size :
         std::vector<std::vector<std::string>>{{"7", "5"}, {"0", "11"}, {"13", "0"}, {"29", "17"}, {"40", "30"}}) {
        SCOPED_TRACE(size[0] + " x " + size[1]);
        ASSERT_EQ(RunProgram(kTool, {"resize", "grey.pgm", "g.pgm", size[0], size[1], "--mean"}, dir.path()).exitCode,
                  0);
        KelImage* mean = ResizeMeanPPM(colour, std::atoi(size[0].c_str()), std::atoi(size[1].c_str()));
        const testsupport::Decoded gd = DecodeFile(dir / "g.pgm");
        testsupport::Picture expected;
        expected.pixels.assign(mean->data, mean->data + static_cast<size_t>(mean->width) * mean->height * 3);
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(channel(expected, ch), gd.image.pixels);
        FreeKelImage(mean);
    }
    FreeKelImage(grey);
    FreeKelImage(colour);
}

// An enlargement's blocks each hold a sample (no block is left empty within
// the sides the resizers allow): every output pixel of the grey mean repeats
// the source pixel, as the grey median's do.
TEST(CliFormats, GreyMeanOfAnEnlargementRepeatsTheSourcePixel) {
    KelImage* grey = AllocKelImage(1, 1);
    grey->data[0] = 200;
    KelImage* out = nullptr;
    ASSERT_EQ(KelResizeMeanGrey(grey, 3, 1, &out), KEL_OK);
    KelImage* median = ResizeMedianPGM(grey, 3, 1);  // the same blocks
    ASSERT_EQ(out->width, 3);
    for (int x = 0; x < 3; ++x) {
        EXPECT_EQ(out->data[x], 200) << x;
        EXPECT_EQ(median->data[x], 200) << x;
    }
    FreeKelImage(out);
    FreeKelImage(median);
    FreeKelImage(grey);
}

// A header and then far more than the picture through a pipe: the tool reads
// the picture and stops. The writer ignores SIGPIPE, so that dd ends at its
// first refused write and says how much it got out.
TEST(CliFormats, APipeIsReadOnlyAsFarAsThePictureNeeds) {
    TempDir dir;
    struct Case {
        const char* first;   // printf's format
        const char* source;  // what follows, endless
        const char* command;
        int exitCode;
        const char* err;
    };
    const Case cases[] = {
        {"P5\\n1 1\\n255\\n\\0", "/dev/zero", "info -", 0, ""},
        {"P5\\n1 1\\n255\\n\\0", "/dev/zero", "mirror - out.pgm", 0, ""},
        {"P2\\n1 1\\n", "<(yes '#')", "info -", 2,
         "kelimage: can't read standard input (plain PGM): the header is longer than 1048576 bytes\n"},
        {"P2\\n1 1\\n255\\n", "<(yes '#')", "mirror - out.pgm", 2,
         "kelimage: can't read standard input (plain PGM): more than 1048576 bytes of space or comments in the "
         "raster\n"},
    };
    if (!HaveProgram("bash")) GTEST_SKIP() << "no bash";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + std::string(" ") + c.source);
        // 1.5 GB offered; a tool that read it all would take gigabytes and seconds.
        const std::string script = ShellSetup() + "(trap '' PIPE; printf '" + c.first + "'; exec dd if=" + c.source +
                                   " bs=65536 count=22888 iflag=fullblock) 2>dd.err | kelimage " + c.command;
        const auto run = RunProgram("/bin/bash", {"-c", script}, dir.path());
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(run.err, c.err);
        const Bytes report = ReadFile(dir / "dd.err");
        const std::string dd(report.begin(), report.end());
        const size_t copied = dd.find(" bytes");
        ASSERT_NE(copied, std::string::npos) << dd;
        const size_t start = dd.rfind('\n', copied);
        const uint64_t bytes = std::stoull(dd.substr(start == std::string::npos ? 0 : start + 1));
        EXPECT_LT(bytes, uint64_t{8} << 20) << dd;
    }
}

// The tool run with `args` in `dir`, its standard input a pipe that a
// thread of this process fills with `first` and then `unit` over and over,
// until `offered` bytes are written or the tool stops reading. The run, the
// bytes written (the tool took no more) and the tool's peak resident
// memory (wait4's ru_maxrss).
struct FedRun {
    testsupport::RunResult run;
    uint64_t written = 0;
    uint64_t peakBytes = 0;
};

FedRun RunFedThroughPipe(const TempDir& dir, const std::vector<std::string>& args, const Bytes& first,
                         const Bytes& unit, uint64_t offered) {
    FedRun fed;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fed;
    const std::string outPath = dir / "fed.out", errPath = dir / "fed.err";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(126);
        ::dup2(fds[0], 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        testsupport::ExecProgram(kTool, args);
        ::_exit(127);
    }
    ::close(fds[0]);
    std::thread writer([&] {
        // A write after the tool has gone fails with EPIPE instead of
        // ending this process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const Bytes* part = &first;
        bool open = pid > 0;
        while (open && fed.written < offered) {
            for (size_t done = 0; open && done < part->size();) {
                const ssize_t n = ::write(fds[1], part->data() + done, part->size() - done);
                if (n < 0 && errno == EINTR) continue;
                open = n > 0;
                if (open) {
                    done += static_cast<size_t>(n);
                    fed.written += static_cast<uint64_t>(n);
                }
            }
            part = &unit;
        }
        ::close(fds[1]);
    });
    int status = 0;
    struct rusage usage = {};
    const bool waited = pid > 0 && ::wait4(pid, &status, 0, &usage) == pid;
    writer.join();
    fed.run.exitCode = waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const Bytes out = ReadFile(outPath), err = ReadFile(errPath);
    fed.run.out.assign(out.begin(), out.end());
    fed.run.err.assign(err.begin(), err.end());
    fed.peakBytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    return fed;
}

Bytes BigEndian(uint32_t value) {
    return {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

Bytes Joined(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A zlib stream of zeros without end, as its first bytes and a unit that
// repeats: one fixed-Huffman block, a literal 0, then the match (length
// 258, distance 1) again and again, 13 bits each, so 13 bytes hold 8 of
// them and inflate to 2064 zeros.
void ZerosDeflated(Bytes* first, Bytes* unit) {
    Bytes bits;  // one bit a byte, in the order deflate packs them
    auto put = [&bits](uint32_t code, int length) {  // a Huffman code, its first bit first
        for (int i = length - 1; i >= 0; --i) bits.push_back(static_cast<unsigned char>((code >> i) & 1));
    };
    bits = {0, 1, 0};     // not the last block; fixed Huffman codes
    put(0x30, 8);         // literal 0
    for (int i = 0; i < 9; ++i) {
        put(0xc5, 8);     // length code 285: 258
        put(0, 5);        // distance code 0: 1
    }
    Bytes bytes = {0x78, 0x01};
    for (size_t i = 0; i + 8 <= bits.size(); i += 8) {
        unsigned char byte = 0;
        for (int k = 0; k < 8; ++k) byte |= static_cast<unsigned char>(bits[i + k] << k);
        bytes.push_back(byte);
    }
    // From the block's third byte on, the bits repeat every 13 bytes.
    first->assign(bytes.begin(), bytes.begin() + 4);
    unit->assign(bytes.begin() + 4, bytes.begin() + 17);
}

// PNG from a pipe, without end: chunks, ancillary bytes and image data are
// bounded, so the tool stops reading soon with one line naming the bound,
// holding little memory. The writer offers 160 MiB, more than any bound
// lets through.
TEST(CliFormats, EndlessPngFromAPipeIsRefusedAtABound) {
    if (!testsupport::HavePng()) GTEST_SKIP() << "built without libspng";
    TempDir dir;
    const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const Bytes ihdr = testsupport::PngChunk("IHDR", Joined({BigEndian(64), BigEndian(64), {8, 0, 0, 0, 0}}));
    const Bytes start = Joined({signature, ihdr});
    // A whole 64 x 64 picture's image data, from the tool's own PNG.
    KelImage* grey = AllocKelImage(64, 64);
    for (int i = 0; i < 64 * 64; ++i) grey->data[i] = static_cast<unsigned char>(i * 7);
    unsigned char* encoded = nullptr;
    size_t size = 0;
    KelPictureInfo report = KelDefaultPictureInfo();
    ASSERT_EQ(KelEncodeMemory(grey, KEL_GREY, KEL_FORMAT_PNG, nullptr, &encoded, &size, &report), KEL_OK);
    FreeKelImage(grey);
    const Bytes whole(encoded, encoded + size - 12);  // all but IEND
    std::free(encoded);
    Bytes zerosFirst, zerosUnit;
    ZerosDeflated(&zerosFirst, &zerosUnit);
    const Bytes stored(60000, 0);  // 12000 empty stored blocks, not the last
    Bytes emptyBlocks;
    for (int i = 0; i < 12000; ++i) emptyBlocks.insert(emptyBlocks.end(), {0, 0, 0, 0xff, 0xff});
    const std::string head = "kelimage: can't read standard input (PNG): bad PNG: ";
    const std::string ancillary = head + "its ancillary chunks hold more than 67108864 bytes\n";
    const std::string chunks = head + "more than 1048640 chunks (1048576 and one for each row of the image)\n";
    const std::string data =
        head + "its image data (IDAT) holds more than 1065216 bytes, more than a 64 x 64 picture can need\n";
    const uint64_t kOffered = uint64_t{160} << 20;
    const struct {
        const char* name;
        std::vector<std::string> args;
        Bytes first, unit;
        std::string err;
    } cases[] = {
        {"60 kB unknown chunks", {"info", "-"}, start, testsupport::PngChunk("ruSt", Bytes(60000, 'x')), ancillary},
        {"60 kB tEXt chunks", {"crop", "-", "out.pgm", "0", "0", "1", "1"}, start,
         testsupport::PngChunk("tEXt", Joined({{'k', 0}, Bytes(59998, 'x')})), ancillary},
        {"empty tEXt chunks", {"info", "-"}, start, testsupport::PngChunk("tEXt", {}), chunks},
        {"empty IDAT chunks", {"mirror", "-", "out.pgm"}, start, testsupport::PngChunk("IDAT", {}), chunks},
        {"IDAT chunks of empty deflate blocks", {"mirror", "-", "out.pgm"},
         Joined({start, testsupport::PngChunk("IDAT", {0x78, 0x01})}), testsupport::PngChunk("IDAT", emptyBlocks),
         data},
        {"IDAT chunks after the picture's data", {"mirror", "-", "out.png"}, whole,
         testsupport::PngChunk("IDAT", stored), data},
        {"a zTXt of 1 GB of deflated zeros", {"info", "-"},
         Joined({start, BigEndian(1u << 30), {'z', 'T', 'X', 't', 'k', 0, 0}, zerosFirst}), zerosUnit, ancillary},
        {"an iCCP of 1 GB of deflated zeros", {"mirror", "-", "out.pgm"},
         Joined({start, BigEndian(1u << 30), {'i', 'C', 'C', 'P', 'k', 0, 0}, zerosFirst}), zerosUnit, ancillary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FedRun fed = RunFedThroughPipe(dir, c.args, c.first, c.unit, kOffered);
        EXPECT_EQ(fed.run.exitCode, 2);
        EXPECT_EQ(fed.run.err, c.err);
        EXPECT_EQ(fed.run.out, "");
        EXPECT_LT(fed.written, uint64_t{66} << 20);
        // The tool's own few MiB (a sanitizer's shadow takes some 20 more),
        // less than the chunks it refuses; under an emulator, the emulator's too.
        EXPECT_LT(fed.peakBytes, (uint64_t{48} << 20) + (testsupport::UnderEmulator() ? uint64_t{96} << 20 : 0));
        EXPECT_EQ(testsupport::ListDir(dir.path()), (std::vector<std::string>{"fed.err", "fed.out"}));
    }
}

// A PNG's header is refused by info as crop refuses the file, with the
// same line: IHDR's CRC wrong, an 8363 x 1 picture whose iCCP's CRC is
// wrong. Ancillary chunks that are empty (an eXIf among them, before and
// after the image data) or many (200000 tEXt) are read past by both.
TEST(CliFormats, InfoRefusesAPngHeaderAsCropDoes) {
    if (!testsupport::HavePng()) GTEST_SKIP() << "built without libspng";
    TempDir dir;
    KelImage* grey = AllocKelImage(8363, 1);
    for (int i = 0; i < 8363; ++i) grey->data[i] = static_cast<unsigned char>(i * 13);
    unsigned char* encoded = nullptr;
    size_t size = 0;
    KelPictureInfo report = KelDefaultPictureInfo();
    ASSERT_EQ(KelEncodeMemory(grey, KEL_GREY, KEL_FORMAT_PNG, nullptr, &encoded, &size, &report), KEL_OK);
    FreeKelImage(grey);
    const Bytes png(encoded, encoded + size);
    std::free(encoded);
    // `before` after IHDR, `after` before IEND.
    auto with = [&png](const Bytes& before, const Bytes& after) {
        return Joined({Bytes(png.begin(), png.begin() + 33), before, Bytes(png.begin() + 33, png.end() - 12), after,
                       Bytes(png.end() - 12, png.end())});
    };
    Bytes badIhdr = png;
    badIhdr[32] ^= 0x04;  // the last byte of IHDR's CRC
    Bytes badIccp = testsupport::PngChunk("iCCP", Joined({{'i', 'c', 'c', 0, 0, 0x78, 0x9c}, Bytes(300, 0x55)}));
    badIccp[badIccp.size() - 3] ^= 0x01;
    Bytes empty, texts;
    for (const char* type : {"tEXt", "zTXt", "iTXt", "iCCP", "eXIf", "gAMA", "sBIT", "tRNS", "tIME"}) {
        const Bytes chunk = testsupport::PngChunk(type, {});
        empty.insert(empty.end(), chunk.begin(), chunk.end());
    }
    for (int i = 0; i < 200000; ++i) {
        const Bytes chunk = testsupport::PngChunk("tEXt", {'k', 0, 'v'});
        texts.insert(texts.end(), chunk.begin(), chunk.end());
    }
    WriteFile(dir / "plain.png", png);
    ASSERT_EQ(RunProgram(kTool, {"crop", "plain.png", "plain.pgm", "100", "0", "200", "1"}, dir.path()).exitCode, 0);
    const Bytes cropped = ReadFile(dir / "plain.pgm");
    const struct {
        const char* file;
        Bytes bytes;
        const char* reason;  // empty: read
    } cases[] = {
        {"ihdr.png", badIhdr, "bad PNG: invalid chunk checksum"},
        {"iccp.png", with(badIccp, {}), "bad PNG: the CRC of the iCCP chunk does not match its bytes"},
        {"empty.png", with(empty, empty), ""},
        {"texts.png", with(texts, {}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        WriteFile(dir / c.file, c.bytes);
        const auto info = RunProgram(kTool, {"info", c.file}, dir.path());
        const auto crop = RunProgram(kTool, {"crop", c.file, "out.pgm", "100", "0", "200", "1"}, dir.path());
        if (*c.reason == '\0') {
            EXPECT_EQ(info.exitCode, 0) << info.err;
            EXPECT_EQ(info.out, "kind: grey\nwidth: 8363\nheight: 1\nformat: PNG\nmaxval: 255\nalpha: no\n");
            EXPECT_EQ(crop.exitCode, 0) << crop.err;
            EXPECT_EQ(ReadFile(dir / "out.pgm"), cropped);
            std::remove((dir / "out.pgm").c_str());
            continue;
        }
        const std::string line = "kelimage: can't read " + std::string(c.file) + " (PNG): " + c.reason + "\n";
        EXPECT_EQ(info.exitCode, 2);
        EXPECT_EQ(info.out, "");
        EXPECT_EQ(info.err, line);
        EXPECT_EQ(crop.exitCode, 2);
        EXPECT_EQ(crop.err, line);
        EXPECT_FALSE(testsupport::FileExists(dir / "out.pgm"));
    }
}

// info reads the header alone: a 16384 x 16384 PNG whose image data is
// broken is described (from a pipe, where its size is not known), and only
// a command that decodes it refuses it.
TEST(CliFormats, InfoReadsTheHeaderAlone) {
    if (!testsupport::HavePng()) GTEST_SKIP() << "built without libspng";
    TempDir dir;
    // Signature, IHDR of 16384 x 16384 8-bit grey, an IDAT of no deflate stream, IEND.
    const unsigned char png[] = {
        0x89, 'P',  'N',  'G',  '\r', '\n', 0x1a, '\n', 0,    0,    0,    13,   'I',  'H',  'D',  'R',  0,
        0,    0x40, 0,    0,    0,    0x40, 0,    8,    0,    0,    0,    0,    0x8c, 0xa3, 0x4f, 0x58, 0,
        0,    0,    4,    'I',  'D',  'A',  'T',  0xa5, 0xa5, 0xa5, 0xa5, 0x3a, 0xe9, 0x8e, 0x70, 0,    0,
        0,    0,    'I',  'E',  'N',  'D',  0xae, 0x42, 0x60, 0x82};
    WriteFile(dir / "broken.png", Bytes(png, png + sizeof png));
    auto run = Shell(dir, "cat broken.png | kelimage info -");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "kind: grey\nwidth: 16384\nheight: 16384\nformat: PNG\nmaxval: 255\nalpha: no\n");
    run = Shell(dir, "cat broken.png | kelimage mirror - out.png");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err.rfind("kelimage: can't read standard input (PNG): bad PNG: ", 0), 0u) << run.err;
    // From the file itself the raster is weighed against its size, as before.
    run = RunProgram(kTool, {"info", "broken.png"}, dir.path());
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("cannot be held in 61 bytes"), std::string::npos) << run.err;
}

// Inputs netpbm reads one way and the tool read another: a PNG cut short or
// with a bad CRC (netpbm refuses both), one blank after a PGM's maximum
// value (netpbm reads the next byte as the first sample).
TEST(CliFormats, InputsAreReadAsNetpbmReadsThem) {
    TempDir dir;
    const Bytes good = ReadFile(kData + "im-rgb8.png");
    Bytes badCrc = good;
    badCrc[good.size() - 12 - 1] ^= 0x20;  // the last byte of the last IDAT's CRC
    const std::vector<std::pair<std::string, Bytes>> refused = {
        {"cut.png", Bytes(good.begin(), good.end() - 16)}, {"crc.png", badCrc}};
    for (const auto& [name, bytes] : refused) {
        if (!testsupport::HavePng()) break;
        SCOPED_TRACE(name);
        WriteFile(dir / name, bytes);
        const auto run = RunProgram(kTool, {"mirror", name, "out.ppm"}, dir.path());
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err.rfind("kelimage: can't read " + name + " (PNG): ", 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(testsupport::ListDir(dir.path()), std::vector<std::string>{name}) << "no output, no temporary file";
        ::unlink((dir / name).c_str());
    }
    WriteFile(dir / "blank.pgm", std::string("P5\n2 1\n255 \x10\x11"));
    const auto run = RunProgram(kTool, {"mirror", "blank.pgm", "-"}, dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, std::string("P5\n2 1\n255\n\x11\x10"));
}

// A regular file that shrinks while the tool reads it: an error with one
// line and no temporary file left, never a crash (the input is read into a
// record, not mapped).
TEST(CliFormats, AnInputCutShortWhileReadIsAnErrorNotACrash) {
    TempDir dir;
    std::string big = "P5\n4096 8192\n255\n";  // 32 MiB: read for milliseconds, turned for tens
    big.resize(big.size() + size_t{4096} * 8192, '\x5a');
    mkdir((dir / "o").c_str(), 0777);
    for (int delayMs : {0, 5, 20}) {
        SCOPED_TRACE(delayMs);
        WriteFile(dir / "big.pgm", big);
        const std::string script = ShellSetup() + "kelimage rotate big.pgm o/r.pgm 30 & sleep 0.0" +
                                   std::string(delayMs < 10 ? "0" : "") + std::to_string(delayMs) + "; truncate -s 1000 big.pgm; wait $!";
        const auto run = RunProgram("/bin/sh", {"-c", script}, dir.path());
        EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 2) << run.exitCode << " " << run.err;
        if (run.exitCode == 2) {
            EXPECT_EQ(run.err.rfind("kelimage: can't read big.pgm (binary PGM): ", 0), 0u) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_TRUE(testsupport::ListDir(dir / "o").empty());
        } else {
            EXPECT_EQ(testsupport::ListDir(dir / "o"), std::vector<std::string>{"r.pgm"});
            ::unlink((dir / "o/r.pgm").c_str());
        }
    }
}

// A read error amid a large raster, read from a regular file by several
// threads at once: the reason, exit 2, and no picture.
TEST(CliFormats, AReadErrorAmidALargeRasterIsReported) {
    if (!testsupport::TakesPreloadedLibraries(kTool))
        GTEST_SKIP() << "the read fault is preloaded into a native, dynamically linked program only";
    TempDir dir;
    std::string big = "P5\n4096 8192\n255\n";  // 32 MiB, read in blocks of 4 MiB
    big.resize(big.size() + size_t{4096} * 8192, '\x5a');
    WriteFile(dir / "big.pgm", big);
    mkdir((dir / "o").c_str(), 0777);
    const auto run = Shell(dir, "ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 LD_PRELOAD=" +
                                    testsupport::Quote(READ_FAULT_LIB) +
                                    " READ_FAULT_AFTER=20000000 kelimage mirror - o/m.pgm < big.pgm");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "kelimage: can't read standard input: Input/output error\n");
    EXPECT_TRUE(testsupport::ListDir(dir / "o").empty());
}

}  // namespace
