#include "App/AppDelegate.h"

#include "App/AppModel.h"
#include "App/Entry.h"
#include "Media/MediaProbe.h"
#include "Media/VirtualDisplay.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Log.h"
#include "Support/Updater.h"

namespace mira::AppDelegate {

void launched() {
    Updater::shared();
    // Each may talk to a server that is slow or absent: never on the window's thread.
    Queue::global(Priority::utility)->async([] {
        Entry::giveSoundBack();  // speakers muted and streams parked by a run that died
        VirtualDisplay::removeStale();
        removeAbandonedToolFolders();  // conversion and subtitle folders of a run that died
    });
}

bool openFiles(AppModel& model, const std::vector<std::filesystem::path>& files) {
    if (files.empty() || model.phase() != AppModel::Phase::idle) return false;
    model.setMode(CastMode::media);
    model.setMediaFile(files.front());
    return true;
}

bool shouldTerminate(AppModel& model, std::function<void()> reply) {
    if (model.phase() == AppModel::Phase::idle) return true;
    auto session = model.session();
    auto media = model.mediaSession();
    model.attemptEnded(std::nullopt);
    model.reset();
    if (session) session->stop();
    if (media) media->stop();
    Log::info("Quitting after the cast's stop");
    Queue::main()->asyncAfter(quitDelay, std::move(reply));
    return false;
}

}  // namespace mira::AppDelegate
