/*
 * Shows message boxes on the GTK main thread without waiting for the user: show_message returns
 * once the dialog is up. The answer comes later through the "response" signal, which hands the
 * caller's callback and the answer to an answer thread shared by the dialogs. The feature gives
 * the dialog service to the app's managed state and stops that thread on exit.
 */
#include <gtk/gtk.h>

#include "shell/app.h"
#include "shell/dialog.h"

namespace kestrin::shell {
namespace {

// What one dialog on screen needs to answer; freed with the dialog.
struct OpenDialog {
  MessageDialog dialog;
  DialogCallback on_answer;
  std::shared_ptr<DialogAnswerThread> answers;
};

// A button with its own label answers with that text: ok_label "Install" gives kCustom with
// "Install", an empty one gives kOk. Closing the window gives kCancel even when cancel_label is
// set.
DialogAnswer answer_for(const MessageDialog& dialog, gint response) {
  switch (response) {
    case GTK_RESPONSE_OK:
      if (!dialog.ok_label.empty()) return {DialogAnswer::Kind::kCustom, dialog.ok_label};
      return {DialogAnswer::Kind::kOk, {}};
    case GTK_RESPONSE_CANCEL:
      if (!dialog.cancel_label.empty()) return {DialogAnswer::Kind::kCustom, dialog.cancel_label};
      return {DialogAnswer::Kind::kCancel, {}};
    default:  // closed with the window's close button or Escape
      return {DialogAnswer::Kind::kCancel, {}};
  }
}

void on_response(GtkDialog* widget, gint response, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  if (open->on_answer) {
    open->answers->deliver(std::move(open->on_answer), answer_for(open->dialog, response));
    // A moved-from callback need not test as empty, so it is cleared for the check above.
    open->on_answer = nullptr;  // answered once
  }
  // Destroying the widget drops the signal connection, which frees open; don't use it after this.
  gtk_widget_destroy(GTK_WIDGET(widget));
}

void free_open_dialog(gpointer data, GClosure* /*closure*/) {
  delete static_cast<OpenDialog*>(data);
}

class GtkDialogs : public Dialogs {
 public:
  GtkDialogs(App& app, std::shared_ptr<DialogAnswerThread> answers)
      : app_(app), answers_(std::move(answers)) {}
  ~GtkDialogs() override { answers_->stop(); }

  Result<void> show_message(MessageDialog dialog, DialogCallback on_answer) override {
    return app_.run_on_main([&]() -> Result<void> {
      // The "%s" keeps percent signs in the message from being read as a format.
      GtkWidget* widget = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO,
                                                 GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
      if (!widget) return make_error("dialog: the toolkit could not build the dialog");
      gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
      gtk_window_set_modal(GTK_WINDOW(widget), FALSE);
      gtk_dialog_add_button(GTK_DIALOG(widget),
                            dialog.cancel_label.empty() ? "_Cancel" : dialog.cancel_label.c_str(),
                            GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(widget),
                            dialog.ok_label.empty() ? "_OK" : dialog.ok_label.c_str(),
                            GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
      // Moves the dialog out, so its message, title and labels must be read before this. The
      // signal connection below takes ownership and frees it through free_open_dialog.
      auto* open = new OpenDialog{std::move(dialog), std::move(on_answer), answers_};
      g_signal_connect_data(widget, "response", G_CALLBACK(on_response), open, free_open_dialog,
                            GConnectFlags(0));
      gtk_widget_show_all(widget);
      gtk_window_present(GTK_WINDOW(widget));
      return {};
    });
  }

  void stop() { answers_->stop(); }

 private:
  App& app_;
  // Shared with each OpenDialog, so a dialog answered after this object is gone still has a valid
  // object to call.
  std::shared_ptr<DialogAnswerThread> answers_;
};

class DialogsFeature : public Feature {
 public:
  std::string_view name() const override { return "dialog"; }
  Result<void> start(App& app) override {
    auto dialogs = make_gtk_dialogs(app);
    if (!dialogs) return make_error("dialogs: the answer thread could not start");
    // Taken before the move below empties the pointer; the cast holds because make_gtk_dialogs
    // builds only GtkDialogs.
    dialogs_ = static_cast<GtkDialogs*>(dialogs.get());
    app.managed().manage<Dialogs>(std::move(dialogs));
    return {};
  }
  // A callback still running (an install) finishes first.
  void exiting(App& /*app*/) override {
    if (dialogs_) dialogs_->stop();
  }

 private:
  GtkDialogs* dialogs_ = nullptr;
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs(App& app) {
  auto answers = DialogAnswerThread::start();
  if (!answers) return nullptr;
  return std::make_unique<GtkDialogs>(app,
                                      std::shared_ptr<DialogAnswerThread>(std::move(*answers)));
}

std::unique_ptr<Feature> dialogs_feature() { return std::make_unique<DialogsFeature>(); }

}  // namespace kestrin::shell
