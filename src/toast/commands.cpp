#include "toast/commands.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "toast/popups_window.h"

namespace kestrin::toast {
namespace {

PopupsService& service(shell::App& app, ShowMainWindow show_main_window = {}) {
  return popups_service(app, [&app, show_main_window = std::move(show_main_window)] {
    if (show_main_window && show_main_window()) return;
    // Before the program can show its main window: the plain steps.
    if (auto main = app.window(kMainLabel)) {
      ignore_failure(main->show());
      ignore_failure(main->unminimize());
      ignore_failure(main->set_focus());
    }
  });
}

}  // namespace

void add_popup_commands(shell::CommandTable& table, PopupCommandBodies bodies) {
  using shell::CommandThread;
  table.add(
      {"toast_push", CommandThread::kMain, [push = std::move(bodies.push)](shell::Invoke call) {
         auto item = shell::read_arg(call, "item", read_item);
         if (!item) return call.reject(item.error());
         if (!push) return call.reject(shell::command_not_available_text(call.command));
         auto word = push(*item);
         if (!word) return call.reject(word.error());
         std::string text;
         json::append_string(text, *word);
         call.resolve(std::move(text));
       }});
  table.add(
      {"toast_list", CommandThread::kMain, [list = std::move(bodies.list)](shell::Invoke call) {
         if (!list) return call.reject(shell::command_not_available_text(call.command));
         shell::answer_json(call, list());
       }});
  auto tag_command = [&table](std::string name,
                              std::function<Result<void>(const std::string& tag)> body) {
    table.add({std::move(name), CommandThread::kMain, [body = std::move(body)](shell::Invoke call) {
                 auto tag = shell::read_arg(call, "tag", json::read_string);
                 if (!tag) return call.reject(tag.error());
                 if (!body) return call.reject(shell::command_not_available_text(call.command));
                 shell::answer_null(call, body(*tag));
               }});
  };
  tag_command("toast_click", std::move(bodies.click));
  tag_command("toast_close", std::move(bodies.close));
  table.add(
      {"toast_hover", CommandThread::kMain, [hover = std::move(bodies.hover)](shell::Invoke call) {
         auto on = shell::read_arg(call, "on", json::read_bool);
         if (!on) return call.reject(on.error());
         if (!hover) return call.reject(shell::command_not_available_text(call.command));
         shell::answer_null(call, hover(*on));
       }});
}

PopupCommandBodies popup_command_bodies(Popups& popups) {
  PopupCommandBodies bodies;
  bodies.push = [&popups](const Item& item) -> Result<std::string> {
    return std::string(answer_text(popups.push(item)));
  };
  bodies.list = [&popups]() -> Result<std::string> { return items_json(popups.snapshot()); };
  bodies.click = [&popups](const std::string& tag) -> Result<void> {
    popups.click(tag);
    return {};
  };
  bodies.close = [&popups](const std::string& tag) -> Result<void> {
    popups.close(tag);
    return {};
  };
  bodies.hover = [&popups](bool on) -> Result<void> {
    popups.hover(on);
    return {};
  };
  return bodies;
}

void install_popup_commands(shell::App& app, shell::CommandTable& table,
                            ShowMainWindow show_main_window) {
  add_popup_commands(table,
                     popup_command_bodies(service(app, std::move(show_main_window)).popups()));
}

Result<void> create_popups(shell::App& app) {
  auto created = create_popups_window(app);
  if (!created) {
    log_line("toast window", created.error());
    service(app).popups().set_failed();
  }
  return created;
}

}  // namespace kestrin::toast
