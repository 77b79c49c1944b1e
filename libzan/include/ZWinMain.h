// The process entry: start-up, the second-instance prompt, the start-up
// lines, a waiting installer, the program body under its guards, and the
// clean shut-down with an optional restart; plus the crash handler that
// every fatal path ends in.
//
// Threading: everything here runs on the UI thread (the process's first
// thread), except ZCrashHandler, which runs on whichever thread crashed, and
// ZCrashReport, which is the whole of a process started by a crash.
#pragma once

#include <string>

// The program body, defined by the program (the client, or a test program
// standing in for it): builds what it needs, runs the message loop, and
// returns the restart flag, or ZWINMAIN_CANNOT_RUN.
int ZWinMain(void* hInstance, void* hPrevInstance, char* lpCmdLine, int nShowCmd);
// What the body returns when it cannot run here at all, having logged why:
// the process shuts down cleanly with status 1 and is not restarted.
constexpr int ZWINMAIN_CANNOT_RUN = -1;

// Returns the restart flag (0 or 1), 1 when the body could not run, or 0
// when the user cancels at the second-instance prompt.
int WinMain(void* hInstance, void* hPrevInstance, char* lpCmdLine, int nShowCmd);
// The two guards around the body; each returns the body's result or 0.
int ZWinMainSafe(void* hInstance, void* hPrevInstance, char* lpCmdLine, int nShowCmd);
int ZWinMainCatch(void* hInstance, void* hPrevInstance, char* lpCmdLine, int nShowCmd);

// The process's main: joins argv[1..] with blanks into the command line and
// returns WinMain's result as the exit status.
int ZProcessMain(int argc, char** argv);

// Base-library start-up: keeps the restart command and the crash-restart
// arguments, starts the platform layer and installs the log hooks.
void ZInitializePortable(const std::string& restartCommand, const std::string& restartArguments);

// The abort hook: writes the unclean shutdown and the call stacks to the
// log (async-signal-safe: it may run inside a signal handler or the
// allocator) and hands over to a fresh start of the program with "-crashed",
// which runs ZCrashReport. Without one prepared it ends the process with
// status 255. Never returns.
[[noreturn]] void ZCrashHandler();

// The crashed run's second half, in the fresh process: continues its log,
// asks the user, closes the log dirty, restarts unless declined or without
// a restart command, and returns the crashed run's status, 255.
int ZCrashReport(const std::string& restartCommand, const std::string& restartArguments, bool echo);

// A test program's probe, called by the crash handler after the call stacks
// (a crash inside the handler is tested with it).
typedef void (*ZCrashProbe)();
void ZCrashSetProbe(ZCrashProbe probe);

// The product's version text.
constexpr const char* ZPRODUCT_VERSION = "Zandrel/764";
