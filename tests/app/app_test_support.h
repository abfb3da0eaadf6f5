// What the window tests share: scripted message boxes with a transcript, a
// window over temporary directories, and a way to act on a modal dialog.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "app/app_paths.h"
#include "app/dialog_provider.h"
#include "app/main_window.h"
#include "ops/clock.h"

namespace pakmeld::testing {

// Answers questions from queues and records every text shown, in order:
// "inform: ...", "confirm: ...", "ask: ... [default]". A question without a
// queued answer fails the test.
class ScriptedDialogs : public app::DialogProvider {
public:
    std::deque<bool> confirms;
    std::deque<std::optional<QString>> replies;
    QStringList transcript;
    QStringList noByDefault;  // the questions whose Enter would answer No
    bool italian = false;  // the language the window last set for the boxes' buttons

    void useLanguage(bool it) override { italian = it; }

    void inform(QWidget*, const QString& text) override { transcript << "inform: " + text; }
    bool confirm(QWidget*, const QString& text, bool yesByDefault) override {
        transcript << "confirm: " + text;
        if (!yesByDefault) noByDefault << text;
        if (confirms.empty()) {
            QTest::qFail(qPrintable("unexpected question: " + text), __FILE__, __LINE__);
            return false;
        }
        const bool answer = confirms.front();
        confirms.pop_front();
        return answer;
    }
    std::optional<QString> askText(QWidget*, const QString& prompt, const QString& defaultText) override {
        transcript << "ask: " + prompt + " [" + defaultText + "]";
        if (replies.empty()) {
            QTest::qFail(qPrintable("unexpected input box: " + prompt), __FILE__, __LINE__);
            return std::nullopt;
        }
        const std::optional<QString> reply = std::move(replies.front());
        replies.pop_front();
        return reply;
    }
};

inline void writeText(const QString& path, const QByteArray& content) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(content), content.size());
}

inline QByteArray readText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A program directory of its own (settings file, work areas) and a directory
// for the help files, both removed at the end.
struct WindowFixture {
    QTemporaryDir programDir;
    QTemporaryDir helpDir;
    ScriptedDialogs dialogs;
    ops::FixedClock clock{std::chrono::year_month_day{std::chrono::year{2026}, std::chrono::month{12},
                                                      std::chrono::day{25}}};
    std::unique_ptr<app::MainWindow> window;

    QString iniPath() const { return programDir.filePath("pakmeld.ini"); }
    app::AppPaths paths() const { return {programDir.path(), {helpDir.path()}, {}}; }

    // Creates the window, which reads the settings file as it is now.
    app::MainWindow& open() {
        window = std::make_unique<app::MainWindow>(paths(), dialogs, clock);
        window->show();
        return *window;
    }

    template <class T>
    T* child(const char* name) const {
        return window->findChild<T*>(name);
    }
};

// Acts on the modal dialog that the next click opens, once it is up. What
// `act` leaves open is cancelled, so a failing test cannot hang on it.
inline void whenModalOpens(std::function<void(QDialog&)> act, int triesLeft = 100) {
    QTimer::singleShot(10, [act = std::move(act), triesLeft]() mutable {
        QPointer<QDialog> modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!modal) {
            if (triesLeft > 0) {
                whenModalOpens(std::move(act), triesLeft - 1);
            } else {
                QTest::qFail("no modal dialog opened", __FILE__, __LINE__);
            }
            return;
        }
        act(*modal);
        if (modal && modal->isVisible()) modal->reject();
    });
}

inline void clickItem(QListWidget& list, const QString& text, Qt::KeyboardModifiers modifiers = {}) {
    const auto found = list.findItems(text, Qt::MatchExactly);
    QVERIFY2(!found.isEmpty(), qPrintable("no entry " + text));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, modifiers, list.visualItemRect(found.front()).center());
}

// Opens the folder `name` of a chooser's directory list as a user does, by a double click.
inline void openFolder(QDialog& chooser, const QString& name) {
    auto* tree = chooser.findChild<QTreeWidget*>("Dir1");
    const auto found = tree->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
    QVERIFY2(!found.isEmpty(), qPrintable("no folder " + name));
    const QPoint at = tree->visualItemRect(found.front()).center();
    // A double click is a click, then the second press that the window system reports as double.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(tree->viewport(), Qt::LeftButton, {}, at);
}

inline void click(QDialog& dialog, const char* button) {
    QTest::mouseClick(dialog.findChild<QPushButton*>(button), Qt::LeftButton);
}

inline QStringList entries(const QListWidget& list) {
    QStringList names;
    for (int i = 0; i < list.count(); ++i) names << list.item(i)->text();
    return names;
}

}  // namespace pakmeld::testing
