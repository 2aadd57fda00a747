#include <benchmark/benchmark.h>

#include "KelImage.h"
