/*
 * Turns a filter list into the dialog's form and runs the dialog. The folder keyword is tested
 * before any parsing, because "dir" holds no description and pattern pair.
 */
#include "ui/file_picking.h"

#include <QApplication>
#include <QFileDialog>
#include <QRegularExpression>

namespace velumo {

QString defaultFileFilter() {
    return QStringLiteral(
        "所有文件(*.*)\n*.*\nOffice 办公文件(*.wps;*.doc;*.xls;*.ppt)\n*.wps;*.doc;*.xls;*.ppt;*.docx;*.xlsx\n"
        "图片文件(*.pcx;*.bmp;*.tif;*.jpg;*.png)\n*.pcx;*.bmp;*.tif;*.jpg;*.png\n");
}

QStringList dialogFilters(const QString& filter) {
    const QStringList parts = filter.split(QRegularExpression(QStringLiteral("[\n|]")));
    QStringList filters;
    // Reads pairs of description and pattern; `i + 1 < size` skips an unpaired last piece, such as
    // the empty one after the built-in list's final line break.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty())
            break;
        QString patterns = parts[i + 1];
        // "*.bmp;*.jpg" becomes "*.bmp *.jpg", since Qt separates patterns with spaces.
        patterns.replace(u';', u' ');
        // "*.*" would leave out files without a dot here.
        if (patterns == QLatin1String("*.*"))
            patterns = QStringLiteral("*");
        // The dialog shows the description only (HideNameFilterDetails).
        filters.push_back(QStringLiteral("%1 (%2)").arg(parts[i], patterns));
    }
    return filters;
}

QString chooseFiles(const QString& filter, QWidget* owner) {
    if (filter == QLatin1String(kChooseFolderFilter))
        return QFileDialog::getExistingDirectory(nullptr, QStringLiteral("选择路径"));
    if (!owner)
        owner = QApplication::activeWindow();
    const QStringList filters = dialogFilters(filter.isEmpty() ? defaultFileFilter() : filter);
    const QStringList files =
        QFileDialog::getOpenFileNames(owner, QString(), QString(), filters.join(QStringLiteral(";;")), nullptr,
                                      QFileDialog::HideNameFilterDetails);
    // Cancelling yields an empty list, which joins to an empty string.
    return files.join(u'|');
}

}  // namespace velumo
