/*
 * Runs the file and folder dialogs and returns the choice as a string. chooseFiles picks the
 * dialog by its filter argument; both start in the last used folder, which is updated after a
 * choice is made. Filter lists pass through dialogFilters before Qt sees them.
 */
#include "ui/file_picking.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>

namespace velumo {

QString defaultFileFilter() {
    return QCoreApplication::translate(
        "velumo::FilePicking",
        "所有文件(*.*)\n*.*\nOffice 办公文件(*.wps;*.doc;*.xls;*.ppt)\n*.wps;*.doc;*.xls;*.ppt;*.docx;*.xlsx\n"
        "图片文件(*.pcx;*.bmp;*.tif;*.jpg;*.png)\n*.pcx;*.bmp;*.tif;*.jpg;*.png\n");
}

// Takes the parts in pairs: "Pictures|*.bmp;*.jpg" becomes "Pictures (*.bmp *.jpg)". An empty
// description ends the list, and a last part without a partner, such as the one after a closing
// line break, is ignored.
QStringList dialogFilters(const QString& filter) {
    const QStringList parts = filter.split(QRegularExpression(QStringLiteral("[\n|]")));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty())
            break;
        QString patterns = parts[i + 1];
        patterns.replace(u';', u' ');
        // "*.*" would leave out files without a dot here.
        if (patterns == QLatin1String("*.*"))
            patterns = QStringLiteral("*");
        // The dialog shows the description only (HideNameFilterDetails).
        filters.push_back(QStringLiteral("%1 (%2)").arg(parts[i], patterns));
    }
    return filters;
}

namespace {

QString& lastFolder() {
    static QString folder;
    return folder;
}

}  // namespace

QString pickerStartFolder() {
    const QString& last = lastFolder();
    // Checked on each call, since the folder may have been removed or unmounted since the last
    // choice.
    if (!last.isEmpty() && QFileInfo(last).isDir())
        return last;
    return QDir::homePath();
}

void rememberPickedFolder(const QString& chosen) {
    // A cancelled dialog yields an empty string, which must not replace the remembered folder.
    if (chosen.isEmpty())
        return;
    const QFileInfo info(chosen);
    lastFolder() = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
}

QString chooseFiles(const QString& filter, QWidget* owner) {
    if (filter == QLatin1String(kChooseFolderFilter)) {
        const QString folder = QFileDialog::getExistingDirectory(nullptr, QCoreApplication::translate("velumo::FilePicking", "选择路径"), pickerStartFolder());
        rememberPickedFolder(folder);
        return folder;
    }
    // Without an owner the dialog attaches to the active window, which may be null too.
    if (!owner)
        owner = QApplication::activeWindow();
    const QStringList filters = dialogFilters(filter.isEmpty() ? defaultFileFilter() : filter);
    const QStringList files =
        QFileDialog::getOpenFileNames(owner, QString(), pickerStartFolder(), filters.join(QStringLiteral(";;")),
                                      nullptr, QFileDialog::HideNameFilterDetails);
    if (!files.isEmpty())
        rememberPickedFolder(files.front());
    // The result joins the paths with '|'; cancelling gives an empty list and so an empty string.
    return files.join(u'|');
}

}  // namespace velumo
