/*
 * Rebuilds the whole tree each time a directory is opened, instead of expanding branches in place.
 * A double click or Return goes through open to setCurrentDirectory, which resolves the path,
 * replaces all items and then emits opened. Each item carries its full path as data, and that path
 * is what the next opening uses. Item pointers do not outlive a call to setCurrentDirectory.
 */
#include "app/directory_list.h"

#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QStyle>

#include "app/settings.h"

namespace pakmeld::app {
namespace {

constexpr int kPathRole = Qt::UserRole;

// Climbs until a directory is found: for "/a/b/c" with only "/a" present it tries "/a/b", then
// returns "/a". An empty path gives the root.
QString nearestExisting(QString path) {
    path = QDir::cleanPath(QDir::fromNativeSeparators(path));
    if (path.isEmpty()) return QDir::rootPath();
    while (!QFileInfo(path).isDir()) {
        const QString parent = QFileInfo(path).absolutePath();
        // The root is its own parent; without this check a root that is no directory would loop
        // forever.
        if (parent == path) break;
        path = parent;
    }
    return QFileInfo(path).absoluteFilePath();
}

}  // namespace

DirectoryList::DirectoryList(QWidget* parent) : QTreeWidget(parent) {
    setHeaderHidden(true);
    setColumnCount(1);
    setRootIsDecorated(false);
    // Every level stays open, and a double click is left free to mean opening the directory.
    setItemsExpandable(false);
    setExpandsOnDoubleClick(false);
    setIndentation(12);
    // The user moves only the focus; the selection marks the current directory.
    setSelectionMode(QAbstractItemView::NoSelection);
    connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) { open(item); });
}

void DirectoryList::setCurrentDirectory(const QString& path) {
    const QString dirPath = nearestExisting(path);
    current_ = QDir::toNativeSeparators(QDir::cleanPath(dirPath));
    clear();

    // The chain of parents, each one level deeper than the one before.
    QStringList chain;
    // Prepending puts the root first: "/a/b" gives "/", "/a", "/a/b". The path is added before the
    // test, so the chain is never empty and currentItem below is never null.
    for (QDir d(dirPath);; ) {
        chain.prepend(d.absolutePath());
        if (d.isRoot() || !d.cdUp()) break;
    }
    const QIcon openIcon = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closedIcon = style()->standardIcon(QStyle::SP_DirClosedIcon);
    QTreeWidgetItem* parent = nullptr;
    for (const QString& p : chain) {
        // dirName is empty for a root, so its path is shown instead.
        const QString name = QDir(p).isRoot() ? QDir::toNativeSeparators(p) : QDir(p).dirName();
        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(this);
        item->setText(0, name);
        item->setIcon(0, openIcon);
        item->setData(0, kPathRole, p);
        parent = item;
    }
    QTreeWidgetItem* currentItem = parent;

    QStringList subdirs = QDir(dirPath).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    // Beside the settings file the work areas are the program's own, no folder of packets.
    if (QFileInfo(QDir(dirPath).filePath(kSettingsFileName)).isFile()) {
        subdirs.removeIf([](const QString& name) {
            return name == QLatin1String("work1") || name == QLatin1String("work2") || name == QLatin1String("work3");
        });
    }
    for (const QString& name : subdirs) {
        auto* item = new QTreeWidgetItem(currentItem);
        item->setText(0, name);
        item->setIcon(0, closedIcon);
        item->setData(0, kPathRole, QDir(dirPath).filePath(name));
    }
    expandAll();
    setCurrentItem(currentItem);
    // Needed besides setCurrentItem, which selects nothing under NoSelection.
    currentItem->setSelected(true);
    scrollToItem(currentItem);
    // Comes last, so that a receiver finds both current_ and the list already updated. It is also
    // emitted when the same directory is set again.
    emit opened(current_);
}

void DirectoryList::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentItem()) {
        open(currentItem());
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void DirectoryList::open(QTreeWidgetItem* item) {
    if (!item) return;
    // The path is taken out as a string of its own first, because clear() in setCurrentDirectory
    // deletes `item`.
    setCurrentDirectory(item->data(0, kPathRole).toString());
}

}  // namespace pakmeld::app
