/*
 * Renders a fixed list of interface pictures to PNG files off-screen. runSnapshotMode checks the
 * output folder, forces the offscreen platform and calls renderAll, which starts a self-deleting
 * SnapshotRun. The run first refreshes a live store, then for each picture builds a view on either
 * the live store or a new demo store, shows it off-screen, waits settleMs, renders it, frames
 * window pictures in a glass scene and writes the file atomically. Every step is queued on the
 * event loop, and the collected outcome goes to the done callback, which sets the exit status and
 * quits the loop.
 */
#include "App/SnapshotRenderer.h"

#include "App/DemoStore.h"
#include "Platform/LinuxPlatformActions.h"
#include "Store/AppStore.h"
#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Views/FloatingPillHUDView.h"
#include "Ui/Views/MenuBarPopoverView.h"
#include "Ui/Windows/MainControlCenterView.h"

#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Model/DesktopTexts.h"

#include <QApplication>
#include <QBuffer>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace tw {

namespace {

// Milliseconds between showing a view and drawing it, so work the view queues after show has run
// before the picture is taken.
constexpr int settleMs = 250;

// The platform's dark-appearance cyan, mint and indigo.
const QColor systemCyan(100, 210, 255);
const QColor systemMint(102, 212, 207);
const QColor systemIndigo(94, 92, 230);

// In ObjectMode, the 0,0 to 1,1 line spans the filled rectangle's diagonal, so one gradient fits
// any rectangle it paints.
QLinearGradient threeStops(QColor a, QColor b, QColor c)
{
    QLinearGradient g(0, 0, 1, 1);
    g.setCoordinateMode(QGradient::ObjectMode);
    g.setColorAt(0, a);
    g.setColorAt(0.5, b);
    g.setColorAt(1, c);
    return g;
}

QColor rgbF(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b)); }

// A soft coloured disc: the circle's blurred shadow without the circle.
void drawGlow(QPainter& painter, QSize size, double diameter, QPointF offset, const QColor& colour, double blur)
{
    // The offset is measured from the middle of the given size, so (−180, −120) puts the glow up
    // and to the left of centre.
    const QPointF centre(size.width() / 2.0 + offset.x(), size.height() / 2.0 + offset.y());
    const QRectF disc(centre.x() - diameter / 2, centre.y() - diameter / 2, diameter, diameter);
    Glass::drawShadow(painter, disc, -1, colour, blur, QPointF(0, 0));
}

// Starts fully transparent and passes DrawChildren without DrawWindowBackground, so only what the
// widgets paint ends up in the image.
QImage renderWidget(QWidget& widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The composite's backdrop; the columns are its children.
class CompositeBackdrop final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(rect(), threeStops(rgbF(0.08, 0.16, 0.30), rgbF(0.07, 0.24, 0.36), rgbF(0.12, 0.14, 0.28)));
        drawGlow(painter, size(), 340, QPointF(-180, -120), TWPalette::withOpacity(systemCyan, 0.26), 70);
        drawGlow(painter, size(), 320, QPointF(180, 120), TWPalette::withOpacity(systemIndigo, 0.28), 70);
    }
};

// The popover's glass card in the composite: material, border and shadow.
class PopoverFrame final : public QWidget {
public:
    explicit PopoverFrame(QWidget* parent) : QWidget(parent)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(margins());
    }
    // The layout margins equal the shadow's room for blur 22 and a 10-pixel drop, so the content
    // lands exactly on the glass rectangle that paintEvent draws.
    static QMargins margins() { return Glass::shadowMargins(22, QPointF(0, 10)); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The same margins taken back off the widget's rectangle, so glass and content line up.
        const QRectF glass(rect().marginsRemoved(margins()));
        Glass::drawShadow(painter, glass, 20, QColor(0, 0, 0, 71), 22, QPointF(0, 10));
        Glass::fillMaterial(painter, glass, 20, Glass::Material::ultraThin);
        Glass::strokeInner(painter, glass, 20, 0.75, QColor(255, 255, 255, 71));
    }
};

QLabel* caption(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(DarkLook::designFont(12, QFont::DemiBold));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(255, 255, 255, 191));
    label->setPalette(palette);
    return label;
}

