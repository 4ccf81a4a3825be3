#include "speech/models/gtk/gtk_speech_model_setup.h"

#include "base/guarded.h"
#include "glib/gobject_ptr.h"
#include "shell/gtk/gtk_desktop.h"
#include "speech/models/model_installer.h"
#include "speech/models/published_models.h"

namespace qirelo {
namespace fs = std::filesystem;

namespace {

// What the guide says: that a model is needed, where it comes from, and
// the published models known to work.
std::string guideText()
{
    std::string text = "语音输入在本机离线识别，需要先安装一个普通话模型。"
                       "点“打开下载页面”，在 sherpa-onnx 的模型发布页下载下面任一个模型的 .tar.bz2 压缩包"
                       "（不用解压），再点“选择模型文件…”选中它。\n\n可用的模型：";
    for (const auto& model : kPublishedModels) {
        text += "\n• ";
        text += model.name;
        text += "（";
        text += model.what;
        text += "）";
    }
    text += "\n\n下载页面：";
    text += kSpeechModelDownloadPage;
    return text;
}

}  // namespace

GtkSpeechModelSetup::GtkSpeechModelSetup(fs::path modelFolder, ModelInstaller::LoadCheck check, Workspace& workspace,
                                         MainQueue& mainQueue, Log& log)
    : modelFolder_(std::move(modelFolder)), check_(std::move(check)), workspace_(workspace), mainQueue_(mainQueue),
      log_(log)
{
}

GtkSpeechModelSetup::~GtkSpeechModelSetup()
{
    stop_.request_stop();
    if (worker_.joinable())
        worker_.join();
    if (pulseTimer_)
        g_source_remove(pulseTimer_);
    if (progress_)
        gtk_widget_destroy(progress_);
    if (outcome_)
        gtk_widget_destroy(outcome_);
    if (guide_)
        gtk_widget_destroy(guide_);
}

void GtkSpeechModelSetup::chooseAndInstall()
{
    if (progress_) {
        gtk_window_present(GTK_WINDOW(progress_));
        return;
    }
    showGuide();
}

void GtkSpeechModelSetup::showGuide()
{
    if (guide_) {
        gtk_window_present(GTK_WINDOW(guide_));
        return;
    }
    guide_ = gtk_message_dialog_new(activeWindow(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_OTHER,
                                    GTK_BUTTONS_NONE, "安装语音模型");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(guide_), "%s", guideText().c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(guide_), "打开下载页面", kOpenDownloadPage, "取消", GTK_RESPONSE_CANCEL,
                           "选择模型文件…", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(guide_), GTK_RESPONSE_ACCEPT);
    g_signal_connect(guide_, "response", G_CALLBACK(onGuideResponse), this);
    g_signal_connect(guide_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<GtkSpeechModelSetup*>(self)->guide_ = nullptr;
                     }), this);
    gtk_widget_show(guide_);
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
        gtk_widget_destroy(GTK_WIDGET(guide));
        if (response == GTK_RESPONSE_ACCEPT)
            setup->showChooser();
    });
}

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
    if (progress_) {
        gtk_window_present(GTK_WINDOW(progress_));
        return;
    }
    if (outcome_)
        gtk_widget_destroy(outcome_);
    if (worker_.joinable())
        worker_.join();  // the last install's thread, already done
    showProgress();
    stop_ = std::stop_source();
    worker_ = std::thread([this, picked, alive = liveness_.token(), stop = stop_.get_token()] {
        const ModelInstaller installer(modelFolder_, check_);
        const auto outcome = installer.install(picked, [&](ModelInstaller::Stage stage, double fraction) {
            mainQueue_.post([this, alive, stage, fraction] {
                if (alive.alive())
                    progressed(stage == ModelInstaller::Stage::Loading, fraction);
            });
        }, stop);
        mainQueue_.post([this, alive, outcome] {
            if (alive.alive())
                finished(outcome);
        });
    });
}

void GtkSpeechModelSetup::showProgress()
{
    fractionKnown_ = false;
    progress_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(progress_), "安装语音模型");
    gtk_window_set_type_hint(GTK_WINDOW(progress_), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_resizable(GTK_WINDOW(progress_), FALSE);
    gtk_window_set_deletable(GTK_WINDOW(progress_), FALSE);
    if (GtkWindow* parent = activeWindow()) {
        gtk_window_set_transient_for(GTK_WINDOW(progress_), parent);
        gtk_window_set_modal(GTK_WINDOW(progress_), TRUE);
    }
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 18);
    label_ = gtk_label_new("正在解压语音模型…");
    gtk_widget_set_halign(label_, GTK_ALIGN_START);
    bar_ = gtk_progress_bar_new();
    gtk_widget_set_size_request(bar_, 360, -1);
    cancel_ = gtk_button_new_with_mnemonic("取消(_C)");
    gtk_widget_set_halign(cancel_, GTK_ALIGN_END);
    g_signal_connect(cancel_, "clicked", G_CALLBACK(onCancel), this);
    gtk_box_pack_start(GTK_BOX(box), label_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), bar_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), cancel_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(progress_), box);
    gtk_widget_show_all(progress_);
    pulseTimer_ = g_timeout_add(120, pulse, this);
}

gboolean GtkSpeechModelSetup::pulse(gpointer self)
{
    auto* setup = static_cast<GtkSpeechModelSetup*>(self);
    if (setup->bar_ && !setup->fractionKnown_)
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(setup->bar_));
    return G_SOURCE_CONTINUE;
}

void GtkSpeechModelSetup::onCancel(GtkButton*, gpointer self)
{
    auto* setup = static_cast<GtkSpeechModelSetup*>(self);
    setup->stop_.request_stop();
    gtk_widget_set_sensitive(setup->cancel_, FALSE);
    gtk_label_set_text(GTK_LABEL(setup->label_), "正在取消…");
}

void GtkSpeechModelSetup::progressed(bool loading, double fraction)
{
    if (!progress_ || stop_.stop_requested())
        return;
    gtk_label_set_text(GTK_LABEL(label_), loading ? "正在加载语音模型，检查它能否使用…" : "正在解压语音模型…");
    fractionKnown_ = fraction >= 0;
    if (fractionKnown_)
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), fraction);
}

void GtkSpeechModelSetup::finished(const ModelInstaller::Outcome& outcome)
{
    const bool installed = outcome.installed;
    const std::string& message = outcome.message;
    if (pulseTimer_) {
        g_source_remove(pulseTimer_);
        pulseTimer_ = 0;
    }
    if (progress_) {
        gtk_widget_destroy(progress_);
        progress_ = bar_ = label_ = cancel_ = nullptr;
    }
    if (outcome.cancelled)
        return;  // the user asked: nothing more to say
    outcome_ = gtk_message_dialog_new(activeWindow(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                      installed ? GTK_MESSAGE_INFO : GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                      installed ? message.c_str() : "无法安装语音模型");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(outcome_), "%s",
                                             installed ? "现在就可以使用语音输入了。" : message.c_str());
    g_signal_connect(outcome_, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    g_signal_connect(outcome_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<GtkSpeechModelSetup*>(self)->outcome_ = nullptr;
                     }), this);
    gtk_widget_show(outcome_);
}

}  // namespace qirelo
