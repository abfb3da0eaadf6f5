// A list of the plain files of one directory whose names match a wildcard
// pattern, without regard to case; read again only when asked.
#pragma once

#include <functional>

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
    // there is no current entry. Hidden files and the program's own files
    // (settings, stream key) are never listed.
    void reread();
    // Lists the directory again keeping the selection and the current entry of
    // the names that are still there. True when the names listed changed.
    bool refresh();
    // Whether `directory` can be listed at all.
    static bool canList(const QString& directory);
    // Whether a file of this name is one of the program's own.
    static bool isOwnFile(const QString& name);

    // The tooltip of an entry, asked for when the mouse rests on it (by full path).
    void setToolTipSource(std::function<QString(const QString& path)> source) { toolTipSource_ = std::move(source); }

protected:
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QStringList listNames() const;

    QString directory_;
    QString pattern_ = "*";
    std::function<QString(const QString&)> toolTipSource_;
};

}  // namespace pakmeld::app