// One run of the renderer; deletes itself when done.
class SnapshotRun final : public QObject {
public:
    SnapshotRun(std::string folder, std::function<void(const SnapshotOutcome&)> done)
        : m_done(std::move(done))
    {
        m_outcome.folderPath = std::move(folder);
    }

    void start()
    {
        // Uses the standard environment with the real platform actions, so the first picture shows
        // the machine's actual state.
        m_liveStore = std::make_unique<AppStore>(
            false, AppStoreEnvironment::standard(std::make_shared<LinuxPlatformActions>()));
        const QPointer<SnapshotRun> self(this);
        // The QPointer covers the run being deleted before the refresh answers. The zero-delay
        // timer moves the first picture out of the refresh callback and onto the event loop.
        m_liveStore->refreshAll(true, [self] {
            if (self)
                QTimer::singleShot(0, self, [self] { self->nextPicture(); });
        });
    }

private:
    struct Picture {
        const char* name;
        std::optional<WorkspaceTab> demoTab; // none: the live store
        bool composite;
    };

    // Pictures are drawn in this order and written under these names. A demo tab of none uses the
    // live store, and composite pictures are drawn as the whole scene without a window frame.
    static constexpr Picture pictures[SnapshotRenderer::pictureCount] = {
        {"01_live_diagnostic_win.png", std::nullopt, false},
        {"02_live_connected_telemetry.png", WorkspaceTab::telemetry, false},
        {"03_ssh_config_studio.png", WorkspaceTab::config, false},
        {"04_port_forward_tunnels.png", WorkspaceTab::tunnels, false},
        {"04b_remote_control_cockpit.png", WorkspaceTab::control, false},
        {"04c_pairing_and_wol.png", WorkspaceTab::pairing, false},
        {"05_menubar_and_hud.png", WorkspaceTab::telemetry, true},
    };

    void nextPicture()
    {
        // finish runs once the index passes the last picture. Failures that skip a picture still
        // advance the index, so the end is always reached.
        if (m_index == SnapshotRenderer::pictureCount) {
            finish();
            return;
        }
        const Picture& picture = pictures[m_index];
        AppStore* store = m_liveStore.get();
        if (picture.demoTab) {
            try {
                m_demoStore = makeDemoConnectedStore(*picture.demoTab);
                store = m_demoStore.get();
            } catch (const std::exception& error) {
                // A demo store that cannot be made costs only this picture; the run goes on with
                // the next one.
                m_outcome.failures.push_back(std::string(picture.name) + ": " + error.what());
                ++m_index;
                QTimer::singleShot(0, this, [this] { nextPicture(); });
                return;
            }
        }
        if (picture.composite) {
            m_view = SnapshotRenderer::makeCompositeScene(*store);
            m_view->resize(SnapshotRenderer::compositeSize);
        } else {
            m_view = std::make_unique<MainControlCenterView>(*store);
            // The window size less 56 in each direction equals the frame composeWindowScene cuts
            // out (28 on every side), so the content fills it exactly.
            m_view->resize(SnapshotRenderer::windowSize - QSize(56, 56));
        }
        // Never mapped on a screen, and placed far off any desktop just in case.
        m_view->setAttribute(Qt::WA_DontShowOnScreen);
        m_view->move(-6000, -6000);
        m_view->show();
        QTimer::singleShot(settleMs, this, [this] { drawPicture(); });
    }

    void drawPicture()
    {
        const Picture& picture = pictures[m_index];
        // Rendered after the settle delay; for a composite it is already the finished picture,
        // while a window is framed first.
        const QImage content = renderWidget(*m_view);
        const QImage image = picture.composite
                                 ? content
                                 : SnapshotRenderer::composeWindowScene(content, SnapshotRenderer::windowSize);
        const std::string path = m_outcome.folderPath + "/" + picture.name;
        if (image.isNull())
            m_outcome.failures.push_back(std::string(picture.name) + ": no picture");
        else if (const std::string problem = writePicture(image, path); !problem.empty())
            m_outcome.failures.push_back("cannot write " + path + ": " + problem);
        else
            ++m_outcome.written;
        // The view was built on the store's reference, so the view goes before the demo store that
        // backs it.
        m_view.reset();
        m_demoStore.reset();
        ++m_index;
        QTimer::singleShot(0, this, [this] { nextPicture(); });
    }

