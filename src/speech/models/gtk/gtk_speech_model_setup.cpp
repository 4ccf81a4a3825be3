/*
 * Takes the user from the "no model" bar or the guide to an installed model, through GTK callbacks
 * on the main thread. The guide leads to a download or to a file chooser; both end in
 * startInstall, whose worker thread unpacks and loads the model and posts its reports back through
 * the main queue. A non-null progress_ marks a running download or install and keeps a second one
 * from starting. Late callbacks check the liveness token before they touch a member, and finished
 * closes the progress window and shows the outcome.
 */
#include "speech/models/gtk/gtk_speech_model_setup.h"

#include <algorithm>

#include "base/guarded.h"
#include "glib/gobject_ptr.h"
#include "shell/gtk/gtk_desktop.h"
#include "speech/models/model_download.h"
#include "speech/models/model_installer.h"
#include "speech/models/published_models.h"

namespace qirelo {
namespace fs = std::filesystem;

namespace {

// What the guide says above the list.
std::string guideText()
{
    std::string text = "语音输入在本机离线识别，需要先安装一个普通话模型。"
                       "选一个模型，点“下载并安装”；已经下载了模型压缩包（.tar.bz2，不用解压）的，点“选择模型文件…”。"
                       "\n\n模型发布页：";
    text += kSpeechModelDownloadPage;
    return text;
}

// A model's line under its name: "SenseVoice · 非流式 · 普通话、英语 · 内存约 0.5 GB · 约 230 MB"
std::string detailText(const PublishedModel& model, std::optional<std::uint64_t> size, bool asked,
                       bool recommended)
{
    std::string text = model.kind;
    text += model.streaming ? " · 流式 · " : " · 非流式 · ";
    text += model.languages;
    text += " · 内存约 ";
    text += model.memory;
    text += " · ";
    // Reads as (size || asked) ? … : …, so the "querying" text shows just until the first answer.
    // An answer without a size goes to approximateSize as an empty optional.
    text += size || asked ? approximateSize(size) : "正在查询大小…";
    if (recommended)
        text += " · 推荐";
    return text;
}

}  // namespace

// sizes_ and sizeAsked_ get one entry per published model, and share their index with
// kPublishedModels and the rows of the guide.
GtkSpeechModelSetup::GtkSpeechModelSetup(fs::path modelFolder, ModelInstaller::LoadCheck check,
                                         ModelDownloader& downloader, Workspace& workspace, MainQueue& mainQueue,
                                         Log& log)
    : modelFolder_(std::move(modelFolder)), check_(std::move(check)), downloader_(downloader), workspace_(workspace),
      mainQueue_(mainQueue), log_(log), sizes_(std::size(kPublishedModels)),
      sizeAsked_(std::size(kPublishedModels), false)
{
}

// The order matters: reports are silenced first, then the worker is stopped and joined while the
// members it reads still exist, and the widgets go last. Destroying the guide and the outcome
// dialog runs their "destroy" handlers, which write to members; that works because the members
// outlive this body.
GtkSpeechModelSetup::~GtkSpeechModelSetup()
{
    // Set before cancel(), which can report during the call; the download callbacks would
    // otherwise open an outcome dialog in the middle of destruction.
    closing_ = true;
    if (downloading_)
        downloader_.cancel();  // the partial file stays for the next run
    stop_.request_stop();
    if (worker_.joinable())
        worker_.join();
    // Removed before the progress window goes, because pulse draws on its bar.
    if (pulseTimer_)
        g_source_remove(pulseTimer_);
    if (progress_)
        gtk_widget_destroy(progress_);
    if (outcome_)
        gtk_widget_destroy(outcome_);
    if (guide_)
        gtk_widget_destroy(guide_);
    if (offer_) {
        g_signal_handlers_disconnect_by_data(offer_, this);
        gtk_widget_destroy(offer_);
    }
}

// Does nothing while the bar is up, after the user has closed it, or when there is no active
// window page to put it in. In that last case nothing is recorded, so a later call can still show
// it.
void GtkSpeechModelSetup::offerDownload()
{
    if (offer_ || offerClosed_)
        return;
    // Where the web-process bar goes too: just above the page.
    GtkBox* box = activeWindowPageBox();
    if (!box)
        return;
    offer_ = gtk_info_bar_new();
    gtk_info_bar_set_message_type(GTK_INFO_BAR(offer_), GTK_MESSAGE_INFO);
    gtk_info_bar_set_show_close_button(GTK_INFO_BAR(offer_), TRUE);
    GtkWidget* label = gtk_label_new("没有安装语音模型");
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(offer_))), label);
    gtk_info_bar_add_button(GTK_INFO_BAR(offer_), "下载语音模型…", GTK_RESPONSE_OK);
    g_signal_connect(offer_, "response", G_CALLBACK(onOfferResponse), this);
    // The bar also goes when its window is destroyed, so the pointer is cleared here and not just
    // in the response handler.
    g_signal_connect(offer_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<GtkSpeechModelSetup*>(self)->offer_ = nullptr;
                     }), this);
    packAbovePage(box, offer_);
    gtk_widget_show_all(offer_);
}

