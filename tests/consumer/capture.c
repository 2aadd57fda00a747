/* A capture converted from C through the installed capture library:
 *   capture-c CAPTURE DIR [WxH LAYOUT]
 * converts every frame into DIR (rgb_0001.ppm, ...), then checks that
 * frame 1 read as a picture has the bytes of its file. Prints the count;
 * on failure, the library's reason on stderr and exit 1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kelimage/KelCapture.h>

static int Fail(const char* what, const KelCaptureReport* report) {
    fprintf(stderr, "capture-c: %s: %s\n", what, report->reason);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        fputs("usage: capture-c CAPTURE DIR [WxH LAYOUT]\n", stderr);
        return 2;
    }
    KelCaptureRequest request = KelDefaultCaptureRequest();
    if (argc == 5) {
        if (sscanf(argv[3], "%dx%d", &request.width, &request.height) != 2) return 2;
        request.layout = argv[4];
    }
    KelCapture* capture = NULL;
    KelCaptureReport report;
    if (KelCaptureOpen(argv[1], &request, &capture, NULL, &report) != KEL_OK) return Fail("open", &report);
    KelCaptureInfo info;
    memset(&info, 0, sizeof info);
    info.structSize = sizeof info;
    if (KelCaptureDescribe(capture, &info) != KEL_OK) return 1;

    KelConvertOptions options = KelDefaultConvertOptions();
    options.directory = argv[2];
    options.jobs = 2;
    uint64_t written = 0;
    if (KelCaptureConvert(capture, &options, &written, &report) != KEL_OK) return Fail("convert", &report);

    /* Frame 1 again, as a picture, against its file. */
    unsigned char* picture = malloc(info.pictureBytes);
    bool got = false;
    if (picture == NULL || KelCaptureReadPicture(capture, 0, NULL, picture, info.pictureBytes, &got, &report) != KEL_OK ||
        !got)
        return Fail("read frame 1", &report);
    char name[256], path[1024];
    if (KelCapturePictureName(capture, NULL, KEL_FORMAT_UNKNOWN, 1, name, sizeof name, &report) != KEL_OK)
        return Fail("name", &report);
    snprintf(path, sizeof path, "%s/%s", argv[2], name);
    FILE* file = fopen(path, "rb");
    if (file == NULL) return 1;
    unsigned char* stored = malloc(info.pictureBytes + 64);
    const size_t size = stored ? fread(stored, 1, info.pictureBytes + 64, file) : 0;
    fclose(file);
    if (size < info.pictureBytes || memcmp(stored + size - info.pictureBytes, picture, info.pictureBytes) != 0) {
        fprintf(stderr, "capture-c: frame 1 read again differs from %s\n", path);
        return 1;
    }
    printf("%llu pictures of %dx%d %s (kelcapture %s)\n", (unsigned long long)written, info.width, info.height, info.layout,
           KelCaptureVersion());
    free(stored);
    free(picture);
    KelCaptureClose(capture);
    return 0;
}
