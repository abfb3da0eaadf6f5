#include "app/main_window.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QMenu>
#include <QRegularExpression>
#include <QShortcut>
#include <QGroupBox>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QFont>
#include <QFontMetrics>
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
#include "ops/leading_number.h"
#include "ops/purge.h"
#include "ops/validate.h"
#include "ops/work_areas.h"

// The pictures live in the static library: register them before first use.
static void registerPictures() { Q_INIT_RESOURCE(pictures); }

namespace pakmeld::app {
namespace {

// The folder change that settles within this time shows as one.
constexpr int kFollowDelayMs = 250;
// A handed-over file waits this long between looks at whether the window is idle.
constexpr int kHandedRetryMs = 200;
// At most this many of the listed files are watched for changes of their own
// (the folder's entries are always watched): a tooltip of one beyond them
// shows the file as it was at its last listing.
constexpr int kMostWatchedFiles = 256;

// Whether a purge-box reply begins with a number at all (leadingNumber's 0 is
// also the reply "0").
bool beginsWithNumber(const QString& reply) {
    static const QRegularExpression number(R"(^[ \t]*[+-]?(\d|\.\d))");
    return number.match(reply).hasMatch();
}

// Both lines of the work directory fit `width`: the first cut after a folder
// separator, the rest shortened in its middle.
QString fittedWorkDirectory(const QString& path, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(path) <= width) return path;
    int cut = -1;
    for (int at = path.indexOf('/', 1); at >= 0; at = path.indexOf('/', at + 1)) {
        if (metrics.horizontalAdvance(path.left(at + 1)) > width) break;
        cut = at + 1;
    }
    if (cut <= 0) return metrics.elidedText(path, Qt::ElideMiddle, width);
    return path.left(cut) + '\n' + metrics.elidedText(path.mid(cut), Qt::ElideMiddle, width);
}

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

// A caption wider than its button's place (Annulla in Exit's) is set in a smaller
// font rather than cut short.
void fitCaption(QToolButton& button) {
    const QString text = QString(button.text()).remove('&');
    const int room = button.width() - 2 * button.style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, &button) - 4;
    QFont font = button.parentWidget()->font();
    while (font.pointSizeF() > 6 && QFontMetrics(font).horizontalAdvance(text) > room) {
        font.setPointSizeF(font.pointSizeF() - 0.5);
    }
    button.setFont(font);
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
    // Fitted to its two lines by showWorkDirectory, never wrapped mid-word.
    workDirectory_->setWordWrap(false);
    workDirectory_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    destinationCaption_ = makeLabel(this, "Label3_1", twipsRect(120, 2280, 2052, 252));
    destinationCaption_->setFont(captionFont);
    destinationButton_ = makeButton(this, "SSCommand2", twipsRect(2520, 2160, 612, 372), "packet", 300);

    destinationName_ = makeLabel(this, "DestPacket", twipsRect(120, 2520, 3132, 252));
    undoAction_ = new UndoAction(*this, *destinationName_);
    destinationMenu_ = new QMenu(this);
    destinationMenu_->setObjectName("DestinationMenu");
    destinationMenu_->addAction(undoAction_->undo());
    destinationMenu_->addAction(undoAction_->keepLastState());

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
    // Exit can't be used while busy: Cancel takes its place, and its picture.
    cancelButton_ = makeCaptionButton(this, kCancelControl, exitButton_->geometry(), "exit");
    cancelButton_->hide();

    gauge_ = new QProgressBar(this);
    gauge_->setObjectName("Gauge1");
    gauge_->setGeometry(twipsRect(120, 4440, 5652, 492));
    gauge_->setOrientation(Qt::Horizontal);
    gauge_->setRange(0, 100);
    gauge_->setValue(0);

    orderTabStops();
    // A packet file dropped onto the window is chosen as the destination.
    setAcceptDrops(true);

