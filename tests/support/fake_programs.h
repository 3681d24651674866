#pragma once
// Stand-ins for system programs (firewall tools, pkexec): small shell
// scripts in a folder of their own that record every call and then do what
// the test says. Code under test finds them through a search path.
#include <filesystem>
#include <string>
#include <vector>

namespace velumo::test {

class FakePrograms {
public:
    explicit FakePrograms(std::filesystem::path folder);  // the folder is created

    // Writes the program `name`; after recording its arguments it runs the
    // sh commands of `body` (e.g. "echo hi; exit 3").
    void add(const std::string& name, const std::string& body) const;
    const std::filesystem::path& folder() const { return folder_; }
    // The arguments (without argv[0]) of every call of `name` so far.
    std::vector<std::vector<std::string>> calls(const std::string& name) const;

private:
    std::filesystem::path folder_;
};

// `text` quoted for sh between single quotes.
std::string shQuote(const std::string& text);

}  // namespace velumo::test