void GtkSpeechModelSetup::onOfferResponse(GtkInfoBar* bar, gint response, gpointer self)
{
    auto* setup = static_cast<GtkSpeechModelSetup*>(self);
    // GTK calls this from C code, which a C++ exception must not unwind through; runGuarded
    // catches it at this boundary. The guide and chooser responses do the same.
    runGuarded(setup->log_, "speech model bar response", [&] {
        // Closed: not again this run. The button hides it too; it comes
        // back at the next start without a model.
        if (response != GTK_RESPONSE_OK)
            setup->offerClosed_ = true;
        gtk_widget_destroy(GTK_WIDGET(bar));
        if (response == GTK_RESPONSE_OK)
            setup->chooseAndInstall();
    });
}

void GtkSpeechModelSetup::chooseAndInstall()
{
    if (progress_) {
        gtk_window_present(GTK_WINDOW(progress_));
        return;
    }
    showGuide();
}

// Builds the guide, or brings the one already open to the front. The rows appear at once with the
// sizes known so far; the missing ones are asked for and filled in by showSize as the answers
// come.
void GtkSpeechModelSetup::showGuide()
{
    if (guide_) {
        gtk_window_present(GTK_WINDOW(guide_));
        return;
    }
    guide_ = gtk_message_dialog_new(activeWindow(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_OTHER,
                                    GTK_BUTTONS_NONE, "安装语音模型");
    // The text is passed through "%s" because GTK takes this argument as a printf format; a
    // percent sign in the text itself would be read as a conversion.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(guide_), "%s", guideText().c_str());
    list_ = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list_), GTK_SELECTION_BROWSE);
    sizeLabels_.clear();
    // Rows are added in the order of kPublishedModels, so a row's index is the model's index.
    // showSize, rowText and onGuideResponse rely on this; sorting the list would install the wrong
    // model.
    for (const auto& model : kPublishedModels) {
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        gtk_container_set_border_width(GTK_CONTAINER(row), 6);
        GtkWidget* name = gtk_label_new(model.name);
        gtk_widget_set_halign(name, GTK_ALIGN_START);
        GtkWidget* detail = gtk_label_new("");
        gtk_widget_set_halign(detail, GTK_ALIGN_START);
        gtk_style_context_add_class(gtk_widget_get_style_context(detail), "dim-label");
        gtk_box_pack_start(GTK_BOX(row), name, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), detail, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(list_), row);
        sizeLabels_.push_back(detail);
    }
    GtkWidget* frame = gtk_frame_new(nullptr);
    gtk_container_add(GTK_CONTAINER(frame), list_);
    gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(guide_))), frame, TRUE, TRUE,
                       6);
    userSelected_ = false;
    // The first row is selected from the start, so that the download button has a model to act on
    // before a recommendation is known.
    gtk_list_box_select_row(GTK_LIST_BOX(list_), gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), 0));
    // A click or a key in the list is the user's choice; the focus that
    // comes to the list when it shows is not.
    g_signal_connect(list_, "button-press-event", G_CALLBACK(onListInput), this);
    g_signal_connect(list_, "key-press-event", G_CALLBACK(onListInput), this);
    gtk_dialog_add_buttons(GTK_DIALOG(guide_), "打开下载页面", kOpenDownloadPage, "取消", GTK_RESPONSE_CANCEL,
                           "选择模型文件…", GTK_RESPONSE_ACCEPT, "下载并安装", kDownloadAndInstall, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(guide_), kDownloadAndInstall);
    g_signal_connect(guide_, "response", G_CALLBACK(onGuideResponse), this);
    // Runs however the guide ends, also when its parent window takes it along. Clearing the labels
    // matters as much as the pointers: showSize tells by the empty vector that there is nothing
    // left to write to.
    g_signal_connect(guide_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* setup = static_cast<GtkSpeechModelSetup*>(self);
                         setup->guide_ = nullptr;
                         setup->list_ = nullptr;
                         setup->sizeLabels_.clear();
                     }), this);
    for (std::size_t i = 0; i < sizes_.size(); ++i) {
        showSize(i);
        if (sizes_[i])
            continue;  // known; an unknown one is asked again (the network may be back)
        downloader_.askSize(kPublishedModels[i].name, [this, i, alive = liveness_.token()](auto size) {
            // The token is tested first, because closing_ may be read only while this object
            // exists. The answer may also come after the guide has closed; the size is still
            // stored for the next time it opens.
            if (!alive.alive() || closing_)
                return;
            sizeAsked_[i] = true;
            sizes_[i] = size;
            for (std::size_t row = 0; row < sizes_.size(); ++row)
                showSize(row);  // the recommendation may move
        });
    }
    gtk_widget_show_all(guide_);
}

