/*
 * Shows each question or notice as a modal Qt box and turns its outcome into a plain value for the
 * caller. Every button text is set through pick just before the box opens, so a language change
 * takes effect from the next box on.
 */
#include "app/dialog_provider.h"

#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

#include "app/captions.h"

namespace pakmeld::app {

QString MessageBoxDialogs::pick(const ops::Text& text) const {
    return QString::fromStdString(text.pick(italian_));
}

void MessageBoxDialogs::inform(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, kDialogCaption, text, QMessageBox::Ok, parent);
    // Without this Qt guesses the format, and a file name that looks like markup would be rendered
    // instead of shown.
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Ok)->setText(pick(kOkButton));
    box.exec();
}

bool MessageBoxDialogs::confirm(QWidget* parent, const QString& text, bool yesByDefault) {
    QMessageBox box(QMessageBox::NoIcon, kDialogCaption, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Yes)->setText(pick(kYesButton));
    box.button(QMessageBox::No)->setText(pick(kNoButton));
    box.setDefaultButton(yesByDefault ? QMessageBox::Yes : QMessageBox::No);
    // Escape or closing the box counts as No, the sole button with a rejecting role.
    return box.exec() == QMessageBox::Yes;
}

std::optional<QString> MessageBoxDialogs::askText(QWidget* parent, const QString& prompt,
                                                  const QString& defaultText) {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(kDialogCaption);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setLabelText(prompt);
    dialog.setTextValue(defaultText);
    dialog.setOkButtonText(pick(kOkButton));
    dialog.setCancelButtonText(pick(kCancelButton));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    // An accepted empty field returns an empty string, which callers must tell apart from nullopt.
    return dialog.textValue();
}

}  // namespace pakmeld::app
