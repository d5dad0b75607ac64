#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/thread.h"

namespace kestrin::shell {

class App;
class Feature;

// A message with an OK and a Cancel button; empty labels keep the toolkit's own.
struct MessageDialog {
  std::string title;
  std::string message;
  std::string ok_label;
  std::string cancel_label;
};

// How a message dialog was answered: a button without a label of its own gives its kind; a
// button with a custom label gives kCustom and that label. Closing the dialog any other way
// is kCancel.
struct DialogAnswer {
  enum class Kind { kYes, kNo, kOk, kCancel, kCustom };
  Kind kind = Kind::kCancel;
  std::string label;  // kCustom only

  bool operator==(const DialogAnswer&) const = default;
};

using DialogCallback = std::function<void(DialogAnswer answer)>;

// Message dialogs. Callable from any thread: a dialog is shown on the main thread, without a
// parent and not modal; its answer comes later, once, on the facility's own thread, so the
// callback may take its time (install an update, restart) without holding up the windows.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Returns once the dialog is on screen; an error when it could not be shown (the callback
  // is then never called).
  virtual Result<void> show_message(MessageDialog dialog, DialogCallback on_answer) = 0;
};

// The facility's own thread: runs each answer's callback, one after the other, until stop().
class DialogAnswerThread {
 public:
  static Result<std::unique_ptr<DialogAnswerThread>> start();
  ~DialogAnswerThread();
  DialogAnswerThread(const DialogAnswerThread&) = delete;
  DialogAnswerThread& operator=(const DialogAnswerThread&) = delete;

  // False once stopped (the callback is dropped).
  bool deliver(DialogCallback callback, DialogAnswer answer);
  // Lets the callback that is running finish, drops the ones still waiting, joins the thread.
  void stop();

 private:
  DialogAnswerThread() = default;
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<DialogCallback, DialogAnswer>> queue_;
  bool stopped_ = false;
  Thread thread_;
};

// The facility on GTK, for app's main thread; its answer thread ends when the program does.
std::unique_ptr<Dialogs> make_gtk_dialogs(App& app);

// Registers Dialogs (make_gtk_dialogs) in the managed state.
std::unique_ptr<Feature> dialogs_feature();

}  // namespace kestrin::shell
