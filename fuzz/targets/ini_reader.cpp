// The settings reader on arbitrary text: lookups of names taken from the
// input itself, the cut to a byte limit, and a write that must keep the
// file readable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/ini_file.h"

using namespace velumo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    // The first line names the section and key to look up: "section=key".
    const std::size_t eol = all.find('\n');
    const std::string_view names = all.substr(0, eol == std::string_view::npos ? all.size() : eol);
    const std::size_t eq = names.find('=');
    const std::string_view section = names.substr(0, eq == std::string_view::npos ? names.size() : eq);
    const std::string_view key = eq == std::string_view::npos ? std::string_view() : names.substr(eq + 1);

    IniFile ini = IniFile::fromText(all);
    for (std::string_view s : {section, std::string_view("dll"), std::string_view()}) {
        for (std::string_view k : {key, std::string_view("savedir"), std::string_view()}) {
            ini.get(s, k);
            ini.getString(s, k, "x", size % 17);
        }
    }
    parseLeadingInt(all);

    // A value that set() takes must read back as written from the new text.
    const std::string value = "v" + std::to_string(size);
    if (ini.set(section, key, value)) {
        const IniFile again = IniFile::fromText(ini.text());
        const auto got = again.get(section, key);
        if (!got || *got != value)
            std::abort();
    }
    return 0;
}
