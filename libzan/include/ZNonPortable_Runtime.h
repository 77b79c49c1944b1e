// Platform layer: start-up and shut-down, the signal handler and exception
// filter, the crash-report dialog and message boxes, the system
// description, the executable path and starting programs.
//
// Threading: start-up, shut-down and the message boxes run on the UI
// thread; the crash functions run on the crashing thread; the rest may run
// on any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

typedef void (*ZAbortHandler)();

// Brings the layer up on the thread that will run the message loop, before
// any other thread exists: signal handlers, the loop with its 100 ms tick,
// the thread registry with this thread as "(main)".
void ZInitializeNonPortable(ZAbortHandler abortHandler);
// Takes it down again on the same thread after every other thread ended.
void ZUninitializeNonPortable();

// The program's instance handle (kept for the dialogs; no meaning here).
void ZSystemSetInstance(void* instance);
void* ZSystemGetInstance();

// ---- crash handling -------------------------------------------------------------

// The handler for signals sent to the process (and faults outside a guard).
void _ZPOnSignal(int sig);
// Names and logs an uncaught exception by its code, calls the abort hook
// and answers 1 (the guarded code ends); 0 for debugger codes, unlogged.
int _ZPInfoExceptFilter(unsigned int code);
// The name of an exception code ("(unknown)" when unlisted).
const char* _ZPExceptionName(unsigned int code);
// The code of the C++ exception mechanism: what escapes a guard as a throw.
constexpr unsigned int ZEXCEPTION_CPP = 0xE06D7363u;

// Runs body(context) so that a fault on this thread, or a C++ exception
// escaping it, goes to the exception filter; the body then ends quietly.
// Returns false when it ended that way.
bool _ZPGuard(void (*body)(void* context), void* context);

// ---- the crash path ----------------------------------------------------------------
//
// What runs on a crashing thread may be inside the allocator or hold a lock
// the log needs, so these functions are async-signal-safe: they write with
// write(2) and never allocate, lock or format through the C library.

// The log file hands over its open descriptor (or -1 when closed) and
// whether its lines are echoed; the crash path writes there. One caller at
// a time (the log calls it under its lock).
void _ZPCrashSetLog(int fd, bool echo);
// One log line: the stamp, ": " and the pieces as given (the last ends in
// "\n"); echoed to standard output when the log echoes.
void _ZPCrashWriteLine(const char* a, const char* b = nullptr, const char* c = nullptr, const char* d = nullptr,
                       const char* e = nullptr);
// The same with the pieces in a list (null pieces are skipped); echoed only
// when echo is asked for as well.
void _ZPCrashWrite(bool echo, std::initializer_list<const char*> pieces);
// Bytes as they are, to the log only.
void _ZPCrashWriteRaw(const char* text, std::size_t length);
// The calling thread's machine call stack, one frame a line, to the log.
void _ZPCrashWriteBacktrace();
// Makes the call stack writable from inside a crash: called by every
// process that installs the crash handler, before it can crash.
void _ZPCrashLoadUnwinder();
// Prepares, at start-up, the fresh process a crash hands over to: the
// program's path and its arguments.
void _ZPCrashPrepareHandOver(const std::string& program, const std::vector<std::string>& arguments);
// No hand-over from now on (a crash then only writes and ends).
void _ZPCrashCancelHandOver();
// Replaces this process by the prepared one; returns only when none is
// prepared or it cannot start.
void _ZPCrashHandOver();
// The fresh process starts with the crashed thread's signal mask: it lets
// every signal through again.
void _ZPCrashUnblockSignals();

// The crash-report dialog: logs the comment, returns whether to restart.
// Without a display it answers "restart, no comment".
bool ZDebugCaptureCrashInfo();
// Mail is not sent on this platform: one warning line.
void ZPMailSend(const std::string& from, const std::string& to, const std::string& subject,
                const std::string& body);

// ---- message boxes ----------------------------------------------------------------

constexpr unsigned int ZMB_OK = 0x0;
constexpr unsigned int ZMB_CANCELTRYCONTINUE = 0x6;
constexpr unsigned int ZMB_ICONERROR = 0x10;
constexpr unsigned int ZMB_ICONEXCLAMATION = 0x30;
constexpr unsigned int ZMB_DEFBUTTON2 = 0x100;
constexpr int ZID_OK = 1;
constexpr int ZID_CANCEL = 2;
constexpr int ZID_TRYAGAIN = 10;
constexpr int ZID_CONTINUE = 11;

// A modal box without owner; returns the button's id. Without a display it
// answers Cancel (or OK for a box that has only OK).
int ZSystemMessageBox(const std::wstring& caption, const std::wstring& text, unsigned int style);

// ---- the system ---------------------------------------------------------------------

// One line describing the machine for the log's "System: " line.
std::wstring ZSystemGetDescription();
// Full path of the running executable.
std::wstring ZSystemGetExecutablePath();
// Starts a program (parameters split at blanks, no shell) or opens a
// document with the desktop's handler. A program is not waited for; a
// document's opener is, for a moment: its failure (its exit status) is a
// failed open, and one still running counts as opened for now.
bool ZSystemExecute(const std::string& file, const std::string& parameters, std::string& error);
// A document whose opener failed after ZSystemExecute had let it run: the
// file as it was given, and the error text of the failed open.
struct ZSystemFailedOpen {
    std::string file;
    std::string error;
};
// Waits for the programs ZSystemExecute started that have ended since, so
// none stays defunct, and adds the openers among them that failed; the
// client calls it once a second.
void ZSystemReapChildren(std::vector<ZSystemFailedOpen>& failures);
