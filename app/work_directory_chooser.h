// The chooser `WDirectory` (its objectName): picks the work directory and resets
// the destination.
#pragma once

#include <QDialog>
#include <QString>

class QComboBox;
class QLabel;
class QPushButton;

namespace pakmeld::app {

class DirectoryList;
class MainWindow;

class WorkDirectoryChooser : public QDialog {
    Q_OBJECT
public:
    // Runs the opening steps: heading, directory list at WorkPath, its drive.
    explicit WorkDirectoryChooser(MainWindow& window);

private:
    void fillDrives();
    void driveChosen(int index);
    // Label1: the heading, and the directory that OK takes.
    void showTarget(const QString& path);
    void chooseWorkDirectory();

    MainWindow& window_;
    QString heading_;
    QLabel* headingLabel_ = nullptr;
    QComboBox* driveBox_ = nullptr;
    DirectoryList* directoryList_ = nullptr;
};

// The work directory as the main window shows it: a line break after the
// first 30 characters, and no other.
QString workDirectoryDisplay(const QString& path);

}  // namespace pakmeld::app
