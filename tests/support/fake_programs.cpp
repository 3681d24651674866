/*
 * Writes shell scripts that log their arguments before they act, and reads those logs back. add()
 * and calls() share just the log file "<name>.calls" and its two separator characters, so a change
 * to the format must be made in both.
 */
#include "support/fake_programs.h"

#include "support/temp_dir.h"

#include <sys/stat.h>

#include <cstdio>

namespace velumo::test {
namespace {

// Separators that no test argument holds.
constexpr char kArgEnd = '\037';
constexpr char kCallEnd = '\036';

}  // namespace

// A quote inside closes the string, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'.
std::string shQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

FakePrograms::FakePrograms(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
}

void FakePrograms::add(const std::string& name, const std::string& body) const {
    const std::filesystem::path script = folder_ / name;
    const std::string log = (folder_ / (name + ".calls")).string();
    std::string text = "#!/bin/sh\n";
    // Logged before the body runs, so an "exit" in the body cannot lose the call.
    text += "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\036\\n'; } >> " + shQuote(log) + "\n";
    text += body + "\n";
    // Only the script is replaced; the log keeps earlier calls.
    std::filesystem::remove(script);
    {
        std::FILE* f = std::fopen(script.c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    ::chmod(script.c_str(), 0755);
}

std::vector<std::vector<std::string>> FakePrograms::calls(const std::string& name) const {
    std::vector<std::vector<std::string>> calls;
    const std::filesystem::path log = folder_ / (name + ".calls");
    if (!std::filesystem::exists(log))
        return calls;
    const std::string text = readFile(log);
    std::vector<std::string> current;
    std::string arg;
    // The log x\037y z\036\n gives one call {"x", "y z"}; a call without arguments gives an empty
    // list.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == kArgEnd) {
            current.push_back(arg);
            arg.clear();
        } else if (c == kCallEnd) {
            calls.push_back(current);
            current.clear();
            // Skipped, or the newline would start the next call's first argument.
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            arg += c;
        }
    }
    return calls;
}

}  // namespace velumo::test