// Rewrites one detail line from sizes_ and sizeAsked_. The recommendation is worked out from all
// the sizes, so a single answer can change other rows too, which is why the size callback calls
// this for the whole list.
void GtkSpeechModelSetup::showSize(std::size_t index)
{
    if (index >= sizeLabels_.size())
        return;
    const auto recommended = recommendedModel(sizes_);
    gtk_label_set_text(GTK_LABEL(sizeLabels_[index]),
                       detailText(kPublishedModels[index], sizes_[index], sizeAsked_[index], recommended == index)
                           .c_str());
    // Moves the selection to the recommended row until the user has clicked or pressed a key in
    // the list. Selecting from code raises neither of those events, so it does not count as the
    // user's choice. An empty recommendation equals no index and leaves the selection alone.
    if (recommended == index && !userSelected_ && list_)
        gtk_list_box_select_row(GTK_LIST_BOX(list_),
                                gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), static_cast<int>(index)));
}

gboolean GtkSpeechModelSetup::onListInput(GtkWidget*, GdkEvent*, gpointer self)
{
    static_cast<GtkSpeechModelSetup*>(self)->userSelected_ = true;
    return FALSE;  // the list handles it as usual
}

std::string GtkSpeechModelSetup::rowText(std::size_t index) const
{
    if (index >= sizeLabels_.size())
        return {};
    return std::string(kPublishedModels[index].name) + "\n" + gtk_label_get_text(GTK_LABEL(sizeLabels_[index]));
}

std::string GtkSpeechModelSetup::progressText() const
{
    return figures_ ? gtk_label_get_text(GTK_LABEL(figures_)) : "";
}

void GtkSpeechModelSetup::onGuideResponse(GtkDialog* guide, gint response, gpointer self)
{
    auto* setup = static_cast<GtkSpeechModelSetup*>(self);
    runGuarded(setup->log_, "speech model guide response", [&] {
        if (response == kOpenDownloadPage) {
            // The guide stays up: the user comes back to it with the archive.
            if (!setup->workspace_.openUri(kSpeechModelDownloadPage))
                setup->log_.warn(std::string("无法在浏览器打开语音模型的下载页面：") + kSpeechModelDownloadPage);
            return;
        }
        // Read before the guide is destroyed, since its "destroy" handler sets list_ to null. The
        // row index serves directly as the index into kPublishedModels.
        std::optional<std::size_t> chosen;
        if (setup->list_)
            if (GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(setup->list_)))
                chosen = static_cast<std::size_t>(gtk_list_box_row_get_index(row));
        // Any answer but the download page closes the guide, cancel and the window's close button
        // included; those two then start nothing.
        gtk_widget_destroy(GTK_WIDGET(guide));
        if (response == GTK_RESPONSE_ACCEPT)
            setup->showChooser();
        else if (response == kDownloadAndInstall && chosen)
            setup->downloadAndInstall(*chosen);
    });
}

