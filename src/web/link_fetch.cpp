#include "web/link_fetch.h"

#include "app/ini_file.h"

namespace velumo {
namespace {

constexpr std::string_view kSection = "web";
constexpr std::string_view kLinkPath = "velumo_adv/adv.php?t=1&g=";

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string percentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (isUnreserved(c)) {
            out += c;
        } else {
            // Unsigned, so that both table indexes stay within 0 to 15: byte 0xE4 becomes "%E4".
            const auto u = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
        }
    }
    return out;
}

}  // namespace

WebSettings readWebSettings(const std::string& settingsPath) {
    const IniFile ini = IniFile::load(settingsPath).value_or(IniFile{});
    WebSettings s;
    s.site = ini.get(kSection, "site").value_or("");
    s.navPage = ini.get(kSection, "navpage").value_or("");
    return s;
}

std::string linkFetchAddress(std::string_view site, std::string_view cGuid, std::string_view eGuid) {
    if (site.empty()) return {};
    std::string address(site);
    if (address.back() != '/') address += '/';
    address += kLinkPath;
    address += percentEncoded(cGuid);
    address += '_';
    address += percentEncoded(eGuid);
    return address;
}

LinkBarText fetchLinkBar(std::string_view site, std::string_view cGuid, std::string_view eGuid,
                         const HttpClient::Limits& limits) {
    const std::string address = linkFetchAddress(site, cGuid, eGuid);
    if (address.empty()) return {};
    HttpClient http(limits);
    std::string body;
    if (!http.download(address, body)) return {};
    return linkBarFromBody(body);
}

}  // namespace velumo
