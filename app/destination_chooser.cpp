#include "app/destination_chooser.h"

#include <QLabel>
#include <QPushButton>

#include "app/captions.h"
#include "app/dialog_provider.h"
#include "app/file_list_box.h"
#include "app/main_window.h"
#include "app/twips.h"
#include "ops/work_areas.h"

namespace pakmeld::app {

DestinationChooser::DestinationChooser(MainWindow& window) : QDialog(&window), window_(window) {
    setObjectName("DPacket");
    setWindowTitle(kDialogCaption);
    setFont(layoutFont());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(twipsSize(3936, 4536));

    headingLabel_ = new QLabel(this);
    headingLabel_->setObjectName("Label1");
    headingLabel_->setGeometry(twipsRect(120, 240, 3612, 252));
    headingLabel_->setAlignment(Qt::AlignCenter);
    QFont bold = headingLabel_->font();
    bold.setBold(true);
    headingLabel_->setFont(bold);

    // One line high: of a work directory broken in two it shows the first line.
    workDirectoryLabel_ = new QLabel(this);
    workDirectoryLabel_->setObjectName("Label2");
    workDirectoryLabel_->setTextFormat(Qt::PlainText);
    workDirectoryLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    workDirectoryLabel_->setGeometry(twipsRect(120, 600, 3732, 252));

    fileList_ = new FileListBox(this);
    fileList_->setObjectName("File1");
    fileList_->setGeometry(twipsRect(600, 960, 2652, 2736));
    fileList_->setSelectionMode(QAbstractItemView::SingleSelection);

    auto* ok = new QPushButton("&OK", this);
    ok->setObjectName("SSCommand1");
    ok->setGeometry(twipsRect(600, 3840, 1212, 492));
    auto* cancel = new QPushButton("&Cancel", this);
    cancel->setObjectName("SSCommand2");
    cancel->setGeometry(twipsRect(2040, 3840, 1212, 492));
    connect(ok, &QPushButton::clicked, this, &DestinationChooser::validate);
    // A double click on a file is its choice and OK at once.
    connect(fileList_, &QListWidget::itemDoubleClicked, this, &DestinationChooser::validate);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    ops::clearWorkAreas(window_.session());
    headingLabel_->setText(window_.pick(kDPacketHeading));
    workDirectoryLabel_->setText(window_.workDirectoryText().section(QChar('\r'), 0, 0));
    workDirectoryLabel_->setToolTip(QString::fromStdString(window_.session().workPath.value));
    fileList_->setDirectory(QString::fromStdString(window_.session().workPath.value));
    // Every file, with or without an extension.
    fileList_->setPattern("*");
    fileList_->reread();
    // The keys move in the list from the start; its first Down picks the first file.
    fileList_->setFocus(Qt::OtherFocusReason);
}

void DestinationChooser::validate() {
    const QListWidgetItem* item = fileList_->currentItem();
    // In Qt an item can be current, holding the keyboard focus, without being selected, so both
    // are tested.
    if (!item || !item->isSelected()) {
        window_.dialogs().inform(this, window_.pick(kNoFileChosen));
        return;
    }
    // The name is copied before events run, so what follows no longer depends on the list item.
    const std::string chosen = item->text().toStdString();
    hide();
    window_.yieldOnce();  // the main window repaints without the chooser
    // The outcome is not looked at here: the dialog ends as accepted either way.
    window_.validateDestination(chosen);
    accept();
}

}  // namespace pakmeld::app
