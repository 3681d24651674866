#include "server/web_content.h"

namespace velumo {

std::optional<std::string> downloadPageText(const std::string& address, const DownloadLimits& limits) {
    HttpClient http(limits);
    std::string body;
    if (!http.download(address, body))
        return std::nullopt;
    return linkBodyText(body);
}

}  // namespace velumo
