// The window itself under a real X display with a window manager: settings as the window
// manager sees them, the start-up callable, the thread model, script evaluation, destruction and
// recovery from a dead web process.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "shell/fixtures/window_harness.h"
#include "shell/gtk/main_thread_queue.h"
#include "support/http_test_server.h"
#include "support/test_ca.h"

namespace trovela::test {
namespace {

bool wrapper_display() { return std::getenv("TROVELA_USE_DISPLAY") == nullptr; }

// True in a Wayland session (tests/support/with_wayland.sh): no X window manager to ask.
bool on_wayland() {
  const char* backend = std::getenv("GDK_BACKEND");
  return backend != nullptr && std::string(backend) == "wayland";
}

// The window titled `title` as the compositor last configured it, read from GDK on the window's
// thread: the shell's own flag stands for its request until the answer comes, this is the answer.
struct Shown {
  bool fullscreen = false;
  int width = 0;
  int height = 0;
};

Shown shown_on_wayland(const std::string& title) {
  Shown shown;
  on_gtk_thread([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next) {
      const char* its_title = gtk_window_get_title(GTK_WINDOW(at->data));
      GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(at->data));
      if (its_title == nullptr || title != its_title || surface == nullptr) continue;
      shown.fullscreen = (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      shown.width = gdk_window_get_width(surface);
      shown.height = gdk_window_get_height(surface);
    }
    g_list_free(windows);
  });
  return shown;
}

std::string describe(const Shown& shown) {
  return std::string(shown.fullscreen ? "full screen, " : "not full screen, ") +
         std::to_string(shown.width) + "x" + std::to_string(shown.height);
}

// Full screen and covering the output of with_wayland.sh (a size held by stale hints would not).
bool fills_the_output(const Shown& shown) {
  return shown.fullscreen && (!wrapper_display() || (shown.width == 1280 && shown.height == 720));
}
bool is_a_normal_window(const Shown& shown) {
  return !shown.fullscreen && !(shown.width == 1280 && shown.height == 720);
}

TEST(ShellWindow, PrimaryScreenSizeIsTheDisplays) {
  const auto size = test_shell().primary_screen_size();
  ASSERT_TRUE(size.has_value());
  if (wrapper_display()) {
    // The screen with_display.sh creates, or the output of with_wayland.sh.
    EXPECT_EQ(*size, on_wayland() ? std::make_pair(1280, 720) : std::make_pair(1280, 800));
  } else {
    EXPECT_GT(size->first, 0);
    EXPECT_GT(size->second, 0);
  }
}

TEST(ShellWindow, SettingsReachTheWindowManagerAndTheScreen) {
  const std::string title = "Trovela window settings";
  auto settings = test_settings(fixture_page("index.html"), title);
  if (on_wayland()) {
    // Full screen is the compositor's to grant and GTK reports it; the rest is X11 state.
    run_window(settings, no_bridge(), [&](Window& window) {
      Shown shown;
      const auto full = [&] { return fills_the_output(shown = shown_on_wayland(title)); };
      const auto normal = [&] { return is_a_normal_window(shown = shown_on_wayland(title)); };
      ASSERT_TRUE(wait_for(full, 10s)) << describe(shown);
      EXPECT_TRUE(window.is_fullscreen());
      // Each request the moment the compositor has answered the one before: Weston ignores a
      // request that reaches it before the frame applying its last answer.
      for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        window.toggle_fullscreen();
        EXPECT_FALSE(window.is_fullscreen());
        ASSERT_TRUE(wait_for(normal, 10s)) << describe(shown);
        EXPECT_FALSE(window.is_fullscreen());
        window.toggle_fullscreen();
        ASSERT_TRUE(wait_for(full, 10s)) << describe(shown);
        EXPECT_TRUE(window.is_fullscreen());
      }
      // Back to back: the second request overtakes the answer to the first, which must neither
      // undo it nor leave the window with a size the full-screen state does not allow.
      window.toggle_fullscreen();
      window.toggle_fullscreen();
      EXPECT_TRUE(window.is_fullscreen());
      window.toggle_fullscreen();
      ASSERT_TRUE(wait_for(normal, 10s)) << describe(shown);
      window.toggle_fullscreen();
      ASSERT_TRUE(wait_for(full, 10s)) << describe(shown);
      EXPECT_TRUE(window.is_fullscreen());
    });
    GTEST_SKIP() << "on Wayland a client cannot keep itself above others, and the window "
                    "manager's state flags, frame and size hints are X11 properties; only full "
                    "screen was checked";
  }
  run_window(settings, no_bridge(), [&](Window& window) {
    std::string id;
    ASSERT_TRUE(wait_for([&] { return !(id = x_window_of(title)).empty(); }, 10s));
    auto state = [&] { return run_command("xprop -id " + id + " _NET_WM_STATE"); };
    ASSERT_TRUE(wait_for(
        [&] { return state().find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; }, 10s))
        << state();
    EXPECT_NE(state().find("_NET_WM_STATE_ABOVE"), std::string::npos) << state();
    EXPECT_TRUE(window.is_fullscreen());
    // Frameless: Motif hints with the decorations field (third value) at 0.
    const auto motif = run_command("xprop -id " + id + " _MOTIF_WM_HINTS");
    EXPECT_NE(motif.find("= 0x2, 0x0, 0x0"), std::string::npos) << motif;
    // The page covers the whole screen: its colour at the corners and the centre.
    ASSERT_TRUE(page_holds(window, "document.readyState === 'complete'"));
    const std::string shot = std::string(TROVELA_BINARY_DIR) + "/shell_window_screenshot.png";
    std::string pixels;
    const auto page_colour_everywhere = [&] {
      run_command("import -window root " + shot);
      pixels.clear();
      for (const char* at : {"2+2", "1277+797", "640+400"}) {
        pixels += run_command("convert " + shot + " -crop 1x1+" + at + " -depth 8 txt:-");
      }
      std::size_t count = 0;
      for (auto at = pixels.find("#1E40AF"); at != std::string::npos;
           at = pixels.find("#1E40AF", at + 1)) {
        ++count;
      }
      return count == 3;
    };
    if (wrapper_display() && !run_command("command -v import convert").empty()) {
      EXPECT_TRUE(wait_for(page_colour_everywhere, 10s)) << pixels;
    }

    window.toggle_fullscreen();
    EXPECT_FALSE(window.is_fullscreen());
    EXPECT_TRUE(wait_for(
        [&] { return state().find("_NET_WM_STATE_FULLSCREEN") == std::string::npos; }, 10s))
        << state();
    EXPECT_FALSE(window.is_fullscreen());
    EXPECT_TRUE(wait_for(
        [&] {
          return run_command("xprop -id " + id + " WM_NORMAL_HINTS").find("maximum size") !=
                 std::string::npos;
        },
        10s));
    // Not resizable out of full screen: the minimum and maximum size hints are equal.
    const auto hints = run_command("xprop -id " + id + " WM_NORMAL_HINTS");
    const auto min_at = hints.find("minimum size: ");
    const auto max_at = hints.find("maximum size: ");
    ASSERT_NE(min_at, std::string::npos) << hints;
    ASSERT_NE(max_at, std::string::npos) << hints;
    EXPECT_EQ(hints.substr(min_at + 14, hints.find('\n', min_at) - min_at - 14),
              hints.substr(max_at + 14, hints.find('\n', max_at) - max_at - 14))
        << hints;

    window.toggle_fullscreen();
    EXPECT_TRUE(wait_for(
        [&] { return state().find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; }, 10s))
        << state();
    EXPECT_TRUE(window.is_fullscreen());
  });
}

