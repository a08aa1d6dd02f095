#include "desktopbackend.h"

#include "desktoplog.h"
#include "filsystemlinksmodel.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStatusTipEvent>
#include <QSysInfo>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QTreeView>
#include <QUrl>

namespace {

// Shown after "Version:" in the status bar by the constructor.
const char versionText[] = "2.1.5.1189";

// Default FolderChooser: a directory-only dialog that does not resolve symbolic links, so a linked
// folder comes back by the path the user picked. A cancelled dialog gives an empty string.
QString defaultFolderChooser(QWidget *parent, const QString &caption, const QString &startFolder)
{
    return QFileDialog::getExistingDirectory(parent, caption, startFolder,
                                             QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
}

} // namespace

// Q_INIT_RESOURCE may not be used inside a namespace, so the registration lives in this file-level
// function and not in the anonymous namespace.
static void initDesktopResources()
{
    Q_INIT_RESOURCE(desktop);
    Q_INIT_RESOURCE(desktopfont);
}

void DesktopBackend::initResources()
{
    // A function-local static is initialised once, even under concurrent first calls, so both
    // resource files are registered a single time however often this runs.
    static const bool registered = (initDesktopResources(), true);
    Q_UNUSED(registered)
}

void DesktopBackend::useBundledFont()
{
    static bool loaded = false;
    if (loaded)
        return;
    // The flag is set before loading, so a font that fails to load is not tried again on later
    // calls.
    loaded = true;
    initResources();
    // addApplicationFont returns -1 when the resource cannot be read or is not a font; the
    // application font is then left as it was.
    const int fontId = QFontDatabase::addApplicationFont(QStringLiteral(":/resource/DejaVuSans.ttf"));
    if (fontId != -1) {
        // The file names its family "DejaVu Sans"; asking for another spelling would
        // quietly fall back to some other font.
        QFont font(QFontDatabase::applicationFontFamilies(fontId).value(0, QStringLiteral("DejaVuSans")));
        font.setPixelSize(13);
        QApplication::setFont(font);
    }
}

DesktopBackend::DesktopBackend(QWidget *parent)
    : QFrame(parent), m_model(new FilSystemLinksModel(this)), m_folderChooser(defaultFolderChooser)
{
    initResources();

    // The main UI must exist first: the two panels are built inside its settingsWidget and
    // advancedWidget.
    m_ui.setupUi(this);
    m_settingsUi.setupUi(m_ui.settingsWidget);
    m_advancedUi.setupUi(m_ui.advancedWidget);
    // Both panels start hidden so the file list shows; showSettings and animationCompleted decide
    // their visibility later.
    m_ui.advancedWidget->hide();
    m_ui.settingsWidget->hide();

    setupTray();
    setWindowFlags(Qt::Window | Qt::WindowSystemMenuHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Kestrom - %1").arg(QSysInfo::machineHostName()));
    setWindowIcon(QIcon(QStringLiteral(":/resource/logo.png")));

    // setupPanels calls proxyChecked, which needs the advanced widgets built above.
    setupPanels();

    m_ui.imgLabel->setPixmap(QIcon(QStringLiteral(":/icons/states/icon_disconnected.png")).pixmap(16, 16));
    m_statusMessage.clear();

    m_animationTimer = new QTimer(this);
    m_animationTimer->setObjectName(QStringLiteral("animationTimer"));
    // The timer is only configured here, not started; each 300 ms timeout calls both slots below
    // in the order they are connected.
    m_animationTimer->setInterval(300);
    // The tray's tick runs first: both share one frame counter.
    connect(m_animationTimer, &QTimer::timeout, this, &DesktopBackend::animateIcon);
    connect(m_animationTimer, &QTimer::timeout, this, &DesktopBackend::animateStatus);

    // The filter sees the events of every object in the application, which is how eventFilter can
    // drop all tooltips and catch double-clicks on the toolbar. The destructor removes it so qApp
    // never calls into a destroyed window.
    qApp->installEventFilter(this);

    connect(m_ui.actionAddShare, &QAction::triggered, this, &DesktopBackend::addShareAction);
    connect(m_ui.actionRemoveShare, &QAction::triggered, this, &DesktopBackend::removeShareAction);
    connect(m_ui.actionOpenCloud, &QAction::triggered, this, &DesktopBackend::showCloud);
    connect(m_ui.actionOpenFileManager, &QAction::triggered, this, &DesktopBackend::openFileManagerAction);
    connect(m_ui.actionQuit, &QAction::triggered, this, &DesktopBackend::quit);
    m_ui.filesView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_ui.filesView, &QWidget::customContextMenuRequested, this, &DesktopBackend::beforePopup);

    m_contextMenu = new QMenu(this);
    m_contextMenu->setObjectName(QStringLiteral("contextMenu"));
    // A null entry marks a separator in the context menu and is skipped when the actions are added
    // to the window.
    const QList<QAction *> menuActions{
        m_ui.actionAddShare, m_ui.actionRemoveShare, nullptr, m_ui.actionOpenFileManager, m_ui.actionOpenCloud, nullptr,
        m_ui.actionQuit};
    for (QAction *action : menuActions) {
        if (action)
            m_contextMenu->addAction(action);
        else
            m_contextMenu->addSeparator();
    }
    // Adding the actions to the window as well makes their shortcuts work while the window has
    // focus, not only while the menu is open.
    for (QAction *action : menuActions) {
        if (action)
            addAction(action);
    }

    applyStyleSheet();
    m_ui.versionLabel->setText(tr("Version: %1").arg(QLatin1String(versionText)));
    setupList();

    m_ui.settingsButton->setCheckable(true);
    m_ui.settingsButton->setToolTip(tr("Settings"));
    m_ui.settingsButton->setStatusTip(tr("Settings"));
    connect(m_ui.settingsButton, &QPushButton::clicked, this, &DesktopBackend::settingsClicked);
    connect(m_ui.filesView, &QAbstractItemView::doubleClicked, this, &DesktopBackend::itemClicked);
    // This must follow setupList: the view has a selection model only once setModel has run.
    connect(m_ui.filesView->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &DesktopBackend::currentRowChanged);

    setupAnimations();
    placeWindow();
}

DesktopBackend::~DesktopBackend()
{
    qApp->removeEventFilter(this);
}

void DesktopBackend::setFolderChooser(FolderChooser chooser)
{
    // An empty chooser brings back the file dialog, so addShareAction always has something to
    // call.
    m_folderChooser = chooser ? std::move(chooser) : FolderChooser(defaultFolderChooser);
}

void DesktopBackend::applyStyleSheet()
{
    QFile file(QStringLiteral(":/resource/style.qss"));
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcDesktop) << "Cannot read the window style sheet";
        return;
    }
    QString sheet = QString::fromUtf8(file.readAll());
    const QPalette pal = palette();
    // The placeholders are replaced by palette colours written as #rrggbb names. If the file
    // cannot be read, the window keeps its default look.
    sheet.replace(QLatin1String("@highlight"), pal.color(QPalette::Highlight).name());
    sheet.replace(QLatin1String("@inactive"), pal.color(QPalette::Mid).name());
    sheet.replace(QLatin1String("@hover"), pal.color(QPalette::Midlight).name());
    setStyleSheet(sheet);
}

