#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "speech/sherpa/neural_engine.h"
#include "base/main_queue.h"
#include "speech/speech_model_setup.h"

namespace qirelo {

// Installs a speech model with GTK: a file chooser for the archive (or a
// file in the model's folder), a progress window while the model is
// unpacked and loaded on a thread of its own, and a dialog with the outcome.
// The main thread only shows; it never waits for the install.
class GtkSpeechModelSetup : public SpeechModelSetup {
public:
    // `modelFolder` is the user's model folder for the locale.
    GtkSpeechModelSetup(std::filesystem::path modelFolder, sherpa::NeuralEngine& engine, MainQueue& mainQueue);
    ~GtkSpeechModelSetup() override;
    GtkSpeechModelSetup(const GtkSpeechModelSetup&) = delete;
    GtkSpeechModelSetup& operator=(const GtkSpeechModelSetup&) = delete;

    void chooseAndInstall() override;

    // What the chooser's answer starts: installs `picked` (an archive, a
    // folder, or a file in a model folder). While one install runs, another
    // only brings its progress window to the front.
    void install(const std::filesystem::path& picked);

    // The outcome dialog, while it is shown (for tests).
    GtkWidget* outcomeDialog() const { return outcome_; }
    bool installing() const { return progress_ != nullptr; }

private:
    struct Alive;

    void showProgress();
    void progressed(bool loading, double fraction);
    void finished(bool installed, const std::string& message);
    static void onChooserResponse(GtkNativeDialog* chooser, gint response, gpointer self);
    static gboolean pulse(gpointer self);

    const std::filesystem::path modelFolder_;
    sherpa::NeuralEngine& engine_;
    MainQueue& mainQueue_;
    std::shared_ptr<Alive> alive_;
    std::thread worker_;
    GtkWidget* progress_ = nullptr;  // the progress window, while installing
    GtkWidget* bar_ = nullptr;
    GtkWidget* label_ = nullptr;
    bool fractionKnown_ = false;  // else the bar pulses
    guint pulseTimer_ = 0;
    GtkWidget* outcome_ = nullptr;
};

}  // namespace qirelo
