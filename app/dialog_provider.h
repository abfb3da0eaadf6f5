// The window's message boxes and input box, behind an interface so that tests
// can answer them and read every text shown.
#pragma once

#include <optional>

#include <QString>

#include "ops/text.h"

class QWidget;

namespace pakmeld::app {

class DialogProvider {
public:
    virtual ~DialogProvider() = default;
    // The language of the boxes' own buttons, from now on.
    virtual void useLanguage(bool italian) = 0;
    virtual void inform(QWidget* parent, const QString& text) = 0;   // OK alone
    // Yes/No; true is Yes. `yesByDefault` says which button Enter presses.
    virtual bool confirm(QWidget* parent, const QString& text, bool yesByDefault) = 0;
    // nullopt is Cancel.
    virtual std::optional<QString> askText(QWidget* parent, const QString& prompt, const QString& defaultText) = 0;
};

// Modal boxes without icon, titled "Pakmeld", their buttons in the language last set.
class MessageBoxDialogs final : public DialogProvider {
public:
    void useLanguage(bool italian) override { italian_ = italian; }
    void inform(QWidget* parent, const QString& text) override;
    bool confirm(QWidget* parent, const QString& text, bool yesByDefault) override;
    std::optional<QString> askText(QWidget* parent, const QString& prompt, const QString& defaultText) override;

private:
    QString pick(const ops::Text& text) const;
    bool italian_ = false;
};

}  // namespace pakmeld::app
