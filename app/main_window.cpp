#include "app/main_window.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTimer>
#include <QToolButton>

#include "app/captions.h"
#include "app/destination_chooser.h"
#include "app/destination_summary.h"
#include "app/dialog_provider.h"
#include "app/file_list_box.h"
#include "app/locale_language.h"
#include "app/packet_list_adapter.h"
#include "app/settings.h"
#include "app/twips.h"
#include "app/undo_action.h"
#include "app/window_host.h"
#include "app/work_directory_chooser.h"
#include "ops/stream_key.h"
#include "ops/merge_driver.h"
#include "ops/messages.h"
#include "ops/op_error.h"
#include "ops/packet_probe.h"
#include "ops/purge.h"
#include "ops/validate.h"
#include "ops/work_areas.h"

// The pictures live in the static library: register them before first use.
static void registerPictures() { Q_INIT_RESOURCE(pictures); }

namespace pakmeld::app {
namespace {

QLabel* makeLabel(QWidget* parent, const char* name, const QRect& place) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(place);
    return label;
}

QToolButton* makeButton(QWidget* parent, const char* name, const QRect& place, const char* picture,
                        int pictureTwips) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setGeometry(place);
    button->setIcon(QIcon(QString(":/pictures/%1.png").arg(picture)));
    button->setIconSize(twipsSize(pictureTwips, pictureTwips));
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

// The one local file that a drag carries, if it carries just that.
std::optional<QString> draggedFile(const QMimeData* data) {
    if (!data || !data->hasUrls() || data->urls().size() != 1) return std::nullopt;
    const QUrl url = data->urls().front();
    if (!url.isLocalFile()) return std::nullopt;
    const QString file = url.toLocalFile();
    if (!QFileInfo(file).isFile()) return std::nullopt;
    return file;
}

// A button with its picture above its caption.
QToolButton* makeCaptionButton(QWidget* parent, const char* name, const QRect& place, const char* picture) {
    QToolButton* button = makeButton(parent, name, place, picture, 360);
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    return button;
}

}  // namespace

MainWindow::MainWindow(AppPaths paths, DialogProvider& dialogs, const ops::Clock& clock, QWidget* parent)
    : QWidget(parent), paths_(std::move(paths)), dialogs_(dialogs), clock_(clock) {
    registerPictures();
    host_ = std::make_unique<WindowHost>(*this);
    buildControls();
    packetListAdapter_ = std::make_unique<PacketListAdapter>(*packetList_);
    startUp();
}

MainWindow::~MainWindow() = default;

ops::Host& MainWindow::host() { return *host_; }

QString MainWindow::pick(const ops::Text& text) const {
    return QString::fromStdString(text.pick(session_.isItalian()));
}