// What a later start of the launcher asks for: back from minimised or a normal window to full
// screen, in front.
TEST(ShellWindow, PresentRestoresRaisesAndFillsTheScreen) {
  const std::string title = "Trovela window present";
  if (on_wayland()) {
    // The compositor's answers show in GDK's state; a minimised window does not (xdg-shell
    // reports no minimised state), so minimising is checked on X11 only.
    run_window(test_settings(fixture_page("index.html"), title), no_bridge(), [&](Window& window) {
      Shown shown;
      const auto full = [&] { return fills_the_output(shown = shown_on_wayland(title)); };
      const auto normal = [&] { return is_a_normal_window(shown = shown_on_wayland(title)); };
      ASSERT_TRUE(wait_for(full, 10s)) << describe(shown);
      window.present();
      EXPECT_TRUE(window.is_fullscreen());
      // Out of full screen, and brought back the moment the compositor has answered.
      for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        window.toggle_fullscreen();
        ASSERT_TRUE(wait_for(normal, 10s)) << describe(shown);
        window.present();
        EXPECT_TRUE(window.is_fullscreen());
        ASSERT_TRUE(wait_for(full, 10s)) << describe(shown);
      }
    });
    return;
  }
  run_window(test_settings(fixture_page("index.html"), title), no_bridge(), [&](Window& window) {
    std::string id;
    ASSERT_TRUE(wait_for([&] { return !(id = x_window_of(title)).empty(); }, 10s));
    auto state = [&] { return run_command("xprop -id " + id + " _NET_WM_STATE"); };
    auto has = [&](const char* flag) { return state().find(flag) != std::string::npos; };
    auto active = [&] { return is_active_x_window(id); };
    ASSERT_TRUE(wait_for([&] { return has("_NET_WM_STATE_FULLSCREEN"); }, 10s)) << state();
    struct Case {
      const char* name;
      std::function<void()> away;
      const char* away_flag;  // the state the window manager shows while away
    };
    const std::vector<Case> cases = {
        {"minimised", [&] { window.minimize(); }, "_NET_WM_STATE_HIDDEN"},
        {"out of full screen, then minimised",
         [&] {
           window.toggle_fullscreen();
           window.minimize();
         },
         "_NET_WM_STATE_HIDDEN"},
        {"out of full screen", [&] { window.toggle_fullscreen(); }, nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.away();
      if (c.away_flag != nullptr) {
        ASSERT_TRUE(wait_for([&] { return has(c.away_flag); }, 10s)) << state();
      } else {
        ASSERT_TRUE(wait_for([&] { return !has("_NET_WM_STATE_FULLSCREEN"); }, 10s)) << state();
      }
      window.present();
      EXPECT_TRUE(wait_for(
          [&] { return !has("_NET_WM_STATE_HIDDEN") && has("_NET_WM_STATE_FULLSCREEN"); }, 10s))
          << state();
      EXPECT_TRUE(window.is_fullscreen());
      EXPECT_TRUE(wait_for(active, 10s)) << run_command("xprop -root _NET_ACTIVE_WINDOW");
    }
  });
}