void DesktopBackend::setupList()
{
    QTreeView *view = m_ui.filesView;
    view->setModel(m_model);
    view->setAnimated(true);
    view->setIndentation(0);
    view->setRootIsDecorated(false);
    view->header()->setFixedHeight(32);
    view->setHeaderHidden(true);
    view->setIconSize(QSize(32, 32));
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setMouseTracking(true);
    // Row 0 is the add-folder item: itemClicked treats a click on row 0 as a request to add a
    // share, and shares are inserted after it.
    m_model->appendRow(FilSystemLinksModel::createAddFolderItem(m_iconProvider));
    // Selecting it at start lets Return add a folder before any share exists.
    m_currentIndex = m_model->index(0, 0);
    view->setCurrentIndex(m_currentIndex);
}

void DesktopBackend::placeWindow()
{
    const QRect frame = geometry();
    // A window still at an edge of the screen is taken as never placed and is centred at half the
    // available size. With an available area of 1920x1080 at (0,0), it moves to (480, 270) and is
    // resized to 960x540.
    if (frame.top() == 0 || frame.left() == 0) {
        if (QScreen *screen = QGuiApplication::primaryScreen()) {
            const QRect available = screen->availableGeometry();
            move(available.x() + qRound(available.width() / 4.0), available.y() + qRound(available.height() / 4.0));
            resize(qRound(available.width() / 2.0), qRound(available.height() / 2.0));
        }
    }
    // A geometry saved by writeSettings then overrides that default.
    const QByteArray stored = m_store.value(QStringLiteral("geometry")).toByteArray();
    if (!stored.isEmpty())
        restoreGeometry(stored);
}

