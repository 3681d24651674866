/*
 * Turns program texts into the user's language. installTranslation() loads the catalogue that the
 * later lookups through QCoreApplication::translate() use, so texts fetched before it stay in the
 * source language. failureReasonText() builds on coreText() for failures without a system error
 * number.
 */
#include "ui/shown_texts.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

#include "platform/user_language.h"
#include "server/core_texts.h"

namespace velumo {

// Returns null when the Chinese source texts are to be shown as they are, or when no catalogue
// could be installed. Otherwise `app` owns the translator.
QTranslator* installTranslation(QCoreApplication& app) {
    if (userLanguageIsChinese())
        return nullptr;
    // The locale's own translation (translations/velumo_<language>.ts), else
    // English.
    auto* translator = new QTranslator(&app);
    const bool loaded = translator->load(QLocale::system(), QStringLiteral("velumo"), QStringLiteral("_"),
                                         QStringLiteral(":/i18n")) ||
                        translator->load(QStringLiteral(":/i18n/velumo_en.qm"));
    if (!loaded || !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return nullptr;
    }
    return translator;
}

QString coreText(std::string_view text) {
    return QString::fromStdString(translatedCoreText(text, [](std::string_view source) {
        // The copy supplies the terminating null that translate() needs and a string_view does not
        // promise.
        return QCoreApplication::translate(kCoreTextContext, std::string(source).c_str()).toStdString();
    }));
}

QString failureReasonText(const TransferView& t) {
    if (!isFailure(t.state))
        return {};
    const FailureReason& r = t.reason;
    // A system error number takes precedence over the message. With file "a.txt" and a peer origin
    // the result reads "a.txt: <reason> (对方报告)", the suffix itself being translated.
    QString text = r.systemError != 0 ? QString::fromStdString(systemErrorText(r.systemError)) : coreText(t.message);
    if (!r.file.empty())
        text = QString::fromStdString(r.file) + QStringLiteral(": ") + text;
    if (r.origin == ReasonOrigin::kThisMachine)
        text += QCoreApplication::translate("velumo::Reason", " (本机报告)");
    else if (r.origin == ReasonOrigin::kPeer)
        text += QCoreApplication::translate("velumo::Reason", " (对方报告)");
    return text;
}

}  // namespace velumo