TEST(ShellWindow, StartUpRunsOnceOffTheLoopThreadAndDestroyEndsTheLoop) {
  const auto run =
      run_window(test_settings(fixture_page("index.html")), no_bridge(), [](Window& window) {
        // Later loads do not run the start-up callable again.
        window.load_url(fixture_page("second.html").string());
        EXPECT_TRUE(page_holds(window,
                               "document.title === 'second' && "
                               "document.readyState === 'complete'"));
        window.load_url(fixture_page("index.html").string());
        EXPECT_TRUE(page_holds(window, "document.title === 'index'"));
      });
  // start() returned: the window was destroyed and the loop ended.
  EXPECT_EQ(run.on_loaded_calls, 1);
  EXPECT_NE(run.body_thread, run.loop_thread);
  EXPECT_NE(run.body_thread, std::thread::id());
}

TEST(ShellWindow, OperationsFromManyThreadsAllRunOnTheWindow) {
  run_window(test_settings(fixture_page("index.html")), no_bridge(), [](Window& window) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    std::vector<std::thread> threads;
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          try {
            window.evaluate_js("window.count = (window.count || 0) + 1;");
            window.evaluate_js("document.documentElement.dataset.seen = '1';",
                               ScriptWorld::launcher);
            (void)window.is_fullscreen();
            (void)window.last_load_failed();
          } catch (const WindowError& e) {
            std::lock_guard lock(failures_mutex);
            failures.push_back(e.what());
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_TRUE(page_holds(window, "window.count === " + std::to_string(kThreads * kRounds) +
                                       " && document.documentElement.dataset.seen === '1'"));
  });
}

