// The string object. Kept apart from the rest of the layer so that only
// programs that load strings need a string table linked in.
#include "AfxStandIn.h"

BOOL CString::LoadString(UINT id) {
    for (std::size_t i = 0; i < AfxStringTableSize; ++i) {
        if (AfxStringTable[i].id == id) {
            text_ = AfxStringTable[i].text;
            return TRUE;
        }
    }
    return FALSE;
}
