// For callers that include "KelImageCore.h" by its bare name; new code includes
// <kelimage/KelImageCore.h>.
#include <kelimage/KelImageCore.h>