TEST(ShellWindow, EvaluationFailuresCarryTheScriptsText) {
  run_window(test_settings(fixture_page("index.html")), no_bridge(), [](Window& window) {
    struct Case {
      const char* script;
      ScriptWorld world;
      const char* failure;  // nullptr: succeeds
    };
    const Case cases[] = {
        {"throw new Error('boom-1234')", ScriptWorld::page, "boom-1234"},
        {"no_such_function_here()", ScriptWorld::page, "no_such_function_here"},
        {"throw new TypeError('launcher-side')", ScriptWorld::launcher, "launcher-side"},
        {"(((", ScriptWorld::page, "SyntaxError"},
        // A value that cannot travel back is no failure of the script.
        {"document.body", ScriptWorld::page, nullptr},
        {"window", ScriptWorld::launcher, nullptr},
        {"42", ScriptWorld::page, nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.script);
      if (c.failure == nullptr) {
        EXPECT_NO_THROW(window.evaluate_js(c.script, c.world));
        continue;
      }
      try {
        window.evaluate_js(c.script, c.world);
        ADD_FAILURE() << "no failure reported";
      } catch (const WindowError& e) {
        EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
      }
    }
  });
}

// A page script that keeps the page's script thread busy for `seconds` (a runaway script, as far
// as the window can tell). It first asks `signal` for a page, synchronously: the request's arrival
// tells the test that the script runs, which asking the page itself could tell only once the
// script has ended.
std::string spin_script(const HttpTestServer& signal, int seconds) {
  return "try { const r = new XMLHttpRequest(); r.open('GET', " +
         js_string(signal.url("/spinning")) +
         ", false); r.send(); } catch (e) {}"
         "const end = Date.now() + " +
         std::to_string(seconds * 1000) + "; while (Date.now() < end) {}";
}

TEST(ShellWindow, AfterDestroyEveryOperationFailsAndWaitersAreReleased) {
  std::shared_ptr<Window> kept;
  const HttpTestServer signal;
  // A CA the window would take, so that trust_server fails for the window's end alone.
  const ServerCa ca{TestAuthority("Trovela Test CA").certificate_pem(), "ca.crt"};
  run_window(test_settings(fixture_page("index.html")), no_bridge(), [&](Window& window) {
    // A caller still waiting for its script when the window goes is released with an error.
    std::atomic<int> outcome{0};  // 1: returned, 2: WindowError
    ASSERT_TRUE(page_holds(window, "document.readyState === 'complete'"));
    std::thread waiter([&] {
      try {
        window.evaluate_js(spin_script(signal, 20));
        outcome = 1;
      } catch (const WindowError&) {
        outcome = 2;
      }
    });
    // Destroyed while the waiter's script runs, long before it ends.
    EXPECT_TRUE(signal.wait_for_requests(1, 10s));
    window.destroy();
    waiter.join();
    EXPECT_EQ(outcome.load(), 2);

    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"is_fullscreen", [&] { (void)window.is_fullscreen(); }},
        {"toggle_fullscreen", [&] { window.toggle_fullscreen(); }},
        {"load_url", [&] { window.load_url(fixture_page("second.html").string()); }},
        {"evaluate_js", [&] { window.evaluate_js("1"); }},
        {"minimize", [&] { window.minimize(); }},
        {"present", [&] { window.present(); }},
        {"destroy", [&] { window.destroy(); }},
        {"trust_server", [&] { window.trust_server("127.0.0.1", ca); }},
        {"last_load_failed", [&] { (void)window.last_load_failed(); }},
        {"set_reload_handler", [&] { window.set_reload_handler([] {}); }},
        {"set_page_lost_handler", [&] { window.set_page_lost_handler([](const std::string&) {}); }},
    };
    for (const auto& [name, operation] : operations) {
      SCOPED_TRACE(name);
      EXPECT_THROW(operation(), WindowError);
    }
  });
}

