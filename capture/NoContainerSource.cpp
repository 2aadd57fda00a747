// ContainerSource.h without FFmpeg's libraries: no container is opened, so
// a container keeps the refusal that names it.
#include "ContainerSource.h"

namespace kelcapture_internal {

class ContainerStream {};

void ContainerStreamDeleter::operator()(ContainerStream* stream) const { delete stream; }

bool ContainersBuilt() { return false; }

bool OpenContainer(const SourceRequest&, StreamReader*, Source*, ContainerHandle*, bool, KelStatus*, KelCaptureRefusal*,
                   std::string*, int*) {
    return false;
}

DecodeResult DecodeNext(ContainerStream*, std::string*) { return DecodeResult::kEnd; }

void CopyDecoded(const ContainerStream*, unsigned char*) {}

}  // namespace kelcapture_internal