    for (const PictureName& name : kPictureNames) {
        findChild<QToolButton*>(name.control)->setShortcut(QKeySequence(name.shortcut, QKeySequence::PortableText));
    }
    auto* refresh = new QShortcut(QKeySequence(kRefreshShortcut, QKeySequence::PortableText), this);
    connect(refresh, &QShortcut::activated, this, &MainWindow::followFolder);
    for (const QKeySequence& keys : {QKeySequence(kMenuShortcut, QKeySequence::PortableText), QKeySequence(Qt::Key_Menu)}) {
        auto* menu = new QShortcut(keys, this);
        connect(menu, &QShortcut::activated, this, &MainWindow::showDestinationMenu);
    }

    watcher_ = new QFileSystemWatcher(this);
    followTimer_ = new QTimer(this);
    followTimer_->setSingleShot(true);
    followTimer_->setInterval(kFollowDelayMs);
    connect(watcher_, &QFileSystemWatcher::directoryChanged, followTimer_, qOverload<>(&QTimer::start));
    connect(watcher_, &QFileSystemWatcher::fileChanged, followTimer_, qOverload<>(&QTimer::start));
    connect(followTimer_, &QTimer::timeout, this, &MainWindow::followFolder);
    handedTimer_ = new QTimer(this);
    handedTimer_->setSingleShot(true);
    handedTimer_->setInterval(kHandedRetryMs);
    connect(handedTimer_, &QTimer::timeout, this, &MainWindow::takePendingFile);
    packetList_->setToolTipSource([this](const QString& path) { return toolTips_.toolTip(path, session_.isItalian()); });

    connect(englishButton_, &QToolButton::clicked, this, [this] { switchLanguage(ops::kEnglish, italianButton_); });
    connect(italianButton_, &QToolButton::clicked, this, [this] { switchLanguage(ops::kItalian, englishButton_); });
    connect(packetList_, &QListWidget::itemSelectionChanged, this, &MainWindow::updateSelectionCount);
    connect(workDirectoryButton_, &QToolButton::clicked, this, &MainWindow::openWorkDirectoryChooser);
    connect(destinationButton_, &QToolButton::clicked, this, &MainWindow::openDestinationChooser);
    connect(mergeButton_, &QToolButton::clicked, this, &MainWindow::merge);
    connect(purgeButton_, &QToolButton::clicked, this, &MainWindow::purge);
    connect(helpButton_, &QToolButton::clicked, this, &MainWindow::showHelp);
    connect(exitButton_, &QToolButton::clicked, this, &MainWindow::exitProgram);
    connect(cancelButton_, &QToolButton::clicked, this, &MainWindow::requestCancel);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &MainWindow::requestCancel);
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
    // Without a stored language the desktop's locale chooses; without a stored
    // work directory a first start opens the user's folder, not the program's.
    const QString firstWork =
        paths_.firstWorkDirectory.isEmpty() ? programDir : QDir::toNativeSeparators(paths_.firstWorkDirectory);
    loadSettings(session_, paths_.settingsFile(), firstWork.toStdString(), languageOfLocale());
    applyCaptions();
    const QString workPath = QString::fromStdString(session_.workPath.value);
    showWorkDirectory(workPath);
    packetList_->setDirectory(programDir);
    // A work directory that cannot be listed leaves the list on the program's
    // directory; nothing is reported.
    if (FileListBox::canList(workPath)) packetList_->setDirectory(workPath);
    showDestination(QString::fromStdString(session_.destName.value));
    // Told once the window's language is known, before anything can change; the
    // window works on without it, only keeping no undo set. A key that can't be
    // made is news too: every change of this run could not be undone.
    if (!key.key) {
        const ops::Text warning = ops::msg::keyNotUsed(key.file.string(), key.problem, key.error);
        QTimer::singleShot(0, this, [this, warning] { dialogs_.inform(this, pick(warning)); });
    }
    refreshPacketList();
    // The work copy of an earlier run, if it is still the destination's.
    showDestinationSummary();
    watchWorkDirectory();
    // The keys start in the list, not on Help, which the first Space would open.
    packetList_->setFocus(Qt::OtherFocusReason);
}

