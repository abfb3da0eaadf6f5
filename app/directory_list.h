// A directory list: the path from the root down to the current directory, then
// the current directory's subdirectories. The current directory bears the
// selection, which stays on it: a click only moves the focus to an entry, a
// double click (or Return) opens it and makes it the current directory.
#pragma once

#include <QString>
#include <QTreeWidget>

namespace pakmeld::app {

class DirectoryList : public QTreeWidget {
    Q_OBJECT
public:
    explicit DirectoryList(QWidget* parent = nullptr);

    // Makes `path` the current directory and lists it. A path that does not
    // exist (any more) is replaced by its nearest existing parent.
    void setCurrentDirectory(const QString& path);
    // Native separators, no trailing separator except at the root.
    QString currentDirectory() const { return current_; }

signals:
    // Another directory became the current one (also the first).
    void opened(const QString& path);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void open(QTreeWidgetItem* item);

    QString current_;
};

}  // namespace pakmeld::app
