#pragma once
// Message boxes that other threads ask for. The asking thread never waits:
// the box is shown by the window side, as plain text (texts from the
// network are never read as markup), with no owner window.
#include <QMessageBox>
#include <QString>

namespace velumo {

// From any thread. Shows the box once the main thread's event loop runs;
// whichever button closes it, nothing waits for the answer.
void showMessageLater(const QString& text, const QString& caption,
                      QMessageBox::StandardButtons buttons = QMessageBox::Ok);

}  // namespace velumo
