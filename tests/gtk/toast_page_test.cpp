// The popups page of ui/ in the real engine, in a plain window labelled "toasts" that can take
// the focus, so that real keys reach it; the page's calls are answered by the test.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "shell/events.h"
#include "shell/gtk/native.h"
#include "toast/item.h"
#include "toast_fixture.h"
// Last: Xlib's macros.
#include "toast_x11.h"

namespace kestrin::shell::testing {
namespace {

using namespace std::chrono_literals;
using toast::Item;

// A 2 x 2 red PNG.
constexpr const char* kRedPixel =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQ"
    "CgAf7gP9i18U1AAAAABJRU5ErkJggg==";

class ToastPageTest : public ToastShellTest {
 protected:
  void SetUp() override {
    ToastShellTest::SetUp();
    if (!app_) return;
    answer = [this](Invoke& call) {
      if (call.command == "toast_list") {
        call.resolve(initial_list);
        return true;
      }
      if (call.command.rfind("toast_", 0) == 0) {
        call.resolve("null");
        return true;
      }
      return false;
    };
  }

  // The page in a 360 x height window, once it asked for the list.
  std::shared_ptr<Window> open_page(std::uint32_t height = 292) {
    WindowOptions options;
    options.label = "toasts";
    options.title = "popups page";
    options.inner_size = {360, height};
    options.resizable = false;
    options.url = "toast.html";
    auto window = open(options);
    if (!window) return nullptr;
    EXPECT_TRUE(run_until([&] { return saw("toast_list {}"); })) << "the page never asked";
    calls.clear();
    return window;
  }

  void send_list(Window& page, const std::vector<Item>& items) {
    ASSERT_TRUE(app_->managed()
                    .state<Events>()
                    .emit_to("toasts", "toast-list", toast::items_json(items))
                    .ok());
    const std::string count = std::to_string(items.size());
    EXPECT_TRUE(run_until([&] {
      return evaluate(page, "return String(document.querySelectorAll('.card').length)") == count;
    }));
    run_for(250ms);  // drawn
  }

  // Screen position of the centre of the element that selector finds.
  std::pair<int, int> centre_of(Window& page, XSide& x, const std::string& selector) {
    auto handle = page.native_handle();
    EXPECT_TRUE(handle);
    const auto window = x.geometry(static_cast<::Window>(*handle));
    const std::string rect = evaluate(
        page, "const r = document.querySelector(\"" + selector +
                  "\").getBoundingClientRect(); return Math.round(r.x + r.width / 2) + ',' + "
                  "Math.round(r.y + r.height / 2)");
    const auto comma = rect.find(',');
    if (comma == std::string::npos) {
      ADD_FAILURE() << rect;
      return {0, 0};
    }
    return {window.x + std::stoi(rect.substr(0, comma)),
            window.y + std::stoi(rect.substr(comma + 1))};
  }

  // The toast_ calls the page made within the next moment.
  std::string calls_after(std::chrono::milliseconds wait = 300ms) {
    run_for(wait);
    return took();
  }