    // Written beside its name and renamed over it: whatever stood there (a
    // link someone planted, an older picture) is replaced, never written through.
    static std::string writePicture(const QImage& image, const std::string& path)
    {
        // Encoded in memory first, so a picture that fails to encode leaves no file behind.
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG"))
            return "cannot encode the picture";
        try {
            // The file is written with mode 0644.
            writeFileAtomically(path, std::string_view(png.constData(), static_cast<std::size_t>(png.size())), 0644);
        } catch (const std::exception& error) {
            return error.what();
        }
        return {};
    }

    // The callback and the outcome are copied out before deleteLater; the object itself is freed
    // only on a later turn of the loop.
    void finish()
    {
        m_liveStore.reset();
        const auto done = std::move(m_done);
        const SnapshotOutcome outcome = m_outcome;
        deleteLater();
        if (done)
            done(outcome);
    }

    std::function<void(const SnapshotOutcome&)> m_done;
    SnapshotOutcome m_outcome;
    std::unique_ptr<AppStore> m_liveStore;
    std::unique_ptr<AppStore> m_demoStore;
    std::unique_ptr<QWidget> m_view;
    int m_index = 0;
};

} // namespace

namespace SnapshotRenderer {

// Returns an empty string on success, or else the reason, and sets absolutePath for the caller.
// For example, a relative "shots/" becomes the current folder plus "/shots". The normalised form
// may keep the trailing slash, so the loop strips it but leaves "/" alone.
std::string createFolder(const std::string& folder, std::string& absolutePath)
{
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(folder, error);
    if (error)
        return error.message();
    path = path.lexically_normal();
    absolutePath = path.string();
    while (absolutePath.size() > 1 && absolutePath.back() == '/')
        absolutePath.pop_back();
    std::filesystem::create_directories(path, error);
    if (error)
        return "cannot create folder " + absolutePath + ": " + error.message();
    // Catches a path that exists but is not a folder.
    if (!std::filesystem::is_directory(path, error))
        return "cannot create folder " + absolutePath + ": " + std::make_error_code(std::errc::not_a_directory).message();
    // Someone who may write in the folder could swap a picture's name for a
    // link at any time; only the user's own folder, and only when it is not
    // open to every user or the sticky bit keeps others' names apart.
    struct stat info {};
    if (::stat(absolutePath.c_str(), &info) != 0)
        return "cannot use folder " + absolutePath + ": " + std::error_code(errno, std::generic_category()).message();
    if (info.st_uid != ::geteuid())
        return "refusing folder " + absolutePath + ": it belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    // Mode 0777 is refused, while 1777 passes this check; a folder owned by another user has
    // already been refused by the check above.
    if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0)
        return "refusing folder " + absolutePath + ": every user may write in it and it has no sticky bit";
    return {};
}

// A folder error still reaches done from the event loop rather than from inside this call, the
// same way a finished run reports.
void renderAll(const std::string& folder, std::function<void(const SnapshotOutcome&)> done)
{
    SnapshotOutcome failed;
    failed.folderError = createFolder(folder, failed.folderPath);
    if (!failed.folderError.empty()) {
        QTimer::singleShot(0, qApp, [done, failed] { done(failed); });
        return;
    }
    // The run deletes itself in finish; nothing here keeps it.
    auto* run = new SnapshotRun(failed.folderPath, std::move(done));
    run->start();
}

// The backdrop fills the whole size, and the content is drawn at the frame's top-left corner,
// clipped to its 24-pixel rounded corners, with the stroke drawn over it.
QImage composeWindowScene(const QImage& content, QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.fillRect(image.rect(), threeStops(rgbF(0.08, 0.14, 0.26), rgbF(0.09, 0.22, 0.34), rgbF(0.14, 0.15, 0.27)));
    drawGlow(painter, size, 480, QPointF(-300, -180), TWPalette::withOpacity(systemCyan, 0.25), 90);
    drawGlow(painter, size, 420, QPointF(320, 180), TWPalette::withOpacity(systemMint, 0.18), 90);

    const QRectF frame(28, 28, size.width() - 56, size.height() - 56);
    Glass::drawShadow(painter, frame, 24, QColor(0, 0, 0, 82), 28, QPointF(0, 12));
    painter.save();
    painter.setClipPath(Glass::roundedShape(frame, 24));
    Glass::fillMaterial(painter, frame, 24, Glass::Material::ultraThin);
    painter.drawImage(frame.topLeft(), content);
    painter.restore();
    Glass::strokeInner(painter, frame, 24, 0.9, QColor(255, 255, 255, 71));
    return image;
}

