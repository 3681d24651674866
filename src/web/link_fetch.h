#pragma once
// The link fetch: the link document of the maker's web site for this host,
// downloaded and turned into the link bar's content. Blocks its caller (a
// short-lived thread of the window side) for at most the download limit.
//
// The addresses are settings (section "web" of config.ini) and empty by
// default, so that an installation sends nothing anywhere until someone
// configures them.
#include "web/http_client.h"
#include "web/link_bar.h"

#include <string>
#include <string_view>

namespace velumo {

struct WebSettings {
    std::string site;     // "site": the web site, base of the link fetch and the home page
    std::string navPage;  // "navpage": the page of the navigation window
};

// Reads the "web" section of the settings file at `settingsPath`; a missing
// file or key gives an empty value.
WebSettings readWebSettings(const std::string& settingsPath);

// `site` followed by "velumo_adv/adv.php?t=1&g=<cGuid>_<eGuid>" (a '/' is
// put between when `site` does not end with one; the identities are
// percent-encoded). Empty when `site` is empty.
std::string linkFetchAddress(std::string_view site, std::string_view cGuid, std::string_view eGuid);

// Downloads the link document for the given identity from `site`. Keep when
// `site` is empty (no request at all) or the download fails.
LinkBarText fetchLinkBar(std::string_view site, std::string_view cGuid, std::string_view eGuid,
                         const HttpClient::Limits& limits = {});

}  // namespace velumo
