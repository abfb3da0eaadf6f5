#include "app/file_list_box.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalBlocker>

namespace pakmeld::app {

FileListBox::FileListBox(QWidget* parent) : QListWidget(parent) {}

void FileListBox::reread() {
    // Only the user's own changes of the selection are announced.
    const QSignalBlocker quiet(this);
    clear();
    QDir dir(directory_);
    // QDir's name filters match without regard to case unless told otherwise.
    const QStringList names =
        dir.entryList(QStringList{pattern_}, QDir::Files, QDir::Name | QDir::IgnoreCase);
    addItems(names);
    setCurrentRow(-1);
}

bool FileListBox::canList(const QString& directory) {
    const QFileInfo info(directory);
    return info.isDir() && info.isReadable() && info.isExecutable();
}

}  // namespace pakmeld::app