// Shows the native chooser without waiting for it. No member holds the chooser: the reference
// created here passes to onChooserResponse, which drops it after any answer.
void GtkSpeechModelSetup::showChooser()
{
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new("安装语音模型", activeWindow(),
                                                                GTK_FILE_CHOOSER_ACTION_OPEN, "安装", "取消");
    GtkFileFilter* archives = gtk_file_filter_new();
    gtk_file_filter_set_name(archives, "语音模型压缩包（.tar.bz2、.tar.gz、.zip）");
    for (const auto suffix : kModelArchiveSuffixes) {
        std::string pattern = "*";  // appended: GCC 12's -Wrestrict misreads "*" + suffix
        pattern += suffix;
        gtk_file_filter_add_pattern(archives, pattern.c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), archives);
    GtkFileFilter* anyFile = gtk_file_filter_new();
    gtk_file_filter_set_name(anyFile, "已解压的模型：选择模型文件夹里的任一文件（如 tokens.txt）");
    gtk_file_filter_add_pattern(anyFile, "*");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), anyFile);
    g_signal_connect(chooser, "response", G_CALLBACK(onChooserResponse), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkSpeechModelSetup::onChooserResponse(GtkNativeDialog* chooser, gint response, gpointer self)
{
    auto* setup = static_cast<GtkSpeechModelSetup*>(self);
    runGuarded(setup->log_, "speech model chooser response", [&] {
        GObjectPtr<GtkNativeDialog> owned(chooser);  // created in chooseAndInstall, ends here
        if (response != GTK_RESPONSE_ACCEPT)
            return;
        GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
        if (file)
            setup->install(file.get());
    });
}

void GtkSpeechModelSetup::install(const fs::path& picked)
{
    // The file belongs to the user, so it is not removed afterwards, unlike an archive that
    // downloadAndInstall fetched.
    startInstall(picked, false);
}

// Opens the progress window and starts the download; on success, downloaded carries on with the
// install. A download or install already under way is only brought to the front, and an index past
// the end of kPublishedModels is ignored.
void GtkSpeechModelSetup::downloadAndInstall(std::size_t index)
{
    if (progress_) {
        gtk_window_present(GTK_WINDOW(progress_));
        return;
    }
    if (index >= std::size(kPublishedModels))
        return;
    // The old dialog must go before a new one can take its place in outcome_: its "destroy"
    // handler sets outcome_ to null and would wipe out the pointer to the newer dialog.
    if (outcome_)
        gtk_widget_destroy(outcome_);
    const PublishedModel& model = kPublishedModels[index];
    showProgress(std::string("正在下载语音模型 ") + model.name + "…");
    // Set before start(), so that an outcome reported during the call is not overwritten, and so
    // that the cancel button goes to the downloader.
    downloading_ = true;
    const bool started = downloader_.start(
        model.name, modelFolder_,
        [this, alive = liveness_.token()](const ModelDownloader::Progress& progress) {
            if (!alive.alive() || closing_ || !progress_)
                return;
            // A missing or zero total leaves the bar pulsing and avoids dividing by zero. With 50
            // MB done of 200 MB the bar stands at 0.25.
            fractionKnown_ = progress.total && *progress.total > 0;
            if (fractionKnown_)
                gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), static_cast<double>(progress.done) /
                                                                          static_cast<double>(*progress.total));
            gtk_label_set_text(GTK_LABEL(figures_), progress.text.c_str());
        },
        [this, alive = liveness_.token()](const ModelDownloader::Outcome& outcome) {
            if (alive.alive() && !closing_)
                downloaded(outcome);
        });
    if (!started) {
        // A stopped download's last write has not landed yet: a moment.
        downloading_ = false;
        finished({false, "上一次下载还在收尾，请稍后再试。", false}, "无法下载语音模型");
    }
}

