// Kiosk manners of the real window: nobody but the user presses the bar's buttons, a link meant
// for a new window reaches only web addresses and the local pages, the page stays at 100 % (keys,
// wheel, pinch), no context menu, no dialogs of foreign pages, and the desktop's close request
// reaches the owner.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "shell/fixtures/window_harness.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace trovela::test {
namespace {

// The operations the bridge offers to the bar. RecordingBridge counts calls to them by name, so a
// test can tell the expected call from any other.
const std::vector<std::string> kBarOperations = {"go_back",   "go_forward",   "refresh",  "go_home",
                                                 "reconnect", "toggle_theme", "minimize", "close"};

class RecordingBridge : public Bridge {
 public:
  std::vector<std::string> operation_names() const override { return kBarOperations; }
  nlohmann::ordered_json call(const std::string& name) override {
    std::lock_guard lock(mutex_);
    ++calls_[name];
    return nullptr;
  }
  int count(const std::string& name) {
    std::lock_guard lock(mutex_);
    // A name that was never called gets an entry of 0, which leaves total() unchanged.
    return calls_[name];
  }
  int total() {
    std::lock_guard lock(mutex_);
    int sum = 0;
    for (const auto& [name, n] : calls_) sum += n;
    return sum;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> calls_;
};

// The bridge is shared by the tests of this program, so its counts are cleared on each fetch.
// Inside the body the name means the static pointer, not this function.
RecordingBridge& bridge() {
  static auto* bridge = new RecordingBridge;  // outlives every bridge-call thread
  bridge->reset();
  return *bridge;
}

// Real input through the X server, as a user's keyboard and mouse give it.
void xdo(const std::string& arguments) { run_command("xdotool " + arguments); }

// GTK thread. The window's web view.
WebKitWebView* shown_view() {
  // Stays null when no top-level window has a web view as its direct child. The pointer is
  // borrowed from the window, so callers must not unref it.
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
    if (!GTK_IS_BIN(item->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  // Frees the list alone; the windows in it belong to GTK.
  g_list_free(windows);
  return found;
}

double zoom_level() {
  double level = -1;
  // The lambda writes to a local variable by reference, which relies on on_gtk_thread returning
  // only after the lambda has run.
  on_gtk_thread([&] { level = webkit_web_view_get_zoom_level(shown_view()); });
  return level;
}

// The text of a page-script expression's value in the page shown ("<error>" when it threw).
std::string page_value(const std::string& expression) {
  struct Result {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::string> text;
  };
  // Shared, because the callback may come after the wait below has given up. Its own reference
  // keeps the result alive until then.
  auto result = std::make_shared<Result>();
  // String() gives numbers, booleans and null a text form too.
  const std::string script = "String(" + expression + ")";
  on_gtk_thread([&] {
    // No world is named, so the script runs in the page's own world and sees variables that tests
    // put there, such as keys or menus.
    webkit_web_view_evaluate_javascript(
        shown_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
          // Takes over the heap-allocated reference made for this call, so it is released on every
          // way out of the callback.
          std::unique_ptr<std::shared_ptr<Result>> kept(
              static_cast<std::shared_ptr<Result>*>(data));
          // Gives null when the script threw, which leaves the text at "<error>".
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
          std::string text = "<error>";
          if (value != nullptr) {
            gchar* chars = jsc_value_to_string(value);
            text = chars;
            g_free(chars);
            g_object_unref(value);
          }
          std::lock_guard lock((*kept)->mutex);
          (*kept)->text = text;
          (*kept)->done.notify_all();
        },
        new std::shared_ptr<Result>(result));
  });
  std::unique_lock lock(result->mutex);
  // The callback needs the GTK loop to run, so page_value must not be called on the GTK thread: it
  // would hold up its own answer until the ten seconds are over.
  result->done.wait_for(lock, 10s, [&] { return result->text.has_value(); });
  return result->text.value_or("<no answer>");
}

// The centre of the element that selector finds, in screen pixels (the window is full screen at
// the top-left corner).
std::string centre_of(const std::string& selector) {
  const std::string box =
      "document.querySelector(" + js_string(selector) + ").getBoundingClientRect()";
  // Gives "x y", ready for xdotool's mousemove: a box with left 100, width 50, top 10 and height
  // 20 gives "125 20". Rounding keeps the coordinates whole.
  return page_value("Math.round(" + box + ".left + " + box + ".width / 2) + ' ' + Math.round(" +
                    box + ".top + " + box + ".height / 2)");
}

// A file that cannot be opened gives an empty text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kForeign =
    "<!DOCTYPE html><html><head><title>foreign</title></head>"
    "<body style='margin:0;height:100%;background:#fff'></body></html>";

TEST(ShellKiosk, OnlyTheUsersClickPressesTheBarsButtonsOnAForeignPage) {
  auto& calls = bridge();
  HttpTestServer server({{"/", kForeign}});
  const std::string bar =
      read_file(std::filesystem::path(TROVELA_SOURCE_DIR) / "src/control_bar.js");
  run_window(test_settings(fixture_page("index.html")), calls, [&](Window& window) {
    window.load_url(server.origin() + "/");
    ASSERT_TRUE(
        page_holds(window, "document.title === 'foreign' && document.readyState === 'complete'"));
    window.evaluate_js(bar, ScriptWorld::launcher);
    ASSERT_TRUE(page_holds(window, "document.getElementById('trovela-control-bar') !== null"));

    // The foreign page's own script presses every button, in every way it can.
    window.evaluate_js(
        "window.updateStatus = undefined;"
        "for (const b of document.querySelectorAll('#trovela-control-bar button')) {"
        "  b.click();"
        "  b.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}));"
        "  b.dispatchEvent(new PointerEvent('click', {bubbles: true}));"
        "}"
        "document.documentElement.dataset.pressed = '1';");
    ASSERT_TRUE(page_holds(window, "document.documentElement.dataset.pressed === '1'"));
    std::this_thread::sleep_for(500ms);  // time for bridge calls that must not come
    EXPECT_EQ(calls.total(), 0);

    // The user's click on the close button reaches the bridge.
    xdo("mousemove 640 3");
    ASSERT_TRUE(page_holds(
        window, "document.getElementById('trovela-control-bar').classList.contains('visible')"));
    // Slid in: a click at the button's centre lands where the button stays.
    ASSERT_TRUE(page_holds(window,
                           "(() => { const bar = document.getElementById('trovela-control-bar');"
                           " return bar.getBoundingClientRect().top === 0 &&"
                           " bar.getAnimations().length === 0; })()"));
    const std::string at = centre_of("#trovela-control-bar button.bad");
    xdo("mousemove " + at + " click 1");
    EXPECT_TRUE(wait_for([&] { return calls.count("close") == 1; }, 5s)) << "close at " << at;
    EXPECT_EQ(calls.total(), 1);
  });
}

TEST(ShellKiosk, NewWindowLinksOpenInPlaceOnlyForWebAddressesAndLocalPages) {
  run_window(test_settings(fixture_page("links.html")), bridge(), [&](Window& window) {
    ASSERT_TRUE(
        page_holds(window, "document.title === 'links' && document.readyState === 'complete'"));
    // Each link is clicked on the same page in turn, which works because a refused link leaves
    // that page in place.
    for (const char* refused : {"#to-file", "#to-data", "#to-http"}) {
      SCOPED_TRACE(refused);
      xdo("mousemove " + centre_of(refused) + " click 1");
      std::this_thread::sleep_for(1500ms);  // time for a load that must not come
      // Checks the title and the last part of the path together, so neither a replaced document
      // nor a changed address goes unnoticed.
      EXPECT_EQ(page_value("document.title + ' ' + location.pathname.split('/').pop()"),
                "links links.html");
    }
    // A local page opens in place: the click did reach the link.
    xdo("mousemove " + centre_of("#to-local") + " click 1");
    EXPECT_TRUE(page_holds(window, "document.title === 'second'"));
  });
}

TEST(ShellKiosk, ThePageStaysAtItsOwnScaleWhateverKeysWheelOrPinchAsk) {
  run_window(test_settings(fixture_page("index.html")), bridge(), [&](Window& window) {
    ASSERT_TRUE(page_holds(window, "document.readyState === 'complete'"));
    window.evaluate_js(
        "window.keys = []; document.addEventListener('keydown', (e) => keys.push(e.key));"
        "window.wheels = 0; document.addEventListener('wheel', () => ++wheels);");
    // Three measures, because the ways of scaling show up in different places: a pinch changes
    // visualViewport.scale, while page zoom changes the widths in CSS pixels.
    const std::string at_scale_one =
        "visualViewport.scale + ' ' + innerWidth + ' ' + document.documentElement.clientWidth";
    const std::string unscaled = page_value(at_scale_one);
    // The expected widths need a screen 1280 pixels wide and no visible scroll bar taking up room.
    ASSERT_EQ(unscaled, "1 1280 1280");
    // Wheel events go to the window under the pointer, so it has to rest on the page.
    xdo("mousemove 640 400");

    struct Case {
      const char* name;
      std::function<void()> ask;
    };
    // In X, buttons 4 and 5 are the wheel turned up and down. xdotool has no touch gestures, so
    // both pinches are built as GDK events and handed to GTK directly.
    const Case cases[] = {
        {"Ctrl and plus, equal, keypad plus",
         [] { xdo("key ctrl+plus ctrl+equal ctrl+KP_Add ctrl+plus"); }},
        {"Ctrl and minus, keypad minus", [] { xdo("key ctrl+minus ctrl+KP_Subtract ctrl+minus"); }},
        {"Ctrl and 0", [] { xdo("key ctrl+0"); }},
        {"Ctrl and wheel", [] { xdo("keydown ctrl click 4 click 4 click 4 click 5 keyup ctrl"); }},
        {"touchpad pinch",
         [] {
           on_gtk_thread([] {
             GtkWidget* view = GTK_WIDGET(shown_view());
             GdkDevice* pointer =
                 gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
             const std::pair<GdkTouchpadGesturePhase, double> steps[] = {
                 {GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 1.0},
                 {GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 1.5},
                 {GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 2.5},
                 {GDK_TOUCHPAD_GESTURE_PHASE_END, 2.5}};
             for (const auto& [phase, scale] : steps) {
               GdkEvent* event = gdk_event_new(GDK_TOUCHPAD_PINCH);
               // gdk_event_free drops a reference to the window, so the event needs one of its
               // own.
               event->touchpad_pinch.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
               event->touchpad_pinch.phase = phase;
               event->touchpad_pinch.n_fingers = 2;
               // The scale is relative to the start of the gesture, not to the previous step: 2.5
               // asks for two and a half times the size.
               event->touchpad_pinch.scale = scale;
               event->touchpad_pinch.x = 640;
               event->touchpad_pinch.y = 400;
               event->touchpad_pinch.time = GDK_CURRENT_TIME;
               gdk_event_set_device(event, pointer);
               gtk_main_do_event(event);
               gdk_event_free(event);
             }
           });
         }},
        {"touchscreen pinch",
         [] {
           on_gtk_thread([] {
             GtkWidget* view = GTK_WIDGET(shown_view());
             GdkDevice* pointer =
                 gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
             // Two fingers that move apart: begin, a few updates, end.
             auto* first = reinterpret_cast<GdkEventSequence*>(0x1);
             // A sequence is an opaque id that tells one finger from another; two different
             // non-null values are enough.
             auto* second = reinterpret_cast<GdkEventSequence*>(0x2);
             const auto touch = [&](GdkEventType type, GdkEventSequence* finger, double x) {
               GdkEvent* event = gdk_event_new(type);
               event->touch.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
               event->touch.sequence = finger;
               event->touch.x = x;
               event->touch.y = 400;
               // The window sits at the top-left corner of the screen, so its coordinates are used
               // as root coordinates too.
               event->touch.x_root = x;
               event->touch.y_root = 400;
               event->touch.time = GDK_CURRENT_TIME;
               // Just one finger of a touch may also act as the mouse pointer.
               event->touch.emulating_pointer = finger == first;
               gdk_event_set_device(event, pointer);
               gdk_event_set_source_device(event, pointer);
               gtk_main_do_event(event);
               gdk_event_free(event);
             };
             touch(GDK_TOUCH_BEGIN, first, 600);
             touch(GDK_TOUCH_BEGIN, second, 680);
             // The fingers go from 600 and 680 to 400 and 880, so their distance grows from 80 to
             // 480 pixels, a sixfold pinch.
             for (int step = 1; step <= 10; ++step) {
               touch(GDK_TOUCH_UPDATE, first, 600 - 20 * step);
               touch(GDK_TOUCH_UPDATE, second, 680 + 20 * step);
               // This lambda occupies the GTK thread, so work queued by one step is run here
               // before the next step is sent.
               while (g_main_context_iteration(nullptr, FALSE)) {
               }
             }
             touch(GDK_TOUCH_END, first, 400);
             touch(GDK_TOUCH_END, second, 880);
           });
         }},
    };
    int marker = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      c.ask();
      // A plain key after the gesture: once the page has it, the gesture has been handled.
      const std::string key = std::to_string(++marker % 10);
      // The digits 1 to 6 serve one case each, so a key left from an earlier case cannot pass for
      // this one, nor can the 0 of "Ctrl and 0".
      xdo("key " + key);
      EXPECT_TRUE(page_holds(window, "keys.includes('" + key + "')")) << page_value("keys");
      std::this_thread::sleep_for(300ms);  // a scale change lands asynchronously
      // The web view's own zoom level; the comparison after it also catches a pinch, which scales
      // the page without changing this level.
      EXPECT_EQ(zoom_level(), 1.0);
      EXPECT_EQ(page_value(at_scale_one), unscaled);
    }
    // The plain wheel still scrolls: it reaches the page.
    xdo("click 5");
    EXPECT_TRUE(page_holds(window, "wheels > 0"));
  });
}

// GTK thread. Menus on screen: a context menu is a popup window holding a GtkMenu.
int menus_shown() {
  int count = 0;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    // Windows of closed menus may stay in the list while hidden, so only visible ones count.
    if (!gtk_widget_get_visible(widget) || !GTK_IS_BIN(widget)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    if (child != nullptr && GTK_IS_MENU(child)) ++count;
  }
  g_list_free(windows);
  return count;
}

TEST(ShellKiosk, NoContextMenuOnAnyPage) {
  HttpTestServer server({{"/", kForeign}});
  run_window(test_settings(fixture_page("index.html")), bridge(), [&](Window& window) {
    const std::pair<std::string, const char*> pages[] = {
        {fixture_page("second.html").string(), "second"}, {server.origin() + "/", "foreign"}};
    for (const auto& [page, title] : pages) {
      SCOPED_TRACE(page);
      window.load_url(page);
      ASSERT_TRUE(page_holds(
          window, "document.readyState === 'complete' && document.title === " + js_string(title)));
      window.evaluate_js(
          "window.menus = 0; document.addEventListener('contextmenu', () => ++menus);");
      xdo("mousemove 640 400 click 3");
      // The page's own handler still hears the right click.
      EXPECT_TRUE(page_holds(window, "menus === 1"));
      std::this_thread::sleep_for(500ms);
      int shown = -1;
      on_gtk_thread([&] { shown = menus_shown(); });
      EXPECT_EQ(shown, 0);
      if (shown != 0) xdo("key Escape");
    }
  });
}

TEST(ShellKiosk, AFileDraggedFromAnotherProgramIsNotLoaded) {
  const TempDir dir("trovela-drop-");
  std::ofstream(dir / "dropped.html") << "<!DOCTYPE html><title>dropped</title>";
  const auto begun = dir / "begun";
  // Beside the other program's window, so that both are on screen.
  auto settings = test_settings(fixture_page("index.html"));
  settings.fullscreen = false;
  settings.on_top = false;
  settings.width = 1000;
  settings.height = 760;
  run_window(settings, bridge(), [&](Window& window) {
    ASSERT_TRUE(
        page_holds(window, "document.title === 'index' && document.readyState === 'complete'"));
    window.evaluate_js(
        "window.drops = 0; document.addEventListener('dragover', (e) => e.preventDefault());"
        "document.addEventListener('drop', () => ++drops);");
    const std::string uri = "file://" + (dir / "dropped.html").string();
    const pid_t source = fork();
    ASSERT_GE(source, 0);
    if (source == 0) {
      execl(TROVELA_DRAG_SOURCE, TROVELA_DRAG_SOURCE, uri.c_str(), begun.c_str(), nullptr);
      _exit(127);
    }
    // Where the drag starts, the pointer is over the other program's window (or the window
    // manager's frame around it), placed and stacked as it will stay.
    std::string under;
    EXPECT_TRUE(wait_for(
        [&] {
          const std::string id = x_window_of("trovela drag source");
          if (id.empty()) return false;
          const std::string at = run_command("xdotool mousemove 1175 175 getmouselocation --shell");
          const auto window_at = at.find("WINDOW=");
          if (window_at == std::string::npos) return false;
          const std::string pointed =
              at.substr(window_at + 7, at.find('\n', window_at) - window_at - 7);
          char hex[32];
          std::snprintf(hex, sizeof hex, "0x%lx ", std::strtoul(id.c_str(), nullptr, 10));
          under = run_command("xwininfo -tree -id " + pointed);
          return pointed == id || under.find(hex) != std::string::npos;
        },
        10s))
        << under;
    xdo("mousemove 1175 175 mousedown 1 mousemove 1165 180 sleep 0.2 mousemove 1100 250 sleep 0.2 "
        "mousemove 700 350 sleep 0.3 mousemove 500 400 sleep 0.3 mousemove 495 400 sleep 0.3 "
        "mouseup 1");
    // The other program sees the drag begin once it has read the pointer's moves.
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(begun); }, 10s))
        << "the drag never started";
    std::this_thread::sleep_for(1500ms);  // time for a load that must not come
    EXPECT_EQ(page_value("document.title + ' ' + window.drops"), "index 0");
    kill(source, SIGTERM);  // our own child, by pid
    waitpid(source, nullptr, 0);
  });
}