void DesktopBackend::writeSettings(const KestromSettings &)
{
    // Saved under the key that placeWindow reads; sync writes it out at once rather than later.
    m_store.setValue(QStringLiteral("geometry"), saveGeometry());
    m_store.sync();
}

void DesktopBackend::addBrowseRow()
{
    // The browse row is added at most once and stays last, because shareAdded inserts shares
    // before it.
    if (m_browseRowPresent)
        return;
    m_browseRowPresent = true;
    m_model->appendRow(FilSystemLinksModel::createBrowseItem(m_iconProvider));
}

void DesktopBackend::shareAdded(const QString &share, const QString &path)
{
    // A share name already known is ignored, so a repeated report does not add a second row.
    if (m_shares.contains(share))
        return;
    // Example: rows [add, A, browse] give rowCount 3 and insertion at 2, giving [add, A, B,
    // browse]. Without the browse row, the share is appended.
    const int row = m_browseRowPresent ? m_model->rowCount() - 1 : m_model->rowCount();
    m_model->insertRow(row, FilSystemLinksModel::createShareItem(m_iconProvider, path, share));
    m_shares.insert(share, path);
    // The new row is found again by its local path (first hit only, searched from row 0) and made
    // current so it shows selected.
    const QModelIndexList hits = m_model->match(m_model->index(0, 0), FilSystemLinksModel::LocalPathRole, path, 1,
                                                Qt::MatchExactly | Qt::MatchRecursive);
    if (!hits.isEmpty()) {
        m_ui.filesView->setCurrentIndex(hits.first());
        m_currentIndex = hits.first();
    }
    emit m_model->layoutChanged();
}

void DesktopBackend::shareRemoved(const QString &share)
{
    // Unknown names are ignored; the row is then found through the path recorded for the share in
    // m_shares.
    const auto found = m_shares.constFind(share);
    if (found == m_shares.constEnd())
        return;
    const QString path = found.value();
    const QModelIndexList hits = m_model->match(m_model->index(0, 0), FilSystemLinksModel::LocalPathRole, path, 1,
                                                Qt::MatchExactly | Qt::MatchRecursive);
    if (!hits.isEmpty())
        m_model->removeRow(hits.first().row());
    m_shares.remove(share);
    // Re-read from the view because the removed row may have been the current one.
    m_currentIndex = m_ui.filesView->currentIndex();
    emit m_model->layoutChanged();
}

void DesktopBackend::currentRowChanged(const QModelIndex &current, const QModelIndex &)
{
    m_currentIndex = current;
}

void DesktopBackend::itemClicked(const QModelIndex &index)
{
    // An invalid index, such as Return with no current row, does nothing.
    if (!index.isValid())
        return;
    // Row 0 adds a share, and the last row opens the cloud root only when it is the browse row.
    // Any other row opens that share's web page.
    if (index.row() == 0)
        addShareAction();
    else if (index.row() == m_model->rowCount() - 1 && m_browseRowPresent)
        openCloudRoot();
    else
        showShare(index.data(FilSystemLinksModel::ShareNameRole).toString());
}

void DesktopBackend::addShareAction()
{
    // The chooser starts in the home folder; an empty result, as from a cancelled dialog, emits
    // nothing.
    const QString path = m_folderChooser(this, tr("Select folder"), QDir::homePath());
    if (!path.isEmpty())
        emit addShare(path);
}

void DesktopBackend::removeShareAction()
{
    if (!m_currentIndex.isValid())
        return;
    // The node knows the share by its name, which the row's text need not be.
    const QString share = m_currentIndex.data(FilSystemLinksModel::ShareNameRole).toString();
    // Only rows carrying both a local path and a share name emit removeShare.
    if (!m_currentIndex.data(FilSystemLinksModel::LocalPathRole).toString().isEmpty() && !share.isEmpty())
        emit removeShare(share);
}

void DesktopBackend::openFileManagerAction()
{
    const QString path = m_currentIndex.data(FilSystemLinksModel::LocalPathRole).toString();
    if (path.isEmpty())
        return;
    // "file:///" glued to an absolute Unix path would make four slashes.
    openUrl(QUrl::fromLocalFile(path));
}

