// Runs one noise measurement on "stream.yuv" in the working directory with a
// meter of static storage duration, as the program holds it.
#include "Noise.h"

CNoiseMeter theNoiseMeter;

int main() {
    theNoiseMeter.MeasureNoise();
    return 0;
}
