/*
 * Posts a message box to the application object's thread. The queued closure holds copies of its
 * arguments, because the caller may have returned before it runs.
 */
#include "ui/message_boxes.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>

namespace velumo {

void showMessageLater(const QString& text, const QString& caption, QMessageBox::StandardButtons buttons) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [text, caption, buttons] {
            auto* box = new QMessageBox(QMessageBox::NoIcon, caption, text, buttons);
            box->setTextFormat(Qt::PlainText);
            // Nothing keeps a pointer to the box, so closing it must also free it.
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setModal(false);
            box->show();
        },
        Qt::QueuedConnection);
}

}  // namespace velumo
