#pragma once
// A velumo-cli process started by a test, with its own home folder and a
// reader for the lines it prints.
#include <sys/types.h>

#include <string>
#include <vector>

namespace velumo::test {

// Path of a program built into the build's bin folder.
std::string builtProgram(const std::string& name);

class CliProcess {
public:
    // Starts build/bin/velumo-cli with `args`; HOME and XDG_CONFIG_HOME point
    // at `home` so the settings of the machine are never touched, and the
    // locale is English (C.UTF-8) unless `extraEnv` sets LANG or LC_*.
    // `wrapper` (a full program path and its arguments) runs velumo-cli
    // when given, e.g. inside a network namespace.
    CliProcess(const std::vector<std::string>& args, const std::string& home,
               const std::vector<std::string>& extraEnv = {},
               const std::vector<std::string>& wrapper = {});
    ~CliProcess();  // kills the process if it still runs
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    // Waits for a line of standard output containing `text`; returns it, or
    // an empty string after `timeoutMs`.
    std::string waitForLine(const std::string& text, int timeoutMs = 10000);
    // Waits until `count` lines of standard output contain `text`; returns
    // how many do (fewer after `timeoutMs`).
    std::size_t waitForLines(const std::string& text, std::size_t count, int timeoutMs = 10000);
    // Everything read from standard output and standard error so far.
    const std::vector<std::string>& lines() const { return lines_; }
    std::string stderrText();

    void signal(int sig);
    // The process id (that of velumo-cli itself: the wrappers exec it).
    pid_t pid() const { return pid_; }
    // Exit code, or -1 when it did not exit within `timeoutMs` (then killed)
    // or ended by a signal.
    int wait(int timeoutMs = 10000);
    // Whether it still runs (its output read so far is taken in); once it
    // has ended, wait() gives its exit code at once.
    bool running();

private:
    bool readSome(int timeoutMs);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool outOpen_ = true;
    bool errOpen_ = true;
    std::string partial_;
    std::string stderr_;
    std::vector<std::string> lines_;
    int exitCode_ = -2;
};

}  // namespace velumo::test
