// The chooser `DPacket`: lists the files of the work directory; OK hands the
// chosen one to destination validation.
#pragma once

#include <QDialog>

class QLabel;

namespace pakmeld::app {

class FileListBox;
class MainWindow;

class DPacket : public QDialog {
    Q_OBJECT
public:
    // Runs the opening steps: clears work1 and work3, heading, work directory,
    // every file of the work directory.
    explicit DPacket(MainWindow& window);

private:
    void validate();

    MainWindow& window_;
    QLabel* label1_ = nullptr;
    QLabel* label2_ = nullptr;
    FileListBox* file1_ = nullptr;
};

}  // namespace pakmeld::app
