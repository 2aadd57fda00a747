/* The capture library's header from a C11 program (-pedantic, warnings as
 * errors): its types and defaults, the toolkit's workers, a capture written
 * here and read back frame by frame, and a refusal with its reason. Exits 0
 * when every check holds, else prints the first that failed. */
#define _POSIX_C_SOURCE 200809L /* mkdtemp, rmdir */

#include <kelimage/KelCapture.h>
#include <kelimage/KelWorkers.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define CHECK(condition)                                                    \
    do {                                                                    \
        if (!(condition)) {                                                 \
            fprintf(stderr, "c_capture_check: %s failed\n", #condition);    \
            return 1;                                                       \
        }                                                                   \
    } while (0)

static void Count(void* context, int worker) {
    (void)worker;
    (void)context;
}

int main(void) {
    CHECK(strcmp(KelCaptureVersion(), "") != 0);
    CHECK(strcmp(KelCaptureLayoutName("YUY2"), "yuyv422") == 0);
    CHECK(KelCaptureLayoutName("rgb24") == NULL);
    CHECK(strcmp(KelCaptureRangeName("tv"), "limited") == 0);

    KelConvertOptions options = KelDefaultConvertOptions();
    CHECK(options.structSize == sizeof options && options.start == 1 && options.outputFd == -1);
    KelNoiseOptions noise = KelDefaultNoiseOptions();
    CHECK(noise.frames == 10);

    KelWorkers* workers = NULL;
    int started = -1;
    CHECK(KelWorkersStart(2, Count, NULL, &workers, &started) == KEL_OK);
    KelWorkersJoin(workers);
    CHECK(started >= 0 && started <= 2);
    CHECK(KelAvailableCpus() >= 1);
    CHECK(KelDefaultJobs() >= 1 && KelDefaultJobs() <= KEL_MOST_JOBS);
    CHECK(KelJobsVariable() >= -1 && KelJobsVariable() <= KEL_MOST_JOBS && KEL_MOST_DEFAULT_JOBS <= KEL_MOST_JOBS);

    /* Two 4x2 gray frames, sized by their name, in a folder of our own. */
    char folder[] = "/tmp/c_capture_check_XXXXXX";
    CHECK(mkdtemp(folder) != NULL);
    char path[64], plain[64];
    snprintf(path, sizeof path, "%s/cam_4x2_gray.yuv", folder);
    snprintf(plain, sizeof plain, "%s/plain.yuv", folder);
    FILE* file = fopen(path, "wb");
    CHECK(file != NULL);
    const unsigned char frames[16] = {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 255};
    CHECK(fwrite(frames, 1, sizeof frames, file) == sizeof frames);
    CHECK(fclose(file) == 0);
    KelCapture* capture = NULL;
    KelCaptureReport report;
    CHECK(KelCaptureOpen(path, NULL, &capture, NULL, &report) == KEL_OK);
    KelCaptureInfo info;
    memset(&info, 0, sizeof info);
    info.structSize = sizeof info;
    CHECK(KelCaptureDescribe(capture, &info) == KEL_OK);
    CHECK(info.width == 4 && info.height == 2 && info.frames == 2 && info.channels == 1 && info.sizeFrom == KEL_FROM_NAME);
    unsigned char picture[8];
    bool got = false;
    CHECK(KelCaptureReadPicture(capture, 1, NULL, picture, sizeof picture, &got, &report) == KEL_OK && got);
    CHECK(memcmp(picture, frames + 8, 8) == 0); /* gray by the exact rule: the luma as it is */
    CHECK(KelCaptureReadPicture(capture, 2, NULL, picture, sizeof picture, &got, &report) == KEL_OK && !got);
    KelCaptureClose(capture);

    /* The same bytes under a name with no size: refused, saying why. */
    KelCaptureRefusal refusal = KEL_REFUSAL_NONE;
    file = fopen(plain, "wb");
    CHECK(file != NULL && fwrite(frames, 1, sizeof frames, file) == sizeof frames && fclose(file) == 0);
    CHECK(KelCaptureOpen(plain, NULL, &capture, &refusal, &report) == KEL_BAD_ARGUMENT);
    CHECK(capture == NULL && refusal == KEL_REFUSAL_NO_SIZE && strstr(report.reason, "no frame size") != NULL);
    remove(path);
    remove(plain);
    rmdir(folder);
    return 0;
}