void MainWindow::buildControls() {
    setObjectName("Pakmeld");
    // Fixed single border: a title, but no system menu, minimize or maximize box.
    // Window managers draw a close box all the same unless the window names the
    // functions it has; naming close alone leaves out maximizing, which a fixed
    // size can't do. Closing is an Exit (closeEvent).
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(twipsSize(5892, 5064));
    setFont(layoutFont());

    QFont captionFont = font();
    captionFont.setStyleHint(QFont::SansSerif);
    captionFont.setPointSizeF(7.8);
    captionFont.setBold(true);
    QFont titleFont = font();
    titleFont.setPointSize(24);
    titleFont.setBold(true);

    // Created first so that the Help button lies above it.
    titleLabel_ = makeLabel(this, "Label2", twipsRect(0, 120, 5772, 612));
    titleLabel_->setFont(titleFont);
    titleLabel_->setAlignment(Qt::AlignCenter);
    titleLabel_->setText(kTitle);

    // Never shown: kept so the window has every control it is known by.
    hiddenList_ = new FileListBox(this);
    hiddenList_->setObjectName("Controllo");
    hiddenList_->setGeometry(twipsRect(4680, 120, 372, 432));
    hiddenList_->hide();

    helpButton_ = makeButton(this, "SSCommand4", twipsRect(5160, 120, 612, 612), "help", 450);

    languageCaption_ = makeLabel(this, "Linguaggio_0", twipsRect(120, 1200, 1692, 252));
    languageCaption_->setFont(captionFont);

    const QSize flag = twipsSize(450, 300);
    italianButton_ = makeButton(this, "SSRibbon2", twipsRect(1920, 1080, 612, 372), "flag_it", 450);
    italianButton_->setIconSize(flag);
    italianButton_->setCheckable(true);
    englishButton_ = makeButton(this, "SSRibbon1", twipsRect(2520, 1080, 612, 372), "flag_en", 450);
    englishButton_->setIconSize(flag);
    englishButton_->setCheckable(true);

    // The toggle of the current language shows clearly pressed in.
    const QString toggleLook =
        "QToolButton { border: 1px solid #8a8a8a; border-radius: 3px; background: #f4f4f4; }"
        "QToolButton:checked { border: 2px inset #3a6ea5; background: #a9c9ee; }"
        "QToolButton:disabled { background: #e0e0e0; }";
    italianButton_->setStyleSheet(toggleLook);
    englishButton_->setStyleSheet(toggleLook);

    sourceListCaption_ = makeLabel(this, "Linguaggio_2", twipsRect(3360, 1080, 1932, 192));
    sourceListCaption_->setFont(captionFont);

    selectionCount_ = makeLabel(this, "Label4", twipsRect(4800, 1080, 972, 252));
    selectionCount_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    selectionCount_->setText(kInitialCount);

    packetList_ = new FileListBox(this);
    packetList_->setObjectName("Files");
    packetList_->setGeometry(twipsRect(3360, 1320, 2412, 1968));
    packetList_->setSelectionMode(QAbstractItemView::ExtendedSelection);

    workDirectoryCaption_ = makeLabel(this, "Label3_0", twipsRect(120, 1560, 1932, 252));
    workDirectoryCaption_->setFont(captionFont);
    workDirectoryButton_ = makeButton(this, "SSCommand1", twipsRect(2520, 1440, 612, 372), "folder", 300);

    workDirectory_ = makeLabel(this, "WorkDirectory", twipsRect(120, 1800, 3012, 492));
    workDirectory_->setWordWrap(true);
    workDirectory_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    destinationCaption_ = makeLabel(this, "Label3_1", twipsRect(120, 2280, 2052, 252));
    destinationCaption_->setFont(captionFont);
    destinationButton_ = makeButton(this, "SSCommand2", twipsRect(2520, 2160, 612, 372), "packet", 300);

    destinationName_ = makeLabel(this, "DestPacket", twipsRect(120, 2520, 3132, 252));
    undoAction_ = new UndoAction(*this, *destinationName_);

    mergeButton_ = makeCaptionButton(this, "SSCommand6", twipsRect(120, 3480, 972, 852), "merge");
    purgeButton_ = makeCaptionButton(this, "Purge", twipsRect(1200, 3480, 732, 852), "purge");

    statusFrame_ = new QGroupBox(this);
    statusFrame_->setObjectName("SSFrame1");
    statusFrame_->setGeometry(twipsRect(2040, 3360, 3012, 972));
    // The frame's own style may draw its caption above the border: the status
    // lines start inside the border. The longer status texts take two lines,
    // and the second status line goes below them.
    QStyleOptionGroupBox frameOption;
    frameOption.initFrom(statusFrame_);
    frameOption.text = "Stato:";
    frameOption.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    frameOption.lineWidth = 1;
    const int insideTop =
        style()->subControlRect(QStyle::CC_GroupBox, &frameOption, QStyle::SC_GroupBoxContents, statusFrame_).top();
    QRect first = twipsRect(120, 240, 2772, 372);
    first.moveTop(std::max(first.top(), insideTop + 2));
    statusLine_ = makeLabel(statusFrame_, "Label1_0", first);
    statusLine_->setWordWrap(true);
    statusLine_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    const int twoLines = 2 * statusLine_->fontMetrics().lineSpacing();
    if (statusLine_->height() < twoLines) statusLine_->resize(statusLine_->width(), twoLines);
    QRect second = twipsRect(120, 600, 2772, 252);
    second.moveTop(std::max(second.top(), statusLine_->geometry().bottom() + 1));
    statusLine2_ = makeLabel(statusFrame_, "Label5", second);

    exitButton_ = makeCaptionButton(this, "SSCommand5", twipsRect(5160, 3480, 612, 852), "exit");

    gauge_ = new QProgressBar(this);
    gauge_->setObjectName("Gauge1");
    gauge_->setGeometry(twipsRect(120, 4440, 5652, 492));
    gauge_->setOrientation(Qt::Horizontal);
    gauge_->setRange(0, 100);
    gauge_->setValue(0);

    orderTabStops();
    // A packet file dropped onto the window is chosen as the destination.
    setAcceptDrops(true);

    connect(englishButton_, &QToolButton::clicked, this, [this] { switchLanguage(ops::kEnglish, italianButton_); });
    connect(italianButton_, &QToolButton::clicked, this, [this] { switchLanguage(ops::kItalian, englishButton_); });
    connect(packetList_, &QListWidget::itemSelectionChanged, this, &MainWindow::updateSelectionCount);
    connect(workDirectoryButton_, &QToolButton::clicked, this, &MainWindow::openWorkDirectoryChooser);
    connect(destinationButton_, &QToolButton::clicked, this, &MainWindow::openDestinationChooser);
    connect(mergeButton_, &QToolButton::clicked, this, &MainWindow::merge);
    connect(purgeButton_, &QToolButton::clicked, this, &MainWindow::purge);
    connect(helpButton_, &QToolButton::clicked, this, &MainWindow::showHelp);
    connect(exitButton_, &QToolButton::clicked, this, &MainWindow::exitProgram);
}

