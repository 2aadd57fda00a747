#include <gtest/gtest.h>

#include "KelImage.h"
