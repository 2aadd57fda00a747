/*
 * Keeps one registered application object and fills it in at start-up. The CWinApp constructor
 * must run before AfxWinInit, which stores the module handle and command line in that object.
 */
#include "AfxStandIn.h"

#include <cstdio>

namespace {

// Constant-initialised, so it is already null when constructors of globals in other files run.
CWinApp* theAppObject = nullptr;

// Any distinct address serves as the program's module handle.
char moduleToken;

std::string ReadCommandLine() {
    std::string line;
    if (FILE* file = std::fopen("/proc/self/cmdline", "rb")) {
        // An int keeps EOF distinct from byte 0xFF; each NUL ending an argument becomes a space,
        // so "a\0b\0" gives "a b " before trimming.
        int c;
        while ((c = std::fgetc(file)) != EOF) line += c == '\0' ? ' ' : static_cast<char>(c);
        std::fclose(file);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace

HMODULE GetModuleHandleA(LPCSTR moduleName) {
    return moduleName == nullptr ? reinterpret_cast<HMODULE>(&moduleToken) : nullptr;
}

LPSTR GetCommandLineA() {
    // Read once, on the first call; static storage keeps the returned pointer valid after return.
    static std::string commandLine = ReadCommandLine();
    return commandLine.data();
}

CObject::CObject() = default;
CObject::~CObject() = default;

CWinApp::CWinApp(LPCTSTR appName)
    : m_pszAppName(appName), m_hInstance(nullptr), m_lpCmdLine(nullptr), m_nCmdShow(0) {
    // The first object constructed stays registered; later ones leave it alone.
    if (theAppObject == nullptr) theAppObject = this;
}

CWinApp::~CWinApp() {
    if (theAppObject == this) theAppObject = nullptr;
}

CWinApp* AfxGetApp() { return theAppObject; }

BOOL AfxWinInit(HINSTANCE instance, HINSTANCE /*prevInstance*/, LPSTR cmdLine, int cmdShow) {
#ifdef AFX_STANDIN_FAIL_INIT
    // Test build: start-up always fails, so the program's failure path can
    // be exercised end to end.
    (void)instance;
    (void)cmdLine;
    (void)cmdShow;
    return FALSE;
#else
    CWinApp* app = AfxGetApp();
    // Checked before any store, so failure leaves the object unchanged.
    if (app == nullptr || instance == nullptr) return FALSE;
    app->m_hInstance = instance;
    app->m_lpCmdLine = cmdLine;
    app->m_nCmdShow = cmdShow;
    return TRUE;
#endif
}
