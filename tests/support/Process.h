#pragma once
// Runs the quillon program in a directory of the test's with its output piped
// back, for tests of the whole program.
#include <cstdlib>
#include <string>
#include <sys/types.h>
#include <vector>

// How a child is started besides its arguments and directory.
struct ChildOptions {
    std::vector<std::string> setEnv;    // "NAME=value": added to the environment, or replacing it
    std::vector<std::string> unsetEnv;  // names taken out of the environment
    int uid = -1;  // >= 0: the child runs as this user and group (65534: nobody), without other groups
    int stdoutFd = -1;  // >= 0: the child's standard output, instead of a pipe the test collects
    bool noStdinStdout = false;  // the child starts with descriptors 0 and 1 closed; out() stays empty
    int fileLimit = -1;  // >= 0: the child's soft and hard limit of open descriptors (ulimit -n)
};

class ChildProcess {
public:
    // Starts `args[0]` with `args` in directory `cwd`; standard output and
    // standard error are collected. With `options.stdoutFd`, the child's
    // standard output is that descriptor instead (a pipe the test reads as it
    // likes), and out() stays empty.
    ChildProcess(const std::vector<std::string>& args, const std::string& cwd, const ChildOptions& options = {});
    ~ChildProcess();

    // Reads what the child printed until `text` shows up in its standard
    // output or `ms` have passed; true when it showed up.
    bool WaitForOutput(const std::string& text, int ms);
    // The same for its standard error.
    bool WaitForError(const std::string& text, int ms);
    // Waits at most `ms` for the child to end; its exit code, 128+signal when a
    // signal ended it, or -1 when it is still running (it is then killed).
    int Wait(int ms);
    void Signal(int signo);

    // Waits at most `ms` until the child has a handler for `signo` (it is
    // past that point of its start-up); false when it never got one.
    bool WaitUntilCatching(int signo, int ms);

    // The child's process id.
    pid_t Pid() const { return m_pid; }
    const std::string& out() const { return m_out; }
    const std::string& err() const { return m_err; }

private:
    void Drain(int ms);
    bool WaitFor(const std::string& stream, const std::string& text, int ms);
    pid_t m_pid = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    std::string m_out;
    std::string m_err;
};

// Path of the quillon program under test: QUILLON_BIN when set, else the one
// built beside the tests.
inline std::string QuillonBinary() {
    const char* bin = std::getenv("QUILLON_BIN");
    if (bin && *bin) return bin;
#ifdef QUILLON_BIN_PATH
    return QUILLON_BIN_PATH;
#else
    return "quillon";
#endif
}

// The quillon program for a child that runs as another user (ChildOptions::uid,
// setpriv): QuillonBinary() when others may reach and run it, else a copy of
// it and of the window's module beside it in a folder of this test process's
// that everyone may enter (a build inside a 0700 folder, such as one made by
// mktemp -d, is out of their reach). The copy is made once and removed at exit.
std::string QuillonBinaryForOthers();
