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

DPacket::DPacket(MainWindow& window) : QDialog(&window), window_(window) {
    setObjectName("DPacket");
    setWindowTitle(kDialogCaption);
    setFont(layoutFont());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(twipsSize(3936, 4536));

    label1_ = new QLabel(this);
    label1_->setObjectName("Label1");
    label1_->setGeometry(twipsRect(120, 240, 3612, 252));
    label1_->setAlignment(Qt::AlignCenter);
    QFont bold = label1_->font();
    bold.setBold(true);
    label1_->setFont(bold);

    // One line high: of a work directory broken in two it shows the first line.
    label2_ = new QLabel(this);
    label2_->setObjectName("Label2");
    label2_->setTextFormat(Qt::PlainText);
    label2_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label2_->setGeometry(twipsRect(120, 600, 3732, 252));

    file1_ = new FileListBox(this);
    file1_->setObjectName("File1");
    file1_->setGeometry(twipsRect(600, 960, 2652, 2736));
    file1_->setSelectionMode(QAbstractItemView::SingleSelection);

    auto* ok = new QPushButton("&OK", this);
    ok->setObjectName("SSCommand1");
    ok->setGeometry(twipsRect(600, 3840, 1212, 492));
    auto* cancel = new QPushButton("&Cancel", this);
    cancel->setObjectName("SSCommand2");
    cancel->setGeometry(twipsRect(2040, 3840, 1212, 492));
    connect(ok, &QPushButton::clicked, this, &DPacket::validate);
    // A double click on a file is its choice and OK at once.
    connect(file1_, &QListWidget::itemDoubleClicked, this, &DPacket::validate);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    ops::clearWorkAreas(window_.session());
    label1_->setText(window_.pick(kDPacketHeading));
    label2_->setText(window_.workDirectoryText().section(QChar('\r'), 0, 0));
    file1_->setDirectory(QString::fromStdString(window_.session().workPath.value));
    // Every file, with or without an extension.
    file1_->setPattern("*");
    file1_->reread();
}

void DPacket::validate() {
    const QListWidgetItem* item = file1_->currentItem();
    if (!item || !item->isSelected()) {
        window_.dialogs().inform(this, window_.pick(kNoFileChosen));
        return;
    }
    const std::string chosen = item->text().toStdString();
    hide();
    window_.yieldOnce();  // the main window repaints without the chooser
    window_.validateDestination(chosen);
    accept();
}

}  // namespace pakmeld::app
