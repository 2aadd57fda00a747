// For callers that include "KelImage.h" by its bare name; new code includes
// <kelimage/KelImage.h>.
#include <kelimage/KelImage.h>