void MainWindow::orderTabStops() {
    // The order of the layout: the title's Help, then the left column top down,
    // the packet list on the right, and the row of buttons at the bottom.
    QWidget* const order[] = {helpButton_, italianButton_, englishButton_, workDirectoryButton_, destinationButton_,
                              packetList_, mergeButton_, purgeButton_, exitButton_};
    for (std::size_t i = 1; i < std::size(order); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

void MainWindow::startUp() {
    setWindowTitle(kWindowCaption);
    const QString programDir = QDir::toNativeSeparators(paths_.programDir);
    session_.workRoot = programDir.toStdString();
    // Beside the settings file; without it the archives carry no extra fields.
    const ops::LoadedKey key = ops::loadStreamKeyChecked(session_.workRoot);
    session_.streamKey = key.key;
    // Without a stored language the desktop's locale chooses.
    loadSettings(session_, paths_.settingsFile(), programDir.toStdString(), languageOfLocale());
    applyCaptions();
    const QString workPath = QString::fromStdString(session_.workPath.value);
    showWorkDirectory(workPath);
    packetList_->setDirectory(programDir);
    // A work directory that cannot be listed leaves the list on the program's
    // directory; nothing is reported.
    if (FileListBox::canList(workPath)) packetList_->setDirectory(workPath);
    showDestination(QString::fromStdString(session_.destName.value));
    // Told once the window's language is known; the window works on without it.
    if (!key.key && key.problem != ops::KeyProblem::Unusable) {
        const ops::Text warning = ops::msg::keyNotUsed(key.file.string(), key.problem);
        QTimer::singleShot(0, this, [this, warning] { dialogs_.inform(this, pick(warning)); });
    }
    refreshPacketList();
    // The work copy of an earlier run, if it is still the destination's.
    showDestinationSummary();
}

void MainWindow::applyCaptions() {
    (session_.isItalian() ? italianButton_ : englishButton_)->setChecked(true);
    dialogs_.useLanguage(session_.isItalian());
    for (const Caption& name : kPictureNames) {
        QWidget* control = findChild<QWidget*>(name.control);
        control->setToolTip(pick(name.text));
        control->setAccessibleName(pick(name.text));
    }
    for (const Caption& caption : kCaptions) {
        QWidget* control = findChild<QWidget*>(caption.control);
        const QString text = pick(caption.text);
        if (auto* label = qobject_cast<QLabel*>(control)) {
            label->setText(text);
        } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            button->setText(text);
        } else if (auto* frame = qobject_cast<QGroupBox*>(control)) {
            frame->setTitle(text);
        }
    }
    sourceListCaption_->adjustSize();  // sized to its text
    undoAction_->applyCaptions();
}

void MainWindow::switchLanguage(const char* language, QAbstractButton* other) {
    session_.languageSetting.set(language, ops::Session::kLanguageWidth);
    other->setChecked(false);
    yieldOnce();  // let the toggles repaint before the captions change
    applyCaptions();
    showDestinationSummary();
}

void MainWindow::enterBusyMode() {
    busy_ = true;
    undoAction_->setEnabled(false);
    for (QWidget* w : {static_cast<QWidget*>(mergeButton_), static_cast<QWidget*>(italianButton_),
                       static_cast<QWidget*>(englishButton_), static_cast<QWidget*>(workDirectoryButton_),
                       static_cast<QWidget*>(destinationButton_), static_cast<QWidget*>(exitButton_),
                       static_cast<QWidget*>(packetList_)}) {
        w->setEnabled(false);
    }
    gauge_->setCursor(Qt::WaitCursor);
    purgeButton_->setEnabled(false);
}

void MainWindow::leaveBusyMode() {
    setBusyPointer(false);
    undoAction_->setEnabled(true);
    for (QWidget* w : {static_cast<QWidget*>(mergeButton_), static_cast<QWidget*>(italianButton_),
                       static_cast<QWidget*>(englishButton_), static_cast<QWidget*>(workDirectoryButton_),
                       static_cast<QWidget*>(destinationButton_), static_cast<QWidget*>(exitButton_),
                       static_cast<QWidget*>(packetList_), static_cast<QWidget*>(purgeButton_)}) {
        w->setEnabled(true);
    }
    gauge_->unsetCursor();
    busy_ = false;
}

void MainWindow::refreshPacketList() {
    const std::string& dest = session_.destName.value;
    QString pattern;
    if (dest == "*") {
        pattern = "NONE.*";
    } else if (const std::size_t dot = dest.find('.'); dot == std::string::npos) {
        pattern = "*";
    } else {
        pattern = QString::fromStdString(dest.substr(0, dot + 1)) + "*";
    }
    packetList_->setPattern(pattern);
    packetList_->reread();
}

void MainWindow::updateSelectionCount() {
    // The blank before the count stands where a minus sign would be.
    selectionCount_->setText(QString("( %1 Sel.)").arg(packetList_->selectedItems().size()));
    selectionCount_->repaint();
}

void MainWindow::setStatus(const QString& text) { statusLine_->setText(text); }
void MainWindow::setStatus2(const QString& text) { statusLine2_->setText(text); }

void MainWindow::startGauge(int maximum) {
    // A progress bar with maximum 0 would turn into a busy animation.
    gauge_->setRange(0, std::max(maximum, 1));
    gauge_->setValue(0);
    gauge_->repaint();
}

void MainWindow::setGauge(int value, int maximum) {
    // A progress bar with maximum 0 would turn into a busy animation, and one
    // ignores a value outside its range: keep both in range. A gauge of
    // maximum 0 is started empty, so a report on it is its end.
    if (maximum <= 0) {
        gauge_->setRange(0, 1);
        gauge_->setValue(value >= maximum ? 1 : 0);
    } else {
        gauge_->setRange(0, maximum);
        gauge_->setValue(std::clamp(value, 0, maximum));
    }
    gauge_->repaint();
}

void MainWindow::setBusyPointer(bool busy) {
    if (busy) {
        setCursor(Qt::WaitCursor);
    } else {
        unsetCursor();
    }
}

void MainWindow::showDestination(const QString& destName) {
    destinationName_->setText(destName);
    destinationName_->setToolTip(QString());
}

void MainWindow::showWorkDirectory(const QString& text) {
    workDirectoryText_ = text;
    workDirectory_->setText(QString(text).replace(QChar('\r'), QChar('\n')));
}

void MainWindow::yieldOnce() { QCoreApplication::processEvents(); }

void MainWindow::openWorkDirectoryChooser() {
    WorkDirectoryChooser chooser(*this);
    chooser.exec();
}

void MainWindow::openDestinationChooser() {
    DestinationChooser chooser(*this);
    chooser.exec();
}

void MainWindow::runOperation(const std::function<void()>& operation) {
    // The operations report their own failures; this only keeps an unforeseen
    // exception from crossing the event loop.
    try {
        operation();
    } catch (const ops::OpError& e) {
        dialogs_.inform(this, pick(e.message()));
    } catch (const std::exception& e) {
        dialogs_.inform(this, QString::fromLocal8Bit(e.what()));
    }
    operationEnded();
}

void MainWindow::operationEnded() {
    // Whatever a step left on the status line (the text of a check that
    // stopped, of a writing that was never done) is no longer true: every
    // outcome was told in a box, and the window is ready.
    setStatus(pick(ops::msg::kReady));
    showDestinationSummary();
}

void MainWindow::showDestinationSummary() {
    if (const auto summary = summarizeDestination(session_)) {
        destinationName_->setToolTip(destinationTooltip(*summary, session_.isItalian()));
    } else {
        destinationName_->setToolTip(QString());
    }
}

void MainWindow::chooseWorkDirectory(const QString& path) {
    showWorkDirectory(workDirectoryDisplay(path));
    session_.workPath.set(path.toStdString(), ops::Session::kWorkPathWidth);
    // The destination is reset even when the directory did not change.
    showDestination("*");
    session_.destName.set("*", ops::Session::kDestNameWidth);
    // The filter stays that of the previous destination until a new one is validated.
    packetList_->setDirectory(path);
    packetList_->reread();
    updateSelectionCount();
}

void MainWindow::validateDestination(const std::string& chosen) {
    runOperation([&] { ops::validateDestinationPacket(session_, *host_, chosen); });
}

void MainWindow::openPacketFile(const QString& file) {
    const QFileInfo info(file);
    // Told before anything changes: the destination in hand and its work copy stay.
    const ops::PacketProbe probe = ops::probePacket(info.absoluteFilePath().toStdString());
    if (probe != ops::PacketProbe::Packet) {
        dialogs_.inform(this, pick(ops::msg::notTakenAsDestination(QDir::toNativeSeparators(info.absoluteFilePath()).toStdString(),
                                                                   probe, session_.destName.value)));
        setStatus(pick(ops::msg::kReady));
        return;
    }
    chooseWorkDirectory(QDir::toNativeSeparators(QDir::cleanPath(info.absolutePath())));
    // As the destination chooser does when it opens.
    ops::clearWorkAreas(session_);
    validateDestination(info.fileName().toStdString());
}

void MainWindow::askForDestinationAgain() { openDestinationChooser(); }

void MainWindow::merge() {
    runOperation([this] { ops::mergePackets(session_, *host_, *packetListAdapter_); });
}

void MainWindow::purge() {
    runOperation([this] { ops::purgePacket(session_, *host_, clock_); });
}

void MainWindow::showHelp() {
    const QString name = pick(kHelpFile);
    const QString file = paths_.findHelpFile(name);
    if (file.isEmpty()) {
        dialogs_.inform(this, pick(helpMissing(name.toStdString())));
        return;
    }
    help_.show(file, pick(kHelpTitle));
}

void MainWindow::exitProgram() {
    finishExit();
    close();
    emit exited();
}

void MainWindow::finishExit() {
    saveSettings(session_, paths_.settingsFile());
    exiting_ = true;
    help_.close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (exiting_) {
        event->accept();
        return;
    }
    // Closing in the middle of an operation would cut it short.
    if (busy_) {
        event->ignore();
        setStatus(pick(kFinishFirst));
        return;
    }
    // A close by the window system is an Exit, so the settings are kept.
    finishExit();
    event->accept();
    emit exited();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!busy_ && draggedFile(event->mimeData())) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    const auto file = draggedFile(event->mimeData());
    if (busy_ || !file) return;
    event->acceptProposedAction();
    // After the drop is over, so that the program it came from need not wait
    // for the questions of the validation.
    QTimer::singleShot(0, this, [this, path = *file] {
        if (!busy_) openPacketFile(path);
    });
}

}  // namespace pakmeld::app
