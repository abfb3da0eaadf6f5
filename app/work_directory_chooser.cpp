#include "app/work_directory_chooser.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStorageInfo>
#include <QTextDocument>

#include "app/captions.h"
#include "app/directory_list.h"
#include "app/main_window.h"
#include "app/twips.h"

namespace pakmeld::app {

QString workDirectoryDisplay(const QString& path) {
    if (path.size() <= 30) return path;
    return path.left(30) + QChar('\r') + path.mid(30);
}

WDirectory::WDirectory(MainWindow& window) : QDialog(&window), window_(window) {
    setObjectName("WDirectory");
    setWindowTitle(kDialogCaption);
    setFont(layoutFont());
    // No control box: it closes only through its two buttons.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(twipsSize(3588, 4428));

    label1_ = new QLabel(this);
    label1_->setObjectName("Label1");
    // Across the whole dialog, so that the longer heading is not cut, and two
    // lines high: the heading, and under it the directory that OK takes.
    label1_->setGeometry(twipsRect(120, 120, 3348, 700));
    label1_->setAlignment(Qt::AlignCenter);
    label1_->setTextFormat(Qt::RichText);

    drive1_ = new QComboBox(this);
    drive1_->setObjectName("Drive1");
    drive1_->setGeometry(twipsRect(480, 840, 2652, 288));

    dir1_ = new DirectoryList(this);
    dir1_->setObjectName("Dir1");
    dir1_->setGeometry(twipsRect(480, 1200, 2652, 2400));

    auto* ok = new QPushButton("&OK", this);
    ok->setObjectName("SSCommand1");
    ok->setGeometry(twipsRect(480, 3720, 1212, 492));
    auto* cancel = new QPushButton("&Cancel", this);
    cancel->setObjectName("SSCommand2");
    cancel->setGeometry(twipsRect(1920, 3720, 1212, 492));

    connect(ok, &QPushButton::clicked, this, &WDirectory::chooseWorkDirectory);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    fillDrives();
    heading_ = window_.pick(kWDirectoryHeading);
    connect(dir1_, &DirectoryList::opened, this, &WDirectory::showTarget);
    const QString workPath = QString::fromStdString(window_.session().workPath.value);
    dir1_->setCurrentDirectory(workPath);
    {
        // Showing the work directory's drive does not move the directory list.
        const QSignalBlocker quiet(drive1_);
        const QString root = QDir::toNativeSeparators(QStorageInfo(dir1_->currentDirectory()).rootPath());
        const int index = drive1_->findText(root);
        drive1_->setCurrentIndex(index >= 0 ? index : 0);
    }
    // Picking a drive, even the one shown, moves the directory list to it.
    connect(drive1_, &QComboBox::activated, this, &WDirectory::driveChosen);
}

void WDirectory::fillDrives() {
    // The mounted file systems stand in for drives.
    QStringList roots{QDir::toNativeSeparators(QDir::rootPath())};
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
        // Memory file systems hold nothing that outlives a restart.
        if (!volume.isValid() || !volume.isReady() || volume.fileSystemType() == "tmpfs") continue;
        const QString root = QDir::toNativeSeparators(volume.rootPath());
        if (!roots.contains(root)) roots << root;
    }
    roots.sort();
    drive1_->addItems(roots);
}

void WDirectory::driveChosen(int index) {
    if (index < 0) return;
    dir1_->setCurrentDirectory(drive1_->itemText(index));
}

void WDirectory::showTarget(const QString& path) {
    // A long path is cut in its middle: its start and its last folder both count.
    const QString shown = label1_->fontMetrics().elidedText(path, Qt::ElideMiddle, label1_->width() - 8);
    label1_->setText("<b>" + heading_.toHtmlEscaped() + "</b><br>" + shown.toHtmlEscaped());
    label1_->setToolTip(Qt::convertFromPlainText(path, Qt::WhiteSpaceNoWrap));
}

void WDirectory::chooseWorkDirectory() {
    window_.chooseWorkDirectory(dir1_->currentDirectory());
    accept();
}

}  // namespace pakmeld::app
