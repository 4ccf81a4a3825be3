#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "base/liveness.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "shell/desktop.h"
#include "speech/models/model_downloader.h"
#include "speech/models/model_installer.h"
#include "speech/models/speech_model_setup.h"

namespace qirelo {

// Installs a speech model with GTK: a window that lists the published
// models (kind, streaming, languages, memory, and the download size the
// server announces; one marked 推荐 by recommendedModel) and downloads and
// installs the chosen one, or opens the download page in the default
// browser, or offers a file chooser for an archive the user already has (or
// a file in the model's folder); a progress window while the archive is
// downloaded (MB of total, speed, time left) and while the model is
// unpacked and loaded on a thread of its own; and a dialog with the
// outcome. The main thread only shows; it never waits for the download or
// the install. Every call runs on the main thread.
class GtkSpeechModelSetup : public SpeechModelSetup {
public:
    // The guide's answers besides the chooser (accept) and cancel.
    static constexpr int kOpenDownloadPage = 1;
    static constexpr int kDownloadAndInstall = 2;

    // `modelFolder` is the user's model folder for the locale.
    // `check` tells whether an unpacked model loads (on the installing
    // thread); `downloader` fetches the published archives; `workspace`
    // opens the download page; an exception from a GTK callback goes to
    // `log`.
    GtkSpeechModelSetup(std::filesystem::path modelFolder, ModelInstaller::LoadCheck check,
                        ModelDownloader& downloader, Workspace& workspace, MainQueue& mainQueue, Log& log);
    ~GtkSpeechModelSetup() override;
    GtkSpeechModelSetup(const GtkSpeechModelSetup&) = delete;
    GtkSpeechModelSetup& operator=(const GtkSpeechModelSetup&) = delete;

    void chooseAndInstall() override;

    // What the chooser's answer starts: installs `picked` (an archive, a
    // folder, or a file in a model folder). While one install or download
    // runs, another only brings its progress window to the front.
    void install(const std::filesystem::path& picked);
    // What 下载并安装 starts for the model at `index` of kPublishedModels:
    // the download, then the install of its archive, which then goes.
    void downloadAndInstall(std::size_t index);

    // The page found no model: a bar above the page in the active window,
    // "没有安装语音模型" with 下载语音模型…, which opens the list. Not modal;
    // once the user has closed it, it does not come back in this run.
    void offerDownload();
    GtkWidget* offerBar() const { return offer_; }

    // The guide, the outcome dialog, the progress window's cancel button,
    // while they are shown (for tests).
    GtkWidget* guideDialog() const { return guide_; }
    GtkWidget* outcomeDialog() const { return outcome_; }
    GtkWidget* cancelButton() const { return cancel_; }
    bool installing() const { return progress_ != nullptr; }
    bool downloading() const { return downloading_; }
    // A row of the guide's list as the user reads it, while the guide shows.
    std::string rowText(std::size_t index) const;
    // The progress window's line of figures ("… MB / … MB，…"), while shown.
    std::string progressText() const;

private:
    void showGuide();
    void showChooser();
    void showSize(std::size_t index);
    static gboolean onListInput(GtkWidget* list, GdkEvent* event, gpointer self);
    static void onOfferResponse(GtkInfoBar* bar, gint response, gpointer self);
    void downloaded(const ModelDownloader::Outcome& outcome);
    void startInstall(const std::filesystem::path& picked, bool removeAfter);
    static void onGuideResponse(GtkDialog* guide, gint response, gpointer self);
    void showProgress(const std::string& what);
    void progressed(bool loading, double fraction);
    void finished(const ModelInstaller::Outcome& outcome, const char* failedTitle);
    static void onCancel(GtkButton* button, gpointer self);
    static void onChooserResponse(GtkNativeDialog* chooser, gint response, gpointer self);
    static gboolean pulse(gpointer self);

    const std::filesystem::path modelFolder_;
    const ModelInstaller::LoadCheck check_;
    ModelDownloader& downloader_;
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
    GtkWidget* figures_ = nullptr;  // the download's MB, speed and time left
    GtkWidget* cancel_ = nullptr;
    bool downloading_ = false;
    bool closing_ = false;  // the destructor runs: a cancel's report changes nothing
    // The archives' sizes as the server announced them, asked until known.
    std::vector<std::optional<std::uint64_t>> sizes_;
    std::vector<bool> sizeAsked_;
    std::vector<GtkWidget*> sizeLabels_;  // the list's detail lines, while the guide shows
    GtkWidget* list_ = nullptr;
    GtkWidget* offer_ = nullptr;  // the bar, while shown; owned by its window
    bool offerClosed_ = false;
    bool userSelected_ = false;  // else the recommended row is selected when known
    bool fractionKnown_ = false;  // else the bar pulses
    guint pulseTimer_ = 0;
    GtkWidget* guide_ = nullptr;  // the guide, while shown; owned by GTK
    GtkWidget* outcome_ = nullptr;
};

}  // namespace qirelo
