// The window's message boxes and input box, behind an interface so that tests
// can answer them and read every text shown.
#pragma once

#include <optional>

#include <QString>

class QWidget;

namespace pakmeld::app {

class DialogProvider {
public:
    virtual ~DialogProvider() = default;
    virtual void inform(QWidget* parent, const QString& text) = 0;   // OK alone
    virtual bool confirm(QWidget* parent, const QString& text) = 0;  // Yes/No; true is Yes
    // nullopt is Cancel.
    virtual std::optional<QString> askText(QWidget* parent, const QString& prompt, const QString& defaultText) = 0;
};

// Modal boxes without icon, titled "Pakmeld".
class MessageBoxDialogs final : public DialogProvider {
public:
    void inform(QWidget* parent, const QString& text) override;
    bool confirm(QWidget* parent, const QString& text) override;
    std::optional<QString> askText(QWidget* parent, const QString& prompt, const QString& defaultText) override;
};

}  // namespace pakmeld::app