TEST(ShellWindow, ABusyPageFailsOperationsAtTheDeadlineAndTheQueueKeepsWorking) {
  // The window's own hang watch is off: this page is to stay busy, not be ended.
  const auto shell = test_shell_with(GtkShellOptions{std::chrono::milliseconds(3000), 0ms});
  const HttpTestServer signal;
  run_window(*shell, test_settings(fixture_page("index.html")), no_bridge(), [&](Window& window) {
    ASSERT_TRUE(page_holds(window, "document.readyState === 'complete'"));
    // The page's script thread stays busy well past the deadline of every call below, however
    // slowly they come.
    constexpr int kSpinSeconds = 20;
    std::atomic<int> busy_outcome{0};  // 1: returned, 2: WindowError
    std::thread busy([&] {
      try {
        window.evaluate_js(spin_script(signal, kSpinSeconds));
        busy_outcome = 1;
      } catch (const WindowError&) {
        busy_outcome = 2;
      }
    });
    // The calls below queue behind the running spin, not ahead of it.
    const bool spinning = signal.wait_for_requests(1, 10s);
    if (!spinning) busy.join();
    ASSERT_TRUE(spinning);

    // Callers on several threads (the monitor, a bridge call, ...) each get the deadline's
    // failure while the page spins; operations that need no page script still work.
    std::vector<std::thread> callers;
    std::mutex mutex;
    std::vector<std::string> failures;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        try {
          window.evaluate_js("window.updateStatus && window.updateStatus('disconnected')");
          std::lock_guard lock(mutex);
          failures.push_back("(no failure)");
        } catch (const WindowError& e) {
          std::lock_guard lock(mutex);
          failures.push_back(e.what());
        }
      });
    }
    for (auto& caller : callers) caller.join();
    ASSERT_EQ(failures.size(), 4u);
    for (const auto& failure : failures) {
      EXPECT_NE(failure.find("did not answer within 3 s"), std::string::npos) << failure;
    }
    busy.join();
    EXPECT_EQ(busy_outcome.load(), 2);
    EXPECT_NO_THROW((void)window.is_fullscreen());
    EXPECT_NO_THROW((void)window.last_load_failed());
    EXPECT_THROW(window.evaluate_js("1"), WindowError);

    // Released, the page answers again; the late completions of the failed calls change
    // nothing.
    EXPECT_TRUE(page_holds(window, "document.title === 'index'", ScriptWorld::page,
                           std::chrono::seconds(kSpinSeconds + 10)));
    window.evaluate_js("document.title = 'answered';");
    EXPECT_TRUE(page_holds(window, "document.title === 'answered'"));
  });
}

// The queue's deadline on its own: the test's thread plays the GTK thread and decides when the
// loop turns.
TEST(ShellWindow, AfterTheDeadlineQueuedWorkIsDroppedAndALateCompletionChangesNothing) {
  // Wide enough that work the loop turns for is always picked up in time, however loaded the
  // machine; what is then left open still completes too late.
  gtk::MainThreadQueue queue(std::chrono::milliseconds(2000));
  const auto turn_loop_until = [](const std::function<bool()>& done,
                                  std::chrono::milliseconds longest = 10s) {
    const auto give_up = std::chrono::steady_clock::now() + longest;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(5ms);
    }
  };
  struct Case {
    const char* name;
    bool loop_turns;  // false: the GTK thread is stuck while the caller waits
  };
  for (const Case c : {Case{"work queued behind a stuck loop", false},
                       Case{"work that completes too late", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ran{0};
    std::shared_ptr<Outcome> left_open;
    std::mutex mutex;
    std::string failure;
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      try {
        queue.run([&](const std::shared_ptr<Outcome>& outcome) {
          ++ran;
          std::lock_guard lock(mutex);
          left_open = outcome;  // completed later, as a WebKit callback would
        });
      } catch (const WindowError& e) {
        std::lock_guard lock(mutex);
        failure = e.what();
      }
      returned = true;
    });
    if (c.loop_turns) {
      turn_loop_until([&] { return returned.load(); });
    } else {
      while (!returned.load()) std::this_thread::sleep_for(5ms);
      turn_loop_until([] { return false; },
                      300ms);  // the loop turns again after the caller gave up
    }
    caller.join();
    EXPECT_NE(failure.find("did not answer within 2 s"), std::string::npos) << failure;
    EXPECT_EQ(ran.load(), c.loop_turns ? 1 : 0);
    std::lock_guard lock(mutex);
    if (left_open) {
      left_open->succeed(true);  // the late completion
      EXPECT_FALSE(left_open->ok());
    }
  }
  // The queue goes on serving.
  std::atomic<bool> returned{false};
  bool value = false;
  std::thread caller([&] {
    value = queue.run([](const std::shared_ptr<Outcome>& outcome) { outcome->succeed(true); });
    returned = true;
  });
  turn_loop_until([&] { return returned.load(); });
  caller.join();
  EXPECT_TRUE(value);
  queue.close();
}