void DesktopBackend::beforePopup(const QPoint &pos)
{
    // The menu is built for the current row, not the row under the cursor; pos only places it.
    const int row = m_currentIndex.isValid() ? m_currentIndex.row() : -1;
    // A share row lies strictly between row 0 and the last row.
    const bool shareRow = m_currentIndex.isValid() && row > 0 && row < m_model->rowCount() - 1;
    const QString text = m_currentIndex.data().toString();

    m_ui.actionAddShare->setVisible(row > 0);
    m_ui.actionRemoveShare->setVisible(shareRow);
    m_ui.actionRemoveShare->setToolTip(tr("Remove %1").arg(text));
    m_ui.actionRemoveShare->setStatusTip(tr("Remove %1").arg(text));
    m_ui.actionOpenCloud->setVisible(true);
    m_ui.actionOpenCloud->setToolTip(tr("Browse files online"));
    m_ui.actionOpenCloud->setStatusTip(tr("Browse files online"));
    m_ui.actionOpenFileManager->setVisible(shareRow);
    m_ui.actionOpenFileManager->setToolTip(tr("Open %1 in file manager").arg(text));
    m_ui.actionOpenFileManager->setStatusTip(tr("Open %1 in file manager").arg(text));

    // A scroll area reports the context-menu position in viewport coordinates, so it is mapped
    // from the viewport.
    m_contextMenu->popup(m_ui.filesView->viewport()->mapToGlobal(pos));
}

void DesktopBackend::openUrl(const QUrl &url)
{
    // A failure to hand the URL to the desktop is only logged; callers get no result.
    if (!QDesktopServices::openUrl(url))
        qCWarning(lcDesktop) << "Cannot open" << url.toString();
}

void DesktopBackend::openCloudRoot(const QString &url)
{
    // An explicit URL wins. Otherwise the root needs a configured server, and without one nothing
    // opens.
    if (!url.isEmpty()) {
        openUrl(QUrl(url));
        return;
    }
    if (m_settings.server().isEmpty())
        return;
    openUrl(QUrl(QStringLiteral("https://") + webServer()));
}

void DesktopBackend::showCloud()
{
    const int row = m_currentIndex.isValid() ? m_currentIndex.row() : -1;
    // Example: rows [add, A, browse] give last = 2, so row 1 opens share A while rows 0 and 2 open
    // the root.
    const int last = m_browseRowPresent ? m_model->rowCount() - 1 : m_model->rowCount();
    if (row > 0 && row < last)
        showShare(m_currentIndex.data(FilSystemLinksModel::ShareNameRole).toString());
    else
        openCloudRoot();
}

void DesktopBackend::showShare(const QString &share)
{
    // Names may hold "&", "#" or spaces: they must not end the item parameter.
    const QByteArray item = QUrl::toPercentEncoding(QSysInfo::machineHostName() + QLatin1Char('/') + share, "/");
    QUrl url(QStringLiteral("https://%1/").arg(webServer()));
    // The encoded bytes are all ASCII, so reading them as Latin-1 keeps them unchanged.
    url.setQuery(QStringLiteral("item=") + QString::fromLatin1(item));
    qCDebug(lcDesktop).noquote() << "Open URL" << url.toString();
    openUrl(url);
}

void DesktopBackend::linkStorage()
{
    // The link page takes the storage identifier as the last path segment.
    openUrl(QUrl(QStringLiteral("https://%1/link/%2").arg(webServer(), m_settings.storageId())));
}

void DesktopBackend::setRestPort(int port)
{
    m_restPort = port;
    // The sign-in panel's web links embed webServer(), so they are rebuilt; true keeps a password
    // that is being typed.
    refreshSignInPanel(true);
}

QString DesktopBackend::webServer() const
{
    // Example: server "srv" with port 8443 gives "srv:8443"; with 443 it gives just "srv".
    if (m_restPort == 443)
        return m_settings.server();
    return QStringLiteral("%1:%2").arg(m_settings.server()).arg(m_restPort);
}

void DesktopBackend::bringToFront()
{
    // The window is shown, given focus and then raised above other windows.
    show();
    activateWindow();
    raise();
}

void DesktopBackend::showStorage()
{
    bringToFront();
}