void MainWindow::applyCaptions() {
    (session_.isItalian() ? italianButton_ : englishButton_)->setChecked(true);
    dialogs_.useLanguage(session_.isItalian());
    for (const PictureName& name : kPictureNames) {
        QWidget* control = findChild<QWidget*>(name.control);
        const QString keys = QKeySequence(name.shortcut, QKeySequence::PortableText).toString(QKeySequence::NativeText);
        control->setToolTip(pick(name.text) + " (" + keys + ")");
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
    cancelButton_->setText(pick(kCancelButton));
    fitCaption(*cancelButton_);
    sourceListCaption_->adjustSize();  // sized to its text
    undoAction_->applyCaptions();
    // The packets' tooltips are told in the language now current.
    for (int i = 0; i < packetList_->count(); ++i) packetList_->item(i)->setToolTip(QString());
}

void MainWindow::switchLanguage(const char* language, QAbstractButton* other) {
    session_.languageSetting.set(language, ops::Session::kLanguageWidth);
    other->setChecked(false);
    yieldOnce();  // let the toggles repaint before the captions change
    applyCaptions();
    showDestinationSummary();
}

void MainWindow::enterBusyMode() {
    if (!busy_) cancel_.clear();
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
    const bool exitHadFocus = exitButton_->hasFocus();
    exitButton_->hide();
    cancelButton_->setEnabled(true);
    cancelButton_->show();
    if (exitHadFocus) cancelButton_->setFocus(Qt::OtherFocusReason);
}

void MainWindow::requestCancel() {
    if (busy_) cancel_.request();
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
    cancelButton_->hide();
    exitButton_->show();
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
    watchWorkDirectory();
}

void MainWindow::followFolder() {
    // An operation works on the list's entries by their place: it waits for the end.
    if (busy_ || operating_) {
        followPending_ = true;
        return;
    }
    followPending_ = false;
    if (packetList_->refresh()) updateSelectionCount();
    watchWorkDirectory();
}

void MainWindow::watchWorkDirectory() {
    if (const QStringList watched = watcher_->directories() + watcher_->files(); !watched.isEmpty()) {
        watcher_->removePaths(watched);
    }
    const QString dir = packetList_->directory();
    if (!FileListBox::canList(dir)) return;
    watcher_->addPath(dir);
    QStringList files;
    for (int i = 0; i < packetList_->count() && i < kMostWatchedFiles; ++i) {
        files << QDir(dir).filePath(packetList_->item(i)->text());
    }
    if (!files.isEmpty()) watcher_->addPaths(files);
}

bool MainWindow::idle() const {
    return !busy_ && !operating_ && QApplication::activeModalWidget() == nullptr;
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
    // The whole path in its tooltip; the label shows what fits of it.
    const QString path = QString(text).remove(QChar('\r'));
    workDirectory_->setText(fittedWorkDirectory(path, workDirectory_->fontMetrics(), workDirectory_->width() - 2));
    workDirectory_->setToolTip(path);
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

void MainWindow::forgetDestination() {
    showDestination("*");
    session_.destName.set("*", ops::Session::kDestNameWidth);
    // The filter stays that of the previous destination until a new one is validated.
}

void MainWindow::runOperation(const std::function<void()>& operation) {
    // Busy mode disables the control that started the operation, and the focus
    // leaves it: it comes back at the end.
    const QPointer<QWidget> origin = focusWidget();
    const bool outermost = !operating_;
    operating_ = true;
    // The operations report their own failures; this only keeps an unforeseen
    // exception from crossing the event loop.
    try {
        operation();
    } catch (const ops::OpError& e) {
        dialogs_.inform(this, pick(e.message()));
    } catch (const std::exception& e) {
        dialogs_.inform(this, QString::fromLocal8Bit(e.what()));
    }
    if (outermost) operating_ = false;
    operationEnded(origin);
}

void MainWindow::operationEnded(QWidget* origin) {
    // Whatever a step left on the status line (the text of a check that
    // stopped, of a writing that was never done) is no longer true: every
    // outcome was told in a box, and the window is ready.
    // A cancelled operation says so until the next one starts.
    const bool cancelled = cancel_.requested() && statusLine_->text() == pick(ops::msg::kCancelled);
    setStatus(pick(cancelled ? ops::msg::kCancelled : ops::msg::kReady));
    showDestinationSummary();
    // An idle gauge is empty: the next operation does not start from the full bar.
    gauge_->setRange(0, 100);
    gauge_->setValue(0);
    if (origin && origin->isEnabled() && origin->isVisible()) {
        origin->setFocus(Qt::OtherFocusReason);
    } else {
        packetList_->setFocus(Qt::OtherFocusReason);
    }
    if (followPending_) QTimer::singleShot(0, this, &MainWindow::followFolder);
    if (handedOver_) handedTimer_->start();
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
    watchWorkDirectory();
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
    // No control of the window started it: the keys go on in the list of its folder.
    packetList_->setFocus(Qt::OtherFocusReason);
}

void MainWindow::askForDestinationAgain() {
    // The work copy is of the state that was undone: without a new choice the
    // window has no destination, and says so.
    DestinationChooser chooser(*this);
    if (chooser.exec() != QDialog::Accepted) forgetDestination();
}

void MainWindow::takeHandedOverFile(const QString& file) {
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
    if (file.isEmpty()) return;
    // The latest file counts: the user handed it last.
    handedOver_ = file;
    takePendingFile();
}

void MainWindow::takePendingFile() {
    if (!handedOver_) return;
    if (!idle()) {
        handedTimer_->start();
        return;
    }
    const QString file = *std::exchange(handedOver_, std::nullopt);
    openPacketFile(file);
}

void MainWindow::showDestinationMenu() {
    if (busy_) return;
    destinationMenu_->popup(destinationName_->mapToGlobal(destinationName_->rect().bottomLeft()));
    destinationMenu_->setActiveAction(destinationMenu_->actions().value(0));
}

void MainWindow::refuseToStart(const ops::Text& why) {
    dialogs_.inform(this, pick(why));
    setStatus(pick(ops::msg::kReady));
}

void MainWindow::merge() {
    // Told before anything is asked or checked.
    if (session_.destName.value == "*") return refuseToStart(ops::msg::kNoDestination);
    if (packetList_->selectedItems().isEmpty()) return refuseToStart(ops::msg::kNoSource);
    runOperation([this] { ops::mergePackets(session_, *host_, *packetListAdapter_); });
}

void MainWindow::purge() {
    if (session_.destName.value == "*") return refuseToStart(ops::msg::kNoDestination);
    // A work copy that is not the destination's (changed elsewhere, or a run cut
    // short) is told before the number of days is asked, as the purge would after.
    if (!summarizeDestination(session_)) return refuseToStart(ops::msg::kReselectDestination);
    lastReply_.reset();
    setStatus(pick(ops::msg::kReady));  // what an earlier reply said is over
    runOperation([this] { ops::purgePacket(session_, *host_, clock_); });
    // A reply that cancels the purge without being Cancel, empty or 0 says why;
    // the box's rule of reading it stays the operation's.
    if (!lastReply_ || !*lastReply_) return;
    const QString reply = QString::fromStdString(**lastReply_);
    if (reply.trimmed().isEmpty()) return;
    if (!beginsWithNumber(reply)) {
        setStatus(pick(purgeNotANumber(reply.trimmed().toStdString())));
    } else if (ops::leadingNumber(reply.toStdString()) < 0.0) {
        setStatus(pick(kPurgeBelowZero));
    }
}

void MainWindow::showHelp() {
    const QString name = pick(kHelpFile);
    const QString file = paths_.findHelpFile(name);
    if (file.isEmpty()) {
        dialogs_.inform(this, pick(helpMissing(name.toStdString())));
        return;
    }
    help_.show(file, pick(kHelpTitle), this);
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
    raise();
    activateWindow();
    // After the drop is over, so that the program it came from need not wait
    // for the questions of the validation.
    QTimer::singleShot(0, this, [this, path = *file] {
        if (!busy_) openPacketFile(path);
    });
}

}  // namespace pakmeld::app