TEST(ShellKiosk, ForeignPagesGetNoDialogsWhileLocalPagesKeepTheirs) {
  const auto shell = test_shell_with(GtkShellOptions{std::chrono::milliseconds(5000)});
  HttpTestServer server({{"/", kForeign}});
  run_window(*shell, test_settings(fixture_page("index.html")), bridge(), [&](Window& window) {
    // A foreign page: every dialog is answered at once, as dismissed.
    window.load_url(server.origin() + "/");
    ASSERT_TRUE(page_holds(window, "document.title === 'foreign'"));
    EXPECT_NO_THROW(window.evaluate_js(
        "document.title = [alert('a'), confirm('b'), prompt('c', 'd')].map(String).join(',');"));
    EXPECT_TRUE(page_holds(window, "document.title === 'undefined,false,null'"));

    // A local page keeps WebKit's dialog, inside the window: while it waits for the user,
    // operations that need the page fail at the deadline; answered, the page goes on.
    window.load_url(fixture_page("second.html").string());
    ASSERT_TRUE(page_holds(window, "document.title === 'second'"));
    EXPECT_THROW(window.evaluate_js("alert('local'); document.title = 'answered';"), WindowError);
    EXPECT_THROW(window.evaluate_js("1"), WindowError);
    xdo("key Return");
    EXPECT_TRUE(page_holds(window, "document.title === 'answered'"));
  });
}

