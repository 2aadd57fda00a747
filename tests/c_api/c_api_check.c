/* The toolkit's C headers from a C11 program: every type and call of the
 * record and core layers used from C, a picture written to memory and read
 * back, a PNG written row by row, and the bare "KelImage.h" name that older
 * callers include. Exits 0 when every check holds, else prints the first
 * that failed. */
#define _POSIX_C_SOURCE 200809L /* fileno */

#include <kelimage/KelFormats.h>
#include <kelimage/KelImage.h>
#include <kelimage/KelImageCore.h>

#include "KelImage.h"
#include "KelImageCore.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The do/while wrapper makes the macro a single statement that is safe after an if. It returns 1
   from the enclosing function, so it can be used only in one returning int, and a failed check
   leaves cleanup to the end of the process. */
#define CHECK(condition)                                                    \
    do {                                                                    \
        if (!(condition)) {                                                 \
            fprintf(stderr, "c_api_check: %s:%d: %s\n", __FILE__, __LINE__, \
                    #condition);                                            \
            return 1;                                                       \
        }                                                                   \
    } while (0)

int main(void) {
    KelImage* image = NULL;
    KelImage* back = NULL;
    KelImage* turned = NULL;
    KelKind kind = KEL_ANY_KIND;
    KelLoadOptions options = KelDefaultLoadOptions();
    unsigned char* bytes = NULL;
    size_t size = 0;
    int32_t canvasWidth = 0, canvasHeight = 0;
    int i;

    CHECK(KelAllocImage(KEL_COLOUR, 3, 2, &image) == KEL_OK);
    for (i = 0; i < 3 * 3 * 2; ++i) image->data[i] = (unsigned char)(i * 13);
    memcpy(image->data, kKeyColour, 3);
    CHECK(image->data[2] == 255);

    CHECK(KelSaveMemory(image, KEL_COLOUR, &bytes, &size) == KEL_OK);
    CHECK(size == 11 + 18 && memcmp(bytes, "P6\n3 2\n255\n", 11) == 0);
    CHECK(KelLoadMemory(bytes, size, &options, &back, &kind) == KEL_OK);
    CHECK(kind == KEL_COLOUR && back->width == 3 && back->height == 2);
    CHECK(memcmp(back->data, image->data, 18) == 0);
    free(bytes);

    CHECK(KelRotate(back, KEL_COLOUR, 90, &turned) == KEL_OK);
    CHECK(KelRotatedCanvasSize(90, 3, 2, &canvasWidth, &canvasHeight) == KEL_OK);
    CHECK(turned->width == canvasWidth && turned->height == canvasHeight);

    FreeKelImage(back);
    back = NULL;
    options.kind = KEL_GREY;
    CHECK(KelLoadMemory("P6\n1 1\n255\n\1\2\3", 14, &options, &back, &kind) == KEL_BAD_FORMAT);
    CHECK(back == NULL);
    CHECK(strcmp(KelStatusText(KEL_BAD_ARGUMENT), "invalid argument") == 0);

    /* The names of this version: the version query, the kinds records are
     * known as, the struct initialisers and the statuses after
     * KEL_CANCELLED, each with a text of its own. */
    {
        static const KelLoadOptions load = KEL_DEFAULT_LOAD_OPTIONS;
        static const KelBands bands = KEL_DEFAULT_BANDS;
        static const KelDecodeOptions decode = KEL_DEFAULT_DECODE_OPTIONS;
        static const KelEncodeOptions encode = KEL_DEFAULT_ENCODE_OPTIONS;
        static const KelPictureInfo info = KEL_DEFAULT_PICTURE_INFO;
        const KelStatus added[] = {KEL_WRONG_KIND, KEL_SINK_REFUSED, KEL_ROWS_MISSING, KEL_BAD_STRUCT_SIZE,
                                   KEL_SIGNAL_SETUP, KEL_INTERNAL_ERROR};
        size_t k;
        KelImage* mirrored = NULL;
        CHECK(KelVersion() == KEL_VERSION && KelVersionString()[0] != '\0');
        CHECK(load.structSize == sizeof load && bands.structSize == sizeof bands && decode.structSize == sizeof decode);
        CHECK(encode.structSize == sizeof encode && info.structSize == sizeof info && encode.jpegQuality == 90);
        CHECK(KEL_CANCELLED == 10 && KEL_WRONG_KIND == 11);
        for (k = 0; k < sizeof added / sizeof added[0]; ++k)
            CHECK(strcmp(KelStatusText(added[k]), "unknown status") != 0);
        CHECK(KelImageKind(turned) == KEL_COLOUR && KelImageKind(NULL) == KEL_ANY_KIND);
        CHECK(KelMirror(turned, KEL_GREY, &mirrored) == KEL_WRONG_KIND && mirrored == NULL);
    }

    /* The lossless moves from C: a quarter turn swaps the sides, and a
     * quarter turn back and two flips give the source's bytes. */
    {
        KelImage* quarter = NULL;
        KelImage* back = NULL;
        KelImage* flipped = NULL;
        KelImage* twice = NULL;
        const size_t bytes = (size_t)turned->width * 3 * turned->height;
        CHECK(KelTurn(turned, KEL_COLOUR, 1, &quarter) == KEL_OK);
        CHECK(quarter->width == turned->height && quarter->height == turned->width);
        CHECK(KelTurn(quarter, KEL_COLOUR, 3, &back) == KEL_OK && memcmp(back->data, turned->data, bytes) == 0);
        CHECK(KelFlip(turned, KEL_COLOUR, &flipped) == KEL_OK && KelFlip(flipped, KEL_COLOUR, &twice) == KEL_OK);
        CHECK(memcmp(twice->data, turned->data, bytes) == 0);
        FreeKelImage(quarter);
        CHECK(KelTurn(turned, KEL_COLOUR, 4, &quarter) == KEL_BAD_ARGUMENT && quarter == NULL);
        FreeKelImage(back);
        FreeKelImage(flipped);
        FreeKelImage(twice);
    }

    /* The row encoder: the PNG of `turned`, two rows and then the rest,
     * is KelEncodeMemory's; finished early, it says rows are missing. */
    {
        KelRowEncoder* encoder = (KelRowEncoder*)&encoder;
        KelPictureInfo report = KelDefaultPictureInfo();
        const size_t row = (size_t)turned->width * 3;
        CHECK(KelRowEncoderBegin(KEL_FORMAT_PPM, KEL_COLOUR, 3, 2, NULL, 1, &encoder, &report) == KEL_BAD_ARGUMENT);
        CHECK(encoder == NULL && report.reason[0] != '\0');
        if (KelFormatsBuilt() & (1u << KEL_FORMAT_PNG)) {
            FILE* file = tmpfile();
            unsigned char* whole = NULL;
            size_t wholeSize = 0;
            unsigned char read[4096];
            CHECK(file != NULL);
            CHECK(KelRowEncoderBegin(KEL_FORMAT_PNG, KEL_COLOUR, turned->width, turned->height, NULL, fileno(file),
                                     &encoder, &report) == KEL_OK);
            CHECK(KelRowEncoderRows(encoder, turned->data, 2, &report) == KEL_OK);
            CHECK(KelRowEncoderRows(encoder, turned->data + 2 * row, turned->height - 2, &report) == KEL_OK);
            CHECK(KelRowEncoderFinish(encoder, &report) == KEL_OK);
            CHECK(KelEncodeMemory(turned, KEL_COLOUR, KEL_FORMAT_PNG, NULL, &whole, &wholeSize, &report) == KEL_OK);
            rewind(file);
            CHECK(wholeSize <= sizeof read && fread(read, 1, sizeof read, file) == wholeSize);
            CHECK(memcmp(read, whole, wholeSize) == 0);
            free(whole);
            CHECK(KelRowEncoderBegin(KEL_FORMAT_PNG, KEL_COLOUR, turned->width, turned->height, NULL, fileno(file),
                                     &encoder, &report) == KEL_OK);
            CHECK(KelRowEncoderFinish(encoder, &report) == KEL_ROWS_MISSING);
            fclose(file);
        }
    }

    FreeKelImage(turned);
    FreeKelImage(image);
    printf("c_api_check: ok\n");
    return 0;
}
