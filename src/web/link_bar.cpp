/*
 * Turns the downloaded bytes of a link document into what the bar shows. linkBarFromBody leads the
 * way: linkBodyText makes the bytes UTF-8, the first character decides between plain text and
 * JSON, and each JSON entry that passes the checks of appendEntry adds one anchor to a common
 * markup string. An address gets into that string only after isOpenableLink has accepted it, and
 * both address and text are escaped on the way. Nothing is kept between calls.
 */
#include "web/link_bar.h"

#include "platform/encoding.h"
#include "platform/entities.h"

#include <json/json.h>

#include <algorithm>
#include <memory>

namespace velumo {
namespace {

// `prefix` must be given in lowercase, because only the characters of `text` are folded. The
// folding covers A to Z alone and so does not depend on the locale.
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Appends the anchor of one entry when it is to be shown.
void appendEntry(const Json::Value& entry, std::string& markup) {
    if (!entry.isObject()) return;
    // Reading a missing key of a const Json::Value gives a null value and inserts nothing, so a
    // missing key simply fails the isString() tests below.
    const Json::Value& command = entry["c"];
    if (command.isString() && command.asString() != "show") return;
    const Json::Value& url = entry["u"];
    const Json::Value& text = entry["t"];
    if (!url.isString() || !text.isString()) return;
    const std::string address = url.asString();
    if (!isOpenableLink(address)) return;
    markup += " <a href=\"";
    markup += escapeMarkup(address);
    markup += "\">";
    markup += escapeMarkup(text.asString());
    markup += "</a>";
}

}  // namespace

bool isOpenableLink(std::string_view url) {
    std::size_t schemeLength;
    if (startsWithIgnoreCase(url, "http://")) {
        schemeLength = 7;
    } else if (startsWithIgnoreCase(url, "https://")) {
        schemeLength = 8;
    } else {
        return false;
    }
    // The whole address is checked, not just the host. Without the cast a byte such as 0xC3 would
    // be negative where char is signed, and would count as a control character.
    const bool clean = std::none_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F || c == '\\';
    });
    const std::string_view rest = url.substr(schemeLength);
    const std::size_t hostEnd = rest.find_first_of("/?#");
    return clean && hostEnd != 0 && !rest.empty();
}

std::string escapeMarkup(std::string_view text) { return escapeEntities(text, "&#39;"); }

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        uint32_t cp;
        // 0xC0 and 0xC1 could only begin overlong forms, so starting at 0xC2 spares two-byte
        // sequences the overlong check further down.
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to
            // 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string linkBodyText(std::string_view body) {
    return isValidUtf8(body) ? std::string(body) : fromGb18030(body);
}

LinkBarText linkBarFromBody(std::string_view body) {
    if (body.empty()) return {};
    const std::string text = linkBodyText(body);
    // Only the very first character decides; blanks are not skipped, so " {" counts as plain text.
    if (text.front() != '{' && text.front() != '[') {
        return {LinkBarText::Kind::Plain, text};
    }

    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return {};
    } catch (const Json::Exception&) {
        return {};  // nesting beyond the reader's depth limit is thrown, not reported
    }

    std::string markup;
    if (root.isArray()) {
        for (const Json::Value& entry : root) appendEntry(entry, markup);
    } else {
        appendEntry(root, markup);
    }
    if (markup.empty()) return {};
    return {LinkBarText::Kind::Markup, markup};
}

}  // namespace velumo