// Ends the download phase. An archive goes on to startInstall; anything else is recast as an
// installer outcome, so that finished can close the window and either show the message or, for a
// cancel, stay silent.
void GtkSpeechModelSetup::downloaded(const ModelDownloader::Outcome& outcome)
{
    downloading_ = false;
    if (outcome.archive) {
        // The same window goes on with the install.
        if (progress_)
            gtk_widget_destroy(progress_);
        // startInstall must find progress_ null; otherwise it would just present the window and
        // return, and the archive would never be installed. It opens a fresh window for the
        // unpacking.
        progress_ = bar_ = label_ = figures_ = cancel_ = nullptr;
        // showProgress stores a new timer id over this one, so the old timer has to be removed
        // first or nothing could stop it any more.
        if (pulseTimer_) {
            g_source_remove(pulseTimer_);
            pulseTimer_ = 0;
        }
        startInstall(*outcome.archive, true);
        return;
    }
    ModelInstaller::Outcome shown;
    shown.cancelled = outcome.failure == DownloadFailure::Cancelled;
    shown.message = outcome.message;
    finished(shown, "无法下载语音模型");
}

// Runs the install on worker_ and returns at once. Progress and outcome come back as tasks on the
// main queue, so the worker itself touches no widget. `removeAfter` is true for a downloaded
// archive and false for a file the user picked.
void GtkSpeechModelSetup::startInstall(const fs::path& picked, bool removeAfter)
{
    if (progress_) {
        gtk_window_present(GTK_WINDOW(progress_));
        return;
    }
    if (outcome_)
        gtk_widget_destroy(outcome_);
    // Assigning to a std::thread that is still joinable ends the program. Since progress_ is null
    // here, that thread's outcome has already been handled and the join is short.
    if (worker_.joinable())
        worker_.join();  // the last install's thread, already done
    showProgress("正在解压语音模型…");
    // A stop request cannot be taken back, so a new source is needed; after one cancelled install,
    // the next would otherwise stop as soon as it began.
    stop_ = std::stop_source();
    // The worker reads modelFolder_ and check_, which are const, and mainQueue_; the destructor
    // joins it before they go. The path, the flag and the stop token are its own copies.
    worker_ = std::thread([this, picked, removeAfter, alive = liveness_.token(), stop = stop_.get_token()] {
        const ModelInstaller installer(modelFolder_, check_);
        const auto outcome = installer.install(picked, [&](ModelInstaller::Stage stage, double fraction) {
            mainQueue_.post([this, alive, stage, fraction] {
                if (alive.alive())
                    progressed(stage == ModelInstaller::Stage::Loading, fraction);
            });
        }, stop);
        // Removed whatever the outcome, a failed or cancelled install included, and with errors
        // ignored, before the outcome is posted.
        if (removeAfter) {
            std::error_code ec;
            fs::remove(picked, ec);  // a downloaded archive is not kept
        }
        mainQueue_.post([this, alive, outcome] {
            if (alive.alive())
                finished(outcome, "无法安装语音模型");
        });
    });
}

// Builds the progress window and starts its timer. There is no "destroy" handler to clear the five
// widget pointers, so code that closes the window while this object lives on must null them and
// remove the timer, as downloaded and finished do.
void GtkSpeechModelSetup::showProgress(const std::string& what)
{
    fractionKnown_ = false;
    progress_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(progress_), "安装语音模型");
    gtk_window_set_type_hint(GTK_WINDOW(progress_), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_resizable(GTK_WINDOW(progress_), FALSE);
    gtk_window_set_deletable(GTK_WINDOW(progress_), FALSE);
    // Modal only over an active window; without one, the progress window stands alone.
    if (GtkWindow* parent = activeWindow()) {
        gtk_window_set_transient_for(GTK_WINDOW(progress_), parent);
        gtk_window_set_modal(GTK_WINDOW(progress_), TRUE);
    }
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 18);
    label_ = gtk_label_new(what.c_str());
    gtk_widget_set_halign(label_, GTK_ALIGN_START);
    figures_ = gtk_label_new("");
    gtk_widget_set_halign(figures_, GTK_ALIGN_START);
    bar_ = gtk_progress_bar_new();
    gtk_widget_set_size_request(bar_, 360, -1);
    cancel_ = gtk_button_new_with_mnemonic("取消(_C)");
    gtk_widget_set_halign(cancel_, GTK_ALIGN_END);
    g_signal_connect(cancel_, "clicked", G_CALLBACK(onCancel), this);
    gtk_box_pack_start(GTK_BOX(box), label_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), bar_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), figures_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), cancel_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(progress_), box);
    gtk_widget_show_all(progress_);
    // Moves the bar every 120 ms while no fraction is known.
    pulseTimer_ = g_timeout_add(120, pulse, this);
}

