#pragma once
// The core's texts and the reasons of failures in the user's language, and
// the translation that the window loads at start.
#include <QString>

#include <string_view>

#include "server/session_views.h"

class QCoreApplication;
class QTranslator;

namespace velumo {

// Installs the translation of the user's language into `app` and returns
// it: none for a Chinese locale (the texts' own language), the language's
// own where there is one, else English.
QTranslator* installTranslation(QCoreApplication& app);

// A text of the core (a transfer's message, a notice), translated.
QString coreText(std::string_view text);

// Why a transfer failed: the file of a folder, the system's reason where
// known (else its message), and who said so. Empty while nothing failed.
QString failureReasonText(const TransferView& t);

}  // namespace velumo
