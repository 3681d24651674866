#pragma once
// What the window's web side asks of the core: the web settings, the link
// bar for this host, and a page of the navigation window, each downloaded
// by the core's HTTP client within its limits.
#include <optional>
#include <string>

#include "web/http_client.h"
#include "web/link_bar.h"
#include "web/link_fetch.h"

namespace velumo {

using DownloadLimits = HttpClient::Limits;

// The page at `address` as text to show (see linkBodyText); none when the
// download failed.
std::optional<std::string> downloadPageText(const std::string& address, const DownloadLimits& limits);

}  // namespace velumo