void DesktopBackend::parseUrl(const QString &url)
{
    qCDebug(lcDesktop).noquote() << "Parsing command from URL" << url;
    if (!url.startsWith(QLatin1String("kst://"))) {
        qCCritical(lcDesktop).noquote() << "Invalid url scheme:" << url;
        return;
    }
    const QString command = url.mid(6);
    qCDebug(lcDesktop).noquote() << "Command:" << command;
    if (command.startsWith(QLatin1String("add"))) {
        bringToFront();
        // Any open panel is folded so the list shows.
        hideSettings();
        addShareAction();
    } else if (command.startsWith(QLatin1String("show"))) {
        bringToFront();
        hideSettings();
    } else if (command.startsWith(QLatin1String("settings"))) {
        bringToFront();
        showSettings();
    }
}

bool DesktopBackend::eventFilter(QObject *watched, QEvent *event)
{
    // Installed on qApp, so watched can be any object of the application.
    switch (event->type()) {
    case QEvent::MouseButtonDblClick:
        if (watched == m_ui.toolbar) {
            showCloud();
            return true;
        }
        break;
    case QEvent::ToolTip:
        // Tooltips are dropped everywhere; the status tips carry the same texts instead.
        return true;
    case QEvent::StatusTip: {
        const QString tip = static_cast<QStatusTipEvent *>(event)->tip();
        // An empty tip, sent when the pointer leaves an item, restores the last status message.
        showStatusText(tip.isEmpty() ? m_statusMessage : tip);
        return true;
    }
    case QEvent::Resize:
        // A resized status bar changes the room left for the text and the version.
        if (watched == m_ui.statusbar)
            fitStatusBar();
        break;
    default:
        break;
    }
    return QFrame::eventFilter(watched, event);
}

void DesktopBackend::showStatusText(const QString &text)
{
    m_statusText = text;
    fitStatusBar();
}

// The status text matters more than the version: the version gives way when
// both do not fit.
void DesktopBackend::fitStatusBar()
{
    QHBoxLayout *layout = m_ui.statusLayout;
    // Polishing first makes the fonts and size hints reflect the style sheet.
    m_ui.statusLabel->ensurePolished();
    m_ui.versionLabel->ensurePolished();
    const QMargins margins = layout->contentsMargins();
    const QFontMetrics metrics(m_ui.statusLabel->font());
    // Example: margins 4+4, spacing 6 between 3 items and a 16-pixel icon give fixed = 36. In a
    // 300-pixel bar, a 200-pixel text and an 80-pixel version need 316, so the version hides and
    // room = 264 holds the full text.
    const int fixed = margins.left() + margins.right() + layout->spacing() * (layout->count() - 1) +
                      m_ui.imgLabel->maximumWidth();
    // The label takes rich text; what takes room is its plain form.
    const QString plain = QTextDocumentFragment::fromHtml(m_statusText).toPlainText();
    const int textWidth = metrics.horizontalAdvance(plain);
    const bool versionFits = fixed + textWidth + m_ui.versionLabel->sizeHint().width() <= m_ui.statusbar->width();
    m_ui.versionLabel->setVisible(versionFits);
    // Cut where it must be, visibly: a word cut off without a mark reads as another word.
    const int room = m_ui.statusbar->width() - fixed - (versionFits ? m_ui.versionLabel->sizeHint().width() : 0);
    // While the bar is hidden its width means nothing, so the full text is kept and cut on the
    // next resize.
    if (!m_ui.statusbar->isVisible() || metrics.horizontalAdvance(plain) <= room) {
        m_ui.statusLabel->setText(m_statusText);
        return;
    }
    // The cut text is plain, so it is escaped before going back into the rich-text label; qMax
    // keeps a negative room from reaching elidedText.
    m_ui.statusLabel->setText(metrics.elidedText(plain, Qt::ElideRight, qMax(0, room)).toHtmlEscaped());
}

void DesktopBackend::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        // Escape only folds an open panel; it never closes the window here.
        if (m_settingsShown)
            hideSettings();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (m_ui.settingsButton->isChecked()) {
            // Return in the advanced panel confirms that panel; signing out
            // from there would surprise.
            if (m_advancedShown)
                okAdvanced();
            else
                applySettings();
        } else {
            // With no panel open, Return acts like a double-click on the current row.
            itemClicked(m_currentIndex);
        }
        break;
    default:
        break;
    }
    // The event is passed on whether or not it was handled.
    QFrame::keyPressEvent(event);
}