gboolean GtkSpeechModelSetup::pulse(gpointer self)
{
    auto* setup = static_cast<GtkSpeechModelSetup*>(self);
    if (setup->bar_ && !setup->fractionKnown_)
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(setup->bar_));
    // The timer keeps running while a fraction is shown, so the bar can go back to pulsing when a
    // later report has none.
    return G_SOURCE_CONTINUE;
}

// During a download the downloader is cancelled, and its report may already have closed the window
// when cancel() returns; the return keeps the widgets below from being used after that. During an
// install the worker is asked to stop, and the window stays, with the button disabled, until its
// outcome reaches finished.
void GtkSpeechModelSetup::onCancel(GtkButton*, gpointer self)
{
    auto* setup = static_cast<GtkSpeechModelSetup*>(self);
    if (setup->downloading_) {
        setup->downloader_.cancel();  // reports at once: the window goes
        return;
    }
    setup->stop_.request_stop();
    gtk_widget_set_sensitive(setup->cancel_, FALSE);
    gtk_label_set_text(GTK_LABEL(setup->label_), "正在取消…");
}

void GtkSpeechModelSetup::progressed(bool loading, double fraction)
{
    // Reports queued before the user cancelled may still arrive; they must not replace the
    // "cancelling" text.
    if (!progress_ || stop_.stop_requested())
        return;
    gtk_label_set_text(GTK_LABEL(label_), loading ? "正在加载语音模型，检查它能否使用…" : "正在解压语音模型…");
    gtk_label_set_text(GTK_LABEL(figures_), "");
    // A negative fraction means the progress is unknown: at -1 the bar pulses, at 0.4 it stands at
    // 40 %.
    fractionKnown_ = fraction >= 0;
    if (fractionKnown_)
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), fraction);
}

// The common end of a download that failed or was cancelled and of any install. It closes the
// progress window, which also allows the next start, and then reports. On success the outcome's
// message is the headline; on failure `failedTitle` is, with the message below it.
void GtkSpeechModelSetup::finished(const ModelInstaller::Outcome& outcome, const char* failedTitle)
{
    const bool installed = outcome.installed;
    const std::string& message = outcome.message;
    // The timer goes before the window, since pulse uses bar_.
    if (pulseTimer_) {
        g_source_remove(pulseTimer_);
        pulseTimer_ = 0;
    }
    if (progress_) {
        gtk_widget_destroy(progress_);
        progress_ = bar_ = label_ = figures_ = cancel_ = nullptr;
    }
    if (outcome.cancelled)
        return;  // the user asked: nothing more to say
    outcome_ = gtk_message_dialog_new(activeWindow(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                      installed ? GTK_MESSAGE_INFO : GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                      installed ? message.c_str() : failedTitle);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(outcome_), "%s",
                                             installed ? "现在就可以使用语音输入了。" : message.c_str());
    // The dialog arrives as the first argument of the signal, so gtk_widget_destroy can serve as
    // the handler itself. That in turn raises "destroy", where outcome_ is cleared.
    g_signal_connect(outcome_, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    g_signal_connect(outcome_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<GtkSpeechModelSetup*>(self)->outcome_ = nullptr;
                     }), this);
    gtk_widget_show(outcome_);
}

}  // namespace qirelo
