#include "app/dialog_provider.h"

#include <QInputDialog>
#include <QMessageBox>

#include "app/captions.h"

namespace pakmeld::app {

void MessageBoxDialogs::inform(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, kDialogCaption, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool MessageBoxDialogs::confirm(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, kDialogCaption, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

std::optional<QString> MessageBoxDialogs::askText(QWidget* parent, const QString& prompt,
                                                  const QString& defaultText) {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(kDialogCaption);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setLabelText(prompt);
    dialog.setTextValue(defaultText);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.textValue();
}

}  // namespace pakmeld::app
