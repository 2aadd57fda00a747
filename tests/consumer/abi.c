/* A program built against the toolkit's headers and run against its
 * library (the installed one, shared where it was built shared): the
 * library reports the headers' version, takes the structs an older program
 * passes (a smaller structSize: the fields it does not reach keep their
 * defaults, and a report is written only as far as it reaches), refuses the
 * structs of a newer one (a larger structSize) and a structSize never set,
 * and refuses a record handed over as the other kind. Exits 0 when every
 * check holds, else prints the first that failed.
 *   consumer-abi */
#include <kelimage/KelFormats.h>
#include <kelimage/KelImageCore.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CHECK(condition)                                                        \
    do {                                                                        \
        if (!(condition)) {                                                     \
            fprintf(stderr, "consumer-abi: %s:%d: %s\n", __FILE__, __LINE__,    \
                    #condition);                                                \
            return 1;                                                           \
        }                                                                       \
    } while (0)

#define TEXT_OF(n) #n
#define VERSION_TEXT(a, b, c) TEXT_OF(a) "." TEXT_OF(b) "." TEXT_OF(c)

/* A 2 x 2 grey PGM. */
static const char kPicture[] = "P5\n2 2\n255\n\1\2\3\4";
/* A PAM whose header the library refuses, with a reason. */
static const char kRefused[] = "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 5\nMAXVAL 255\nENDHDR\n";

/* Structs as a program built against a later version would pass them. */
typedef struct {
    KelPictureInfo info;
    unsigned char later[32];
} LaterInfo;
typedef struct {
    KelDecodeOptions options;
    uint64_t later;
} LaterDecodeOptions;
typedef struct {
    KelEncodeOptions options;
    int later;
} LaterEncodeOptions;
typedef struct {
    KelLoadOptions options;
    int later;
} LaterLoadOptions;
typedef struct {
    KelBands bands;
    int later;
} LaterBands;

static int AllAre(const void* bytes, size_t size, unsigned char value) {
    const unsigned char* p = (const unsigned char*)bytes;
    size_t i;
    for (i = 0; i < size; ++i)
        if (p[i] != value) return 0;
    return 1;
}

int main(void) {
    const size_t pictureSize = sizeof kPicture - 1;
    KelImage* image = NULL;
    KelImage* made = NULL;
    unsigned char* bytes = NULL;
    size_t size = 0;
    KelKind kind = KEL_ANY_KIND;

    /* The library is the version of the headers. */
    CHECK(KelVersion() == KEL_VERSION);
    CHECK(strcmp(KelVersionString(), VERSION_TEXT(KEL_VERSION_MAJOR, KEL_VERSION_MINOR, KEL_VERSION_PATCH)) == 0);

    /* Decode options of an older program: only structSize, so maxPixels
     * keeps its default and the 2 x 2 picture is read; at this version's
     * size maxPixels is read, and refuses it. */
    {
        KelDecodeOptions older = KelDefaultDecodeOptions();
        KelPictureInfo info = KelDefaultPictureInfo();
        older.structSize = offsetof(KelDecodeOptions, maxPixels);
        older.maxPixels = 1;
        CHECK(KelDecodeMemory(kPicture, pictureSize, &older, &image, &info) == KEL_OK);
        CHECK(image != NULL && image->width == 2 && info.kind == KEL_GREY);
        FreeKelImage(image);
        image = NULL;
        older.structSize = sizeof older;
        CHECK(KelDecodeMemory(kPicture, pictureSize, &older, &image, &info) == KEL_TOO_LARGE && image == NULL);
    }

    /* A report of an older program, one that ends before `reason`: what
     * it holds is written, the bytes after it are not. */
    {
        LaterInfo report;
        memset(&report, 0xA5, sizeof report);
        report.info.structSize = offsetof(KelPictureInfo, reason);
        CHECK(KelDecodeMemory(kRefused, sizeof kRefused - 1, NULL, &image, &report.info) == KEL_BAD_FORMAT);
        CHECK(report.info.structSize == offsetof(KelPictureInfo, reason));
        CHECK(report.info.format == KEL_FORMAT_PAM && report.info.savedErrno == 0);
        CHECK(AllAre(report.info.reason, sizeof report.info.reason, 0xA5));
        /* The same at this version's size gets the reason. */
        report.info.structSize = sizeof report.info;
        CHECK(KelDecodeMemory(kRefused, sizeof kRefused - 1, NULL, &image, &report.info) == KEL_BAD_FORMAT);
        CHECK(report.info.reason[0] != '\0' && AllAre(report.later, sizeof report.later, 0xA5));
    }

    /* Structs of a later version, and sizes never set: refused, nothing
     * done, nothing written past this version's struct. */
    {
        LaterInfo report;
        LaterDecodeOptions decode;
        LaterEncodeOptions encode;
        KelPictureInfo unset = KelDefaultPictureInfo();
        memset(&report, 0x5A, sizeof report);
        report.info.structSize = sizeof report;
        CHECK(KelDecodeMemory(kPicture, pictureSize, NULL, &image, &report.info) == KEL_BAD_STRUCT_SIZE);
        CHECK(image == NULL && AllAre(report.info.reason, sizeof report.info.reason, 0x5A));
        CHECK(AllAre(report.later, sizeof report.later, 0x5A));
        unset.structSize = 0;
        CHECK(KelReadHeaderMemory(kPicture, pictureSize, NULL, &unset) == KEL_BAD_STRUCT_SIZE);

        decode.options = KelDefaultDecodeOptions();
        decode.options.structSize = sizeof decode;
        CHECK(KelDecodeMemory(kPicture, pictureSize, &decode.options, &image, NULL) == KEL_BAD_STRUCT_SIZE);
        CHECK(image == NULL);

        CHECK(KelDecodeMemory(kPicture, pictureSize, NULL, &image, NULL) == KEL_OK);
        encode.options = KelDefaultEncodeOptions();
        encode.options.structSize = sizeof encode;
        CHECK(KelEncodeMemory(image, KEL_GREY, KEL_FORMAT_PGM, &encode.options, &bytes, &size, NULL) ==
              KEL_BAD_STRUCT_SIZE);
        CHECK(bytes == NULL && size == 0);
        /* An older program's encode options: the fields past its size are
         * the defaults, so the PGM is the default one. */
        encode.options.structSize = sizeof(size_t);
        encode.options.pngLevel = -7;
        CHECK(KelEncodeMemory(image, KEL_GREY, KEL_FORMAT_PGM, &encode.options, &bytes, &size, NULL) == KEL_OK);
        CHECK(size == pictureSize && memcmp(bytes, kPicture, size) == 0);
        free(bytes);
        bytes = NULL;
    }

    /* Load options and bands the same way. */
    {
        LaterLoadOptions load;
        LaterBands bands;
        KelLoadOptions older = KelDefaultLoadOptions();
        older.structSize = offsetof(KelLoadOptions, maxPixels);
        older.maxPixels = 1;
        CHECK(KelLoadMemory(kPicture, pictureSize, &older, &made, &kind) == KEL_OK && kind == KEL_GREY);
        FreeKelImage(made);
        made = NULL;
        load.options = KelDefaultLoadOptions();
        load.options.structSize = sizeof load;
        CHECK(KelLoadMemory(kPicture, pictureSize, &load.options, &made, &kind) == KEL_BAD_STRUCT_SIZE);
        CHECK(made == NULL);

        bands.bands = KelDefaultBands();
        bands.bands.structSize = offsetof(KelBands, jobs);
        bands.bands.jobs = -1; /* past the size: not read */
        CHECK(KelMirrorBands(image, KEL_GREY, &bands.bands, &made) == KEL_OK);
        CHECK(made->data[0] == 2 && made->data[1] == 1);
        FreeKelImage(made);
        made = NULL;
        bands.bands.structSize = sizeof bands;
        CHECK(KelMirrorBands(image, KEL_GREY, &bands.bands, &made) == KEL_BAD_STRUCT_SIZE && made == NULL);
    }

    /* The record knows its kind: grey handed over as colour is refused
     * before a pixel is read. */
    CHECK(KelImageKind(image) == KEL_GREY);
    CHECK(KelMirror(image, KEL_COLOUR, &made) == KEL_WRONG_KIND && made == NULL);
    CHECK(strcmp(KelStatusText(KEL_WRONG_KIND), KelStatusText(KEL_BAD_ARGUMENT)) != 0);
    FreeKelImage(image);

    printf("consumer-abi: library %s, headers %s: older structs taken, newer refused\n", KelVersionString(),
           VERSION_TEXT(KEL_VERSION_MAJOR, KEL_VERSION_MINOR, KEL_VERSION_PATCH));
    return 0;
}