// Two top-aligned columns, a captioned HUD and a captioned popover inside its glass frame. The
// trailing stretch keeps them packed on the left.
std::unique_ptr<QWidget> makeCompositeScene(AppStore& store)
{
    auto scene = std::make_unique<CompositeBackdrop>();
    scene->setObjectName(QStringLiteral("compositeScene"));
    auto* row = new QHBoxLayout(scene.get());
    row->setContentsMargins(32, 32, 32, 32);
    row->setSpacing(36);
    row->setAlignment(Qt::AlignTop);

    auto* left = new QVBoxLayout();
    left->setSpacing(14);
    left->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    left->addWidget(caption(QStringLiteral("桌面灵动悬浮胶囊 (HUD)"), scene.get()));
    left->addWidget(new FloatingPillHUDView(store, scene.get()));
    row->addLayout(left);

    auto* right = new QVBoxLayout();
    right->setSpacing(14);
    right->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    right->addWidget(caption(QString::fromUtf8(DesktopTexts::popoverPictureCaption.shown.data(),
                                              qsizetype(DesktopTexts::popoverPictureCaption.shown.size())),
                             scene.get()));
    auto* frame = new PopoverFrame(scene.get());
    frame->layout()->addWidget(new MenuBarPopoverView(store, frame));
    right->addWidget(frame);
    row->addLayout(right);
    row->addStretch(1);
    return scene;
}

} // namespace SnapshotRenderer

namespace {

// The handler that was installed before; messages not dropped pass on to it, and it is put back
// after the run.
QtMessageHandler forwardedMessages = nullptr;

// The offscreen platform notes every top-level window it cannot size from its
// hints; for pictures that is expected, and the run's report stays clean.
void dropWindowHintNotes(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Drops only the offscreen platform's size-hint note; every other message is passed on.
    if (message.contains(QLatin1String("does not support propagateSizeHints()")))
        return;
    if (forwardedMessages)
        forwardedMessages(type, context, message);
}

} // namespace

int runSnapshotMode(int argc, char** argv, const std::string& folder, std::FILE* out, std::FILE* err)
{
    // The folder comes first: a run that cannot write fails before anything is drawn.
    std::string absolute;
    if (const std::string error = SnapshotRenderer::createFolder(folder, absolute); !error.empty()) {
        std::fprintf(err, "Snapshot rendering failed: %s\n", error.c_str());
        return 1;
    }
    // Off-screen whatever the desktop: chosen before the application object exists.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Installed before the application object exists, so notes raised while it starts are filtered
    // too.
    forwardedMessages = qInstallMessageHandler(dropWindowHintNotes);
    QApplication application(argc, argv);
    // Each picture's window closes after it is drawn; that is not the end of the run.
    application.setQuitOnLastWindowClosed(false);
    DarkLook::apply(application);

    // Stays 1 unless the callback runs, so a loop that ends any other way reports failure.
    int status = 1;
    // The callback captures status by reference and ends exec with it. It is the only place the
    // run reports its result.
    SnapshotRenderer::renderAll(absolute, [&](const SnapshotOutcome& outcome) {
        if (!outcome.folderError.empty()) {
            std::fprintf(err, "Snapshot rendering failed: %s\n", outcome.folderError.c_str());
            status = 1;
        } else {
            std::fprintf(out, "Rendered %d snapshots into %s\n", outcome.written, outcome.folderPath.c_str());
            std::fflush(out);
            if (outcome.failures.empty()) {
                status = 0;
            } else {
                std::string joined;
                for (const auto& failure : outcome.failures)
                    joined += (joined.empty() ? "" : "; ") + failure;
                std::fprintf(err, "Snapshot rendering failed: %s\n", joined.c_str());
                status = 1;
            }
        }
        QCoreApplication::exit(status);
    });
    application.exec();
    // Puts back the previous handler once the loop has ended.
    qInstallMessageHandler(forwardedMessages);
    return status;
}

} // namespace tw
