// The chooser `DPacket` (its objectName): lists the files of the work directory;
// OK hands the chosen one to destination validation.
#pragma once

#include <QDialog>

class QLabel;

namespace pakmeld::app {

class FileListBox;
class MainWindow;

class DestinationChooser : public QDialog {
    Q_OBJECT
public:
    // Runs the opening steps: clears work1 and work3, heading, work directory,
    // every file of the work directory.
    explicit DestinationChooser(MainWindow& window);

private:
    void validate();

    MainWindow& window_;
    QLabel* headingLabel_ = nullptr;
    QLabel* workDirectoryLabel_ = nullptr;
    FileListBox* fileList_ = nullptr;
};

}  // namespace pakmeld::app
