// Lumbrook: converts the raw video stream "stream.yuv" into numbered PPM
// pictures, then waits for Enter and greets.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "AfxStandIn.h"
#include "Noise.h"
#include "convert.h"
#include "resource.h"

// Constructed in this order before main, destroyed in reverse at exit.
CWinApp theApp;
CStreamConverter theConverter;
CNoiseMeter theNoiseMeter;

int main(int /*argc*/, char* /*argv*/[], char* /*envp*/[]) {
    int nRetCode = 0;

    if (!AfxWinInit(::GetModuleHandleA(nullptr), nullptr, ::GetCommandLineA(), 0)) {
        std::cerr << "Fatal Error: MFC initialization failed" << std::endl;
        nRetCode = 1;
    } else {
        // A picture beyond the file-size limit (ulimit -f) is one that
        // cannot be written, reported and removed as on a full disk, never
        // a run ended by SIGXFSZ with the picture cut short under its name.
        std::signal(SIGXFSZ, SIG_IGN);
        theConverter.ConvertStream();
        std::getchar();
        CString strHello;
        strHello.LoadString(IDS_HELLO);
        std::cout << static_cast<LPCTSTR>(strHello) << std::endl;
    }

    return nRetCode;
}