TEST(ShellKiosk, TheDesktopsCloseRequestReachesTheOwner) {
  struct Case {
    const char* name;
    bool handler;
    std::function<void()> ask;
  };
  const Case cases[] = {
      {"Alt+F4, with a close handler", true, [] { xdo("key alt+F4"); }},
      {"SIGTERM of the session, with a close handler", true, [] { kill(getpid(), SIGTERM); }},
      {"Alt+F4, without a close handler", false, [] { xdo("key alt+F4"); }},
  };
  const auto loop_thread = std::this_thread::get_id();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> asked{0};
    std::atomic<bool> off_loop{false};
    std::atomic<bool> ended{false};
    run_window(test_settings(fixture_page("index.html")), bridge(), [&](Window& window) {
      if (c.handler) {
        window.set_close_handler([&] {
          off_loop = std::this_thread::get_id() != loop_thread;
          ++asked;
          window.destroy();  // the owner's close: what close_app does after stopping the monitor
        });
      }
      ASSERT_TRUE(page_holds(window, "document.readyState === 'complete'"));
      // Alt+F4 goes to the window the window manager has made active.
      const auto active = [] { return is_active_x_window(x_window_of("Trovela shell test")); };
      ASSERT_TRUE(wait_for(active, 10s)) << run_command("xprop -root _NET_ACTIVE_WINDOW");
      c.ask();
      ended = wait_for(
          [&] {
            try {
              (void)window.is_fullscreen();
              return false;
            } catch (const WindowError&) {
              return true;  // destroyed
            }
          },
          10s);
    });
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(asked.load(), c.handler ? 1 : 0);
    if (c.handler) {
      EXPECT_TRUE(off_loop.load());
    }
  }
}

}  // namespace
}  // namespace trovela::test
