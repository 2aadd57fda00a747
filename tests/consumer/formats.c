/* Uses the installed toolkit's picture formats from C: decodes each picture
 * named on the command line and writes its pixels as a binary PGM or PPM
 * (maximum value 255) to the path after it, for a comparison with netpbm.
 *   consumer-c IN OUT [IN OUT ...]
 * Exits 0 when every picture was read and written. `consumer-c --png`
 * exits 0 when the library was built with PNG. */
#include <kelimage/KelFormats.h>

#include <stdio.h>

int main(int argc, char** argv) {
    int i;
    if (argc == 2 && argv[1][0] == '-') return (KelFormatsBuilt() & (1u << KEL_FORMAT_PNG)) != 0 ? 0 : 1;
    if (argc < 3 || argc % 2 == 0) {
        fprintf(stderr, "usage: consumer-c IN OUT [IN OUT ...]\n");
        return 2;
    }
    for (i = 1; i + 1 < argc; i += 2) {
        KelImage* image = NULL;
        KelPictureInfo info = KelDefaultPictureInfo();
        KelStatus status = KelDecodePath(argv[i], NULL, &image, &info);
        if (status != KEL_OK) {
            fprintf(stderr, "consumer-c: %s: %s: %s\n", argv[i], KelStatusText(status), info.reason);
            return 1;
        }
        status = KelEncodePath(argv[i + 1], image, info.kind, KEL_FORMAT_PNM, NULL, &info);
        FreeKelImage(image);
        if (status != KEL_OK) {
            fprintf(stderr, "consumer-c: %s: %s: %s\n", argv[i + 1], KelStatusText(status), info.reason);
            return 1;
        }
    }
    return 0;
}
