// A list of the plain files of one directory whose names match a wildcard
// pattern, without regard to case; read again only when asked.
#pragma once

#include <QListWidget>
#include <QString>

namespace pakmeld::app {

class FileListBox : public QListWidget {
    Q_OBJECT
public:
    explicit FileListBox(QWidget* parent = nullptr);

    QString directory() const { return directory_; }
    QString pattern() const { return pattern_; }
    // Neither re-reads the list.
    void setDirectory(const QString& directory) { directory_ = directory; }
    void setPattern(const QString& pattern) { pattern_ = pattern; }

    // Lists the directory again, sorted by name; the selection is cleared and
    // there is no current entry. Hidden files are never listed.
    void reread();
    // Whether `directory` can be listed at all.
    static bool canList(const QString& directory);

private:
    QString directory_;
    QString pattern_ = "*";
};

}  // namespace pakmeld::app
