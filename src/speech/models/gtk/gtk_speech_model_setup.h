#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "base/liveness.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "shell/desktop.h"
#include "speech/models/model_installer.h"
#include "speech/models/speech_model_setup.h"

namespace qirelo {

// Installs a speech model with GTK: a guide that says which published
// models work and opens their download page in the default browser, a file
// chooser for the archive (or a file in the model's folder), a progress
// window while the model is unpacked and loaded on a thread of its own, and
// a dialog with the outcome. The main thread only shows; it never waits for
// the install.
class GtkSpeechModelSetup : public SpeechModelSetup {
public:
    // The guide's answers besides the chooser (accept) and cancel.
    static constexpr int kOpenDownloadPage = 1;

    // `modelFolder` is the user's model folder for the locale.
    // `check` tells whether an unpacked model loads (on the installing
    // thread); `workspace` opens the download page; an exception from a GTK
    // callback goes to `log`.
    GtkSpeechModelSetup(std::filesystem::path modelFolder, ModelInstaller::LoadCheck check, Workspace& workspace,
                        MainQueue& mainQueue, Log& log);
    ~GtkSpeechModelSetup() override;
    GtkSpeechModelSetup(const GtkSpeechModelSetup&) = delete;
    GtkSpeechModelSetup& operator=(const GtkSpeechModelSetup&) = delete;

    void chooseAndInstall() override;

    // What the chooser's answer starts: installs `picked` (an archive, a
    // folder, or a file in a model folder). While one install runs, another
    // only brings its progress window to the front.
    void install(const std::filesystem::path& picked);

    // The guide, the outcome dialog, the progress window's cancel button,
    // while they are shown (for tests).
    GtkWidget* guideDialog() const { return guide_; }
    GtkWidget* outcomeDialog() const { return outcome_; }
    GtkWidget* cancelButton() const { return cancel_; }
    bool installing() const { return progress_ != nullptr; }

private:
    void showGuide();
    void showChooser();
    static void onGuideResponse(GtkDialog* guide, gint response, gpointer self);
    void showProgress();
    void progressed(bool loading, double fraction);
    void finished(const ModelInstaller::Outcome& outcome);
    static void onCancel(GtkButton* button, gpointer self);
    static void onChooserResponse(GtkNativeDialog* chooser, gint response, gpointer self);
    static gboolean pulse(gpointer self);

    const std::filesystem::path modelFolder_;
    const ModelInstaller::LoadCheck check_;
    Workspace& workspace_;
    MainQueue& mainQueue_;
    Log& log_;
    // Reports the worker posted are dropped once the setup has gone.
    Liveness liveness_;
    std::thread worker_;
    // Asks the running install to stop: the cancel button, and quitting,
    // which then waits for no more than a block of the archive.
    std::stop_source stop_;
    GtkWidget* progress_ = nullptr;  // the progress window, while installing
    GtkWidget* bar_ = nullptr;
    GtkWidget* label_ = nullptr;
    GtkWidget* cancel_ = nullptr;
    bool fractionKnown_ = false;  // else the bar pulses
    guint pulseTimer_ = 0;
    GtkWidget* guide_ = nullptr;  // the guide, while shown; owned by GTK
    GtkWidget* outcome_ = nullptr;
};

}  // namespace qirelo
