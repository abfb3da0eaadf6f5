#include "app/file_list_box.h"

#include <QDir>
#include <QFileInfo>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QSet>
#include <QSignalBlocker>

#include "app/settings.h"
#include "ops/stream_key.h"

namespace pakmeld::app {

FileListBox::FileListBox(QWidget* parent) : QListWidget(parent) {}

bool FileListBox::isOwnFile(const QString& name) {
    // The work areas are folders and the hidden files are never listed: these
    // two are what is left of the program's own beside its settings.
    return name.compare(kSettingsFileName, Qt::CaseInsensitive) == 0 ||
           name.compare(ops::kStreamKeyFile, Qt::CaseInsensitive) == 0;
}

QStringList FileListBox::listNames() const {
    QDir dir(directory_);
    // QDir's name filters match without regard to case unless told otherwise.
    QStringList names = dir.entryList(QStringList{pattern_}, QDir::Files, QDir::Name | QDir::IgnoreCase);
    names.removeIf([](const QString& name) { return isOwnFile(name); });
    return names;
}

void FileListBox::reread() {
    // Only the user's own changes of the selection are announced.
    const QSignalBlocker quiet(this);
    clear();
    addItems(listNames());
    setCurrentRow(-1);
}

bool FileListBox::refresh() {
    const QStringList names = listNames();
    QStringList shown;
    QSet<QString> selected;
    for (int i = 0; i < count(); ++i) {
        shown << item(i)->text();
        if (item(i)->isSelected()) selected.insert(item(i)->text());
    }
    if (names == shown) {
        // The same names: what changed is inside a file, which its tooltip tells anew.
        for (int i = 0; i < count(); ++i) item(i)->setToolTip(QString());
        return false;
    }
    const QString current = currentItem() ? currentItem()->text() : QString();
    const int top = indexAt(QPoint(0, 0)).row();
    const QString topName = top >= 0 ? item(top)->text() : QString();
    {
        const QSignalBlocker quiet(this);
        clear();
        addItems(names);
        setCurrentRow(-1);
        for (int i = 0; i < count(); ++i) {
            if (item(i)->text() == current) setCurrentItem(item(i), QItemSelectionModel::NoUpdate);
        }
        for (int i = 0; i < count(); ++i) {
            if (selected.contains(item(i)->text())) item(i)->setSelected(true);
            if (item(i)->text() == topName) scrollToItem(item(i), QAbstractItemView::PositionAtTop);
        }
    }
    // A selected entry that went away changed the selection.
    emit itemSelectionChanged();
    return true;
}

bool FileListBox::canList(const QString& directory) {
    const QFileInfo info(directory);
    return info.isDir() && info.isReadable() && info.isExecutable();
}

bool FileListBox::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip && toolTipSource_) {
        const auto* help = static_cast<QHelpEvent*>(event);
        if (QListWidgetItem* entry = itemAt(help->pos()); entry && entry->toolTip().isEmpty()) {
            entry->setToolTip(toolTipSource_(QDir(directory_).filePath(entry->text())));
        }
    }
    return QListWidget::viewportEvent(event);
}

void FileListBox::keyPressEvent(QKeyEvent* event) {
    // Focus makes the first entry current without selecting it: the first Down
    // or Up selects that entry instead of moving past it.
    const bool plainMove = (event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) &&
                           (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plainMove && count() > 0 && selectedItems().isEmpty()) {
        const int row = currentRow() < 0 ? (event->key() == Qt::Key_Down ? 0 : count() - 1) : currentRow();
        setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

}  // namespace pakmeld::app