  std::string initial_list = "[]";
};

Item item(std::string tag, std::string title, std::string avatar = "", std::string color = "") {
  return Item{tag, title, "body of " + tag, avatar, color, 0};
}

TEST_F(ToastPageTest, PageShapeAndTheListAskedForAtLoad) {
  initial_list = toast::items_json(std::vector<Item>{item("new", "Newest"), item("old", "Oldest")});
  auto page = open_page();
  ASSERT_TRUE(page);
  EXPECT_EQ(
      evaluate(*page,
               "const l = document.getElementById('l');"
               "return [document.documentElement.lang, document.title, l.getAttribute('role'),"
               " l.getAttribute('aria-live'), l.children.length === document.body"
               ".querySelectorAll('.card').length].join('|')"),
      "en|Kestrin notification|log|polite|true");
  // Oldest first, newest nearest the bottom edge.
  EXPECT_EQ(evaluate(*page,
                     "return [...document.querySelectorAll('.title')].map(t => t.textContent)"
                     ".join(',')"),
            "Oldest,Newest");
  EXPECT_EQ(evaluate(*page,
                     "const c = document.querySelector('.card'); const x = c.querySelector('"
                     ".close'); return [c.tabIndex, c.getAttribute('role'), x.tagName, "
                     "x.getAttribute('aria-label'), x.textContent].join('|')"),
            "0|button|BUTTON|Close|\u00d7");
}

TEST_F(ToastPageTest, CardsFitTheWindowTheProgramSizes) {
  auto page = open_page(292);
  ASSERT_TRUE(page);
  send_list(*page, {item("c", "Third"), item("b", "Second"), item("a", "First")});
  // n cards fill 24 + 84 n + 8 (n - 1) px: 12 px padding above the first and below the last.
  EXPECT_EQ(evaluate(*page,
                     "return [...document.querySelectorAll('.card')].map(c => [c.offsetLeft, "
                     "c.offsetTop, c.offsetWidth, c.offsetHeight].join(' ')).join(',')"),
            "12 12 336 84,12 104 336 84,12 196 336 84");
  EXPECT_EQ(evaluate(*page,
                     "const s = getComputedStyle(document.body); return [s.backgroundColor, "
                     "s.overflow, s.userSelect || s.webkitUserSelect].join('|')"),
            "rgba(0, 0, 0, 0)|hidden|none");
  // Fewer cards sit at the bottom of the window.
  send_list(*page, {item("z", "Only")});
  EXPECT_EQ(evaluate(*page,
                     "const c = document.querySelector('.card'); "
                     "return String(c.offsetTop + c.offsetHeight)"),
            "280");
}

TEST_F(ToastPageTest, LetterColourAndAvatarRules) {
  auto page = open_page();
  ASSERT_TRUE(page);
  struct Case {
    Item record;
    const char* letter;  // the avatar's text
    const char* look;    // background | letter colour | border colour | has an image
  };
  const Case cases[] = {
      {item("1", "  alice"), "A", "rgb(24, 32, 51)|rgb(143, 182, 255)|rgb(34, 43, 63)|false"},
      {item("2", "alice", "", "red"), "A",
       "rgb(255, 0, 0)|rgb(255, 255, 255)|rgba(0, 0, 0, 0)|false"},
      {item("3", ""), "?", "rgb(24, 32, 51)|rgb(143, 182, 255)|rgb(34, 43, 63)|false"},
      {item("4", "   "), "", "rgb(24, 32, 51)|rgb(143, 182, 255)|rgb(34, 43, 63)|false"},
      {item("5", "\u00e9mile"), "\u00c9",
       "rgb(24, 32, 51)|rgb(143, 182, 255)|rgb(34, 43, 63)|false"},
      // With an avatar the colour is ignored, also when the image fails and the letter shows.
      {item("6", "bob", "kestrin-app://localhost/missing.png", "red"), "B",
       "rgb(24, 32, 51)|rgb(143, 182, 255)|rgb(34, 43, 63)|false"},
      {item("7", "carol", kRedPixel, "red"), "",
       "rgb(24, 32, 51)|rgb(143, 182, 255)|rgb(34, 43, 63)|true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.title + " / " + c.record.avatar);
    send_list(*page, {c.record});
    // A failed image gives way to the letter once the engine reports it.
    run_until([&] {
      return evaluate(*page,
                      "const a = document.querySelector('.avatar'); const i = "
                      "a.querySelector('img'); return String(!i || i.complete)") == "true";
    });
    run_for(100ms);
    EXPECT_EQ(evaluate(*page, "return document.querySelector('.avatar').textContent"), c.letter);
    EXPECT_EQ(evaluate(*page,
                       "const a = document.querySelector('.avatar'); const s = getComputedStyle(a);"
                       "return [s.backgroundColor, s.color, s.borderTopColor, "
                       "String(!!a.querySelector('img'))].join('|')"),
              c.look);
  }
}

TEST_F(ToastPageTest, TextsStayPlainTextAndAreCut) {
  auto page = open_page();
  ASSERT_TRUE(page);
  const std::string markup = "<b>bold</b><img src=x onerror=\"window.injected=1\">";
  Item marked{"m", markup, "<i>body</i>", "", "", 0};
  Item long_texts{"l",
                  std::string(200, 'W'),
                  "one two three four five six seven eight nine ten eleven twelve thirteen "
                  "fourteen fifteen sixteen seventeen eighteen nineteen twenty twenty-one " +
                      std::string(120, 'x'),
                  "",
                  "",
                  0};
  send_list(*page, {long_texts, marked});
  run_for(200ms);
  EXPECT_EQ(evaluate(*page, "return document.querySelector('.title').textContent"), markup);
  EXPECT_EQ(evaluate(*page,
                     "return [document.querySelectorAll('b, i, .card img').length, "
                     "String(window.injected)].join('|')"),
            "0|undefined");
  // The long title stays on one line, cut; the body shows two lines at most.
  EXPECT_EQ(evaluate(*page,
                     "const t = document.querySelectorAll('.title')[1]; const b = "
                     "document.querySelectorAll('.body')[1]; const line = "
                     "parseFloat(getComputedStyle(b).lineHeight); return [t.clientHeight <= line, "
                     "t.scrollWidth > t.clientWidth, getComputedStyle(t).textOverflow, "
                     "Math.round(b.clientHeight / line), b.scrollHeight > b.clientHeight, "
                     "b.scrollWidth <= b.clientWidth].join('|')"),
            "true|true|ellipsis|2|true|true");
}

TEST_F(ToastPageTest, MissingPayloadEmptiesTheList) {
  auto page = open_page();
  ASSERT_TRUE(page);
  send_list(*page, {item("a", "A")});
  ASSERT_TRUE(app_->managed().state<Events>().emit_to("toasts", "toast-list", "null").ok());
  EXPECT_TRUE(run_until([&] {
    return evaluate(*page, "return String(document.querySelectorAll('.card').length)") == "0";
  }));
}

TEST_F(ToastPageTest, PointerAndKeysSendTheirCommands) {
  XSide x;
  ASSERT_TRUE(x.ok());
  auto page = open_page();
  ASSERT_TRUE(page);
  send_list(*page, {item("b\"2", "Second"), item("a", "First")});
  auto handle = page->native_handle();
  ASSERT_TRUE(handle);

  // Into the list, across both cards, out again: one hover each way.
  const auto first = centre_of(*page, x, ".card");
  const auto second = centre_of(*page, x, ".card:nth-child(2)");
  x.move_pointer(first.first - 400, first.second);
  run_for(200ms);
  took();
  x.move_pointer(first.first, first.second);
  run_for(150ms);
  x.move_pointer(second.first, second.second);
  run_for(150ms);
  x.move_pointer(first.first - 400, first.second);
  EXPECT_EQ(calls_after(), "toast_hover {\"on\":true}\ntoast_hover {\"on\":false}");

  // Clicks: the card, then the close button of the other card alone.
  x.move_pointer(first.first, first.second);
  run_for(150ms);
  x.click();
  EXPECT_EQ(calls_after(), "toast_hover {\"on\":true}\ntoast_click {\"tag\":\"a\"}");
  const auto close = centre_of(*page, x, ".card:nth-child(2) .close");
  x.move_pointer(close.first, close.second);
  run_for(150ms);
  x.click();
  EXPECT_EQ(calls_after(), "toast_close {\"tag\":\"b\\\"2\"}");
  x.move_pointer(first.first - 400, first.second);
  run_for(200ms);
  took();

  // Real keys, with the window in front and the focus put on a card or its close button.
  ASSERT_TRUE(x.activate(static_cast<::Window>(*handle)));
  run_for(200ms);
  struct Case {
    const char* focus;
    KeySym key;
    const char* sent;
  };
  const Case cases[] = {
      {".card", XK_Return, "toast_click {\"tag\":\"a\"}"},
      {".card", XK_space, "toast_click {\"tag\":\"a\"}"},
      {".card", XK_Escape, "toast_close {\"tag\":\"a\"}"},
      {".card .close", XK_Return, "toast_close {\"tag\":\"a\"}"},
      {".card .close", XK_space, "toast_close {\"tag\":\"a\"}"},
      {".card .close", XK_Escape, "toast_close {\"tag\":\"a\"}"},
      {".card .text", XK_Return, ""},  // not focusable: the key goes nowhere
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.focus) + " " + XKeysymToString(c.key));
    evaluate(*page, std::string("document.activeElement && document.activeElement.blur(); "
                                "const e = document.querySelector('") +
                        c.focus + "'); if (e.tabIndex >= 0) e.focus();");
    took();
    x.key(c.key);
    EXPECT_EQ(calls_after(), c.sent);
  }
}

TEST_F(ToastPageTest, ScreenshotOfThreeCards) {
  auto page = open_page(292);
  ASSERT_TRUE(page);
  send_list(*page, {item("3", "Mara Lind", "", "#7c5cff"), item("2", "design-review", kRedPixel),
                    Item{"1", "Joel",
                         "Can you share your screen? The build from this morning "
                         "fails on the second step for me.",
                         "", "", 0}});
  run_for(300ms);
  struct Shot {
    cairo_surface_t* surface = nullptr;
    bool done = false;
  } shot;
  webkit_web_view_get_snapshot(
      gtk::native_web_view(page->webview()), WEBKIT_SNAPSHOT_REGION_VISIBLE,
      WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* shot = static_cast<Shot*>(data);
        shot->surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        shot->done = true;
      },
      &shot);
  ASSERT_TRUE(run_until([&] { return shot.done; }));
  ASSERT_NE(shot.surface, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(shot.surface), 360);
  EXPECT_EQ(cairo_image_surface_get_height(shot.surface), 292);
  EXPECT_EQ(cairo_surface_write_to_png(shot.surface, "/tmp/kestrin-toasts.png"),
            CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(shot.surface);
}

}  // namespace
}  // namespace kestrin::shell::testing
