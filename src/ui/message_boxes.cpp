#include "ui/message_boxes.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>

namespace velumo {

void showMessageLater(const QString& text, const QString& caption) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [text, caption] {
            auto* box = new QMessageBox(QMessageBox::NoIcon, caption, text, QMessageBox::Ok);
            box->setTextFormat(Qt::PlainText);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setModal(false);
            box->show();
        },
        Qt::QueuedConnection);
}

}  // namespace velumo
