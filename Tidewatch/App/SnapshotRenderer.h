#pragma once

// The seven pictures of `tidewatch --render-snapshots DIR`: the main window
// from a live store after one forced probe cycle, the main window on each
// workspace tab from demo stores, and the HUD with the menu-bar popover on a
// coloured backdrop. Everything runs on the main thread's event loop; each
// picture settles for 0.25 s on a timer before it is drawn.

#include "TidewatchCore/Model/Models.h"

#include <QImage>
#include <QSize>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace tw {

class AppStore;

struct SnapshotOutcome {
    // Set when the folder could not be made; then nothing was drawn.
    std::string folderError;
    std::string folderPath; // absolute, without a trailing slash
    int written = 0;
    // One line per picture that could not be made or written.
    std::vector<std::string> failures;
};

namespace SnapshotRenderer {

inline constexpr int pictureCount = 7;
inline constexpr QSize windowSize{1140, 760};
inline constexpr QSize compositeSize{820, 500};

// Makes the folder (with its parents); an empty text on success, else why
// not. A folder of another user, or one every user may write in without the
// sticky bit, is refused.
std::string createFolder(const std::string& folder, std::string& absolutePath);

// Starts the run; done gets the outcome once the last picture is written.
// Needs a QApplication; returns at once.
void renderAll(const std::string& folder, std::function<void(const SnapshotOutcome&)> done);

// The window scene around a content image of (W - 56) × (H - 56).
QImage composeWindowScene(const QImage& content, QSize size);
// The composite picture's content: captions, the HUD and the popover over the backdrop.
std::unique_ptr<QWidget> makeCompositeScene(AppStore& store);

} // namespace SnapshotRenderer

// The whole snapshot mode: the offscreen platform, the application object, the
// run and its report. Returns the process's exit status.
int runSnapshotMode(int argc, char** argv, const std::string& folder, std::FILE* out, std::FILE* err);

} // namespace tw
