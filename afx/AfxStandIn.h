// A small stand-in for the parts of the Windows application framework that
// the Lumbrook program uses: the application object, framework start-up, the
// root object class, a string object loaded from the program's string table,
// and the two Windows calls whose results start-up takes.
//
// The program's string table is compiled in from its resource script; the
// build generates the definition of AfxStringTable from it.
#ifndef AFX_STAND_IN_H
#define AFX_STAND_IN_H

#include <cstddef>
#include <string>

using BOOL = int;
using UINT = unsigned int;
using LPSTR = char*;
using LPCSTR = const char*;
using LPCTSTR = const char*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Handle of the running program when moduleName is null; null otherwise
// (this program has no other modules).
HMODULE GetModuleHandleA(LPCSTR moduleName);

// The command line the program was started with, its words joined by spaces.
LPSTR GetCommandLineA();

// Root of the framework's class tree.
class CObject {
public:
    virtual ~CObject();

protected:
    CObject();
};

// The application object. A program defines exactly one, as a global.
class CWinApp : public CObject {
public:
    explicit CWinApp(LPCTSTR appName = nullptr);
    ~CWinApp() override;

    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    LPCTSTR m_pszAppName;
    HINSTANCE m_hInstance;
    LPSTR m_lpCmdLine;
    int m_nCmdShow;
};

// The application object, or null before it is constructed.
CWinApp* AfxGetApp();

// Starts the framework for a console program. Returns non-zero on success,
// zero when there is no application object or no module handle.
BOOL AfxWinInit(HINSTANCE instance, HINSTANCE prevInstance, LPSTR cmdLine, int cmdShow);

// A character string that can be loaded from the string table.
class CString {
public:
    CString() = default;

    // Replaces the text with string `id` of the string table. Returns
    // non-zero when the table holds it; otherwise leaves the text unchanged.
    BOOL LoadString(UINT id);

    operator LPCTSTR() const { return text_.c_str(); }

private:
    std::string text_;
};

// One entry of a program's string table.
struct AfxStringEntry {
    UINT id;
    LPCSTR text;
};

// The program's string table, generated from its resource script.
extern const AfxStringEntry AfxStringTable[];
extern const std::size_t AfxStringTableSize;

#endif  // AFX_STAND_IN_H
