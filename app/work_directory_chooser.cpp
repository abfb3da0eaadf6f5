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

WorkDirectoryChooser::WorkDirectoryChooser(MainWindow& window) : QDialog(&window), window_(window) {
    setObjectName("WDirectory");
    setWindowTitle(kDialogCaption);
    setFont(layoutFont());
    // No control box: it closes only through its two buttons.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(twipsSize(3588, 4428));

    headingLabel_ = new QLabel(this);
    headingLabel_->setObjectName("Label1");
    // Across the whole dialog, so that the longer heading is not cut, and two
    // lines high: the heading, and under it the directory that OK takes.
    headingLabel_->setGeometry(twipsRect(120, 120, 3348, 700));
    headingLabel_->setAlignment(Qt::AlignCenter);
    headingLabel_->setTextFormat(Qt::RichText);

    driveBox_ = new QComboBox(this);
    driveBox_->setObjectName("Drive1");
    driveBox_->setGeometry(twipsRect(480, 840, 2652, 288));

    directoryList_ = new DirectoryList(this);
    directoryList_->setObjectName("Dir1");
    directoryList_->setGeometry(twipsRect(480, 1200, 2652, 2400));

    auto* ok = new QPushButton("&OK", this);
    ok->setObjectName("SSCommand1");
    ok->setGeometry(twipsRect(480, 3720, 1212, 492));
    auto* cancel = new QPushButton("&Cancel", this);
    cancel->setObjectName("SSCommand2");
    cancel->setGeometry(twipsRect(1920, 3720, 1212, 492));

    connect(ok, &QPushButton::clicked, this, &WorkDirectoryChooser::chooseWorkDirectory);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    fillDrives();
    heading_ = window_.pick(kWDirectoryHeading);
    connect(directoryList_, &DirectoryList::opened, this, &WorkDirectoryChooser::showTarget);
    const QString workPath = QString::fromStdString(window_.session().workPath.value);
    directoryList_->setCurrentDirectory(workPath);
    {
        // Showing the work directory's drive does not move the directory list.
        const QSignalBlocker quiet(driveBox_);
        const QString root = QDir::toNativeSeparators(QStorageInfo(directoryList_->currentDirectory()).rootPath());
        const int index = driveBox_->findText(root);
        driveBox_->setCurrentIndex(index >= 0 ? index : 0);
    }
    // Picking a drive, even the one shown, moves the directory list to it.
    connect(driveBox_, &QComboBox::activated, this, &WorkDirectoryChooser::driveChosen);
    // The keys move in the tree from the start, not on OK.
    directoryList_->setFocus(Qt::OtherFocusReason);
}

void WorkDirectoryChooser::fillDrives() {
    // The mounted file systems stand in for drives.
    QStringList roots{QDir::toNativeSeparators(QDir::rootPath())};
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
        // Memory file systems hold nothing that outlives a restart.
        if (!volume.isValid() || !volume.isReady() || volume.fileSystemType() == "tmpfs") continue;
        const QString root = QDir::toNativeSeparators(volume.rootPath());
        if (!roots.contains(root)) roots << root;
    }
    roots.sort();
    driveBox_->addItems(roots);
}

void WorkDirectoryChooser::driveChosen(int index) {
    if (index < 0) return;
    directoryList_->setCurrentDirectory(driveBox_->itemText(index));
}

void WorkDirectoryChooser::showTarget(const QString& path) {
    // A long path is cut in its middle: its start and its last folder both count.
    const QString shown = headingLabel_->fontMetrics().elidedText(path, Qt::ElideMiddle, headingLabel_->width() - 8);
    headingLabel_->setText("<b>" + heading_.toHtmlEscaped() + "</b><br>" + shown.toHtmlEscaped());
    headingLabel_->setToolTip(Qt::convertFromPlainText(path, Qt::WhiteSpaceNoWrap));
}

void WorkDirectoryChooser::chooseWorkDirectory() {
    window_.chooseWorkDirectory(directoryList_->currentDirectory());
    accept();
}

}  // namespace pakmeld::app