TEST(ShellWindow, DeadWebProcessReloadsThePageAndCallsTheReloadHandler) {
  const auto loop_thread = std::this_thread::get_id();
  run_window(test_settings(fixture_page("index.html")), no_bridge(), [&](Window& window) {
    std::atomic<int> reloads{0};
    std::atomic<bool> off_loop{false};
    window.set_reload_handler([&] {
      off_loop = std::this_thread::get_id() != loop_thread;
      ++reloads;
    });
    window.load_url(fixture_page("second.html").string());
    ASSERT_TRUE(page_holds(window, "document.title === 'second'"));
    window.evaluate_js("window.before_crash = true;");
    const auto processes = web_processes();
    ASSERT_FALSE(processes.empty());
    for (pid_t pid : processes) kill(pid, SIGKILL);  // our own children, by pid
    EXPECT_TRUE(wait_for([&] { return reloads.load() == 1; }, 10s));
    EXPECT_TRUE(off_loop.load());
    // The same page again, in a fresh document.
    EXPECT_TRUE(page_holds(window,
                           "document.title === 'second' && document.readyState === 'complete' && "
                           "window.before_crash === undefined",
                           ScriptWorld::page, 15s));
    // The page cannot open another window.
    EXPECT_TRUE(page_holds(window, "window.open('index.html') === null"));
  });
}

TEST(ShellWindow, CookiesAndStorageOutliveTheWindow) {
  HttpTestServer server(std::map<std::string, std::string>{
      {"/", "<!DOCTYPE html><html><head><title>site</title></head><body></body></html>"}});
  const auto settings = test_settings(server.origin() + "/");
  run_window(settings, no_bridge(), [](Window& window) {
    ASSERT_TRUE(page_holds(window, "document.title === 'site'"));
    window.evaluate_js(
        "document.cookie = 'kept=yes; max-age=3600; path=/'; localStorage.setItem('kept', 'yes');");
    EXPECT_TRUE(page_holds(window, "document.cookie.includes('kept=yes')"));
  });
  // WebKit's network process writes page storage to disk in batches, a moment after the page
  // wrote it, and at the latest when the program ends. Both windows here share one process, so
  // the second could otherwise open the storage before that write and start without the value.
  EXPECT_TRUE(wait_for([&] { return local_storage_on_disk(server.origin(), "kept", "yes"); }, 10s));
  EXPECT_FALSE(local_storage_on_disk(server.origin(), "kept", "no"));
  // A new window, as after a restart of the program.
  run_window(settings, no_bridge(), [](Window& window) {
    ASSERT_TRUE(page_holds(window, "document.title === 'site'"));
    EXPECT_TRUE(page_holds(window, "document.cookie.includes('kept=yes')"));
    EXPECT_TRUE(page_holds(window, "localStorage.getItem('kept') === 'yes'"));
  });
}

}  // namespace
}  // namespace trovela::test
