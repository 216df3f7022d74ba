// A page that cannot go on by itself: an endless script ended and reloaded, crashes reloaded
// after growing pauses up to a bound and then left to the owner, a dialog of the trusted page
// closed before a move, and a home that cannot keep cookies.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/fixtures/window_harness.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace trovela::test {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts an endless script on the page from a thread of its own (the evaluation never answers)
// and waits until the page's script thread runs it: the script first asks `signal` for a page.
std::thread start_endless_script(Window& window, const HttpTestServer& signal) {
  const std::string script = "try { const r = new XMLHttpRequest(); r.open('GET', " +
                             js_string(signal.url("/spin")) +
                             ", false); r.send(); } catch (e) {} for (;;) {}";
  return std::thread([&window, script] {
    try {
      window.evaluate_js(script);
    } catch (const WindowError&) {  // NOLINT(bugprone-empty-catch): the page never answers
    }
  });
}

TEST(ShellRecovery, AnEndlessScriptIsEndedAndThePageReloaded) {
  GtkShellOptions options;
  options.operation_deadline = 3s;
  options.page_hang_after = 3s;
  const auto shell = test_shell_with(options);
  const HttpTestServer signal;
  run_window(*shell, test_settings(fixture_page("index.html")), no_bridge(), [&](Window& window) {
    std::atomic<int> reloads{0};
    window.set_reload_handler([&] { ++reloads; });
    window.load_url(fixture_page("second.html").string());
    ASSERT_TRUE(page_holds(window, "document.title === 'second'"));
    window.evaluate_js("window.before_hang = true;");
    std::thread spin = start_endless_script(window, signal);
    const bool spinning = signal.wait_for_requests(1, 10s);
    const auto hang_began = Clock::now();
    if (!spinning) spin.join();
    ASSERT_TRUE(spinning);
    EXPECT_TRUE(wait_for([&] { return reloads.load() == 1; }, 30s));
    EXPECT_TRUE(page_holds(window,
                           "document.title === 'second' && document.readyState === 'complete' && "
                           "window.before_hang === undefined",
                           ScriptWorld::page, 15s));
    std::printf("[ FIGURE ] endless script to the page loaded again: %.1f s (allowance 3 s)\n",
                seconds_since(hang_began));
    spin.join();
  });
}

TEST(ShellRecovery, CrashesInARowArePacedAndBoundedThenTheOwnerIsTold) {
  GtkShellOptions options;
  options.recovery = gtk::RecoveryPolicy{2, 400ms, 30s, std::chrono::minutes(2)};
  const auto shell = test_shell_with(options);
  run_window(*shell, test_settings(fixture_page("index.html")), no_bridge(), [&](Window& window) {
    std::atomic<int> reloads{0};
    std::mutex mutex;
    std::vector<std::string> lost;
    window.set_reload_handler([&] { ++reloads; });
    window.set_page_lost_handler([&](const std::string& why) {
      std::lock_guard lock(mutex);
      lost.push_back(why);
    });
    window.load_url(fixture_page("second.html").string());
    std::vector<double> pauses;
    for (int crash = 1; crash <= 3; ++crash) {
      SCOPED_TRACE("crash " + std::to_string(crash));
      ASSERT_TRUE(page_holds(window, "document.title === 'second'", ScriptWorld::page, 15s));
      const auto processes = web_processes();
      ASSERT_FALSE(processes.empty());
      const auto killed = Clock::now();
      for (const int pid : processes) kill(pid, SIGKILL);  // our own children, by id
      if (crash <= 2) {
        ASSERT_TRUE(wait_for([&] { return reloads.load() == crash; }, 15s));
        pauses.push_back(seconds_since(killed));
      }
    }
    // The third crash in a row is past the bound: no reload, the owner is told once.
    EXPECT_TRUE(wait_for(
        [&] {
          std::lock_guard lock(mutex);
          return !lost.empty();
        },
        15s));
    ASSERT_EQ(pauses.size(), 2u);
    EXPECT_GE(pauses[0], 0.4);
    EXPECT_GE(pauses[1], 0.8);  // doubled
    EXPECT_EQ(reloads.load(), 2);
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(lost.size(), 1u);
      EXPECT_NE(lost[0].find("crashed 3 times in a row"), std::string::npos) << lost[0];
    }
    // The owner moves on, and the window shows its page.
    window.load_url(fixture_page("index.html").string());
    EXPECT_TRUE(page_holds(window, "document.title === 'index'", ScriptWorld::page, 15s));
  });
}

TEST(ShellRecovery, ADialogOfTheTrustedPageNeitherHoldsAMoveNorCountsAsAHang) {
  GtkShellOptions options;
  options.page_hang_after = 2s;
  const auto shell = test_shell_with(options);
  const HttpTestServer signal;
  // The launcher's own pages are trusted: their dialogs are drawn and wait for a person.
  run_window(*shell, test_settings(fixture_page("index.html")), no_bridge(), [&](Window& window) {
    std::atomic<int> reloads{0};
    window.set_reload_handler([&] { ++reloads; });
    ASSERT_TRUE(page_holds(window, "document.readyState === 'complete'"));
    window.evaluate_js("setTimeout(() => { try { const r = new XMLHttpRequest(); r.open('GET', " +
                       js_string(signal.url("/dialog")) +
                       ", false); r.send(); } catch (e) {} alert('Till closing soon'); }, 0);");
    ASSERT_TRUE(signal.wait_for_requests(1, 10s));
    // Open well past the hang allowance, the dialog is a person's to answer, not a hang.
    EXPECT_FALSE(wait_for([&] { return reloads.load() > 0; }, 5s));
    const auto moved = Clock::now();
    window.load_url(fixture_page("second.html").string());
    EXPECT_TRUE(page_holds(window, "document.title === 'second'", ScriptWorld::page, 15s));
    std::printf("[ FIGURE ] move past an open dialog: %.1f s\n", seconds_since(moved));
    EXPECT_EQ(reloads.load(), 0);
  });
}

// Every button inside `widget`, internal children included (WebKit draws its dialogs as
// children of the view), each with a reference of the caller's.
void collect_buttons(GtkWidget* widget, std::vector<GtkWidget*>& buttons) {
  if (GTK_IS_BUTTON(widget)) {
    buttons.push_back(GTK_WIDGET(g_object_ref(widget)));
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        collect_buttons(child, *static_cast<std::vector<GtkWidget*>*>(data));
      },
      &buttons);
}

// Clicks every button of every window. The buttons are gathered first: a click may end its
// dialog, and the walk must not go on inside a container that is being destroyed.
void click_buttons() {
  std::vector<GtkWidget*> buttons;
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at != nullptr; at = at->next)
    collect_buttons(GTK_WIDGET(at->data), buttons);
  g_list_free(windows);
  for (GtkWidget* button : buttons) {
    if (gtk_widget_get_parent(button) != nullptr) gtk_button_clicked(GTK_BUTTON(button));
    g_object_unref(button);
  }
}

TEST(ShellRecovery, ADialogTheUserAnsweredIsLetGoWithoutClosingAnything) {
  GtkShellOptions options;
  options.operation_deadline = 2s;  // the checks below wait on the page while its dialog is open
  options.page_hang_after = 2s;
  const auto shell = test_shell_with(options);
  run_window(*shell, test_settings(fixture_page("index.html")), no_bridge(), [&](Window& window) {
    ASSERT_TRUE(page_holds(window, "document.readyState === 'complete'"));
    window.evaluate_js(
        "setTimeout(() => { alert('Till closing soon'); document.title = 'answered'; }, 0);");
    // The user answers it: a click on its button, once WebKit has drawn it inside the view.
    EXPECT_TRUE(wait_for(
        [&] {
          on_gtk_thread([] { click_buttons(); });
          return page_holds(window, "document.title === 'answered'", ScriptWorld::page, 500ms);
        },
        15s));
    testing::internal::CaptureStdout();
    window.load_url(fixture_page("second.html").string());
    EXPECT_TRUE(page_holds(window, "document.title === 'second'", ScriptWorld::page, 15s));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("[App] Dialog of the page closed"), std::string::npos) << out;
  });
}

TEST(ShellRecovery, AHomeThatCannotKeepCookiesStillShowsPagesAndSaysSoOnce) {
  const TempDir dir("trovela-shell-home-");
  const auto not_a_folder = dir.path() / "file";
  std::FILE* file = std::fopen(not_a_folder.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  ScopedEnv env;
  env.set("XDG_DATA_HOME", (not_a_folder / "data").string());
  HttpTestServer server(std::map<std::string, std::string>{
      {"/", "<!DOCTYPE html><html><head><title>site</title></head><body></body></html>"}});
  testing::internal::CaptureStdout();
  run_window(test_settings(server.origin() + "/"), no_bridge(), [](Window& window) {
    ASSERT_TRUE(page_holds(window, "document.title === 'site'"));
    window.evaluate_js("document.cookie = 'kept=yes; max-age=3600; path=/';");
    EXPECT_TRUE(page_holds(window, "document.cookie.includes('kept=yes')"));
  });
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string line = "[App] Cookies and page storage are kept for this run only";
  const auto at = out.find(line);
  EXPECT_NE(at, std::string::npos) << out;
  if (at != std::string::npos) {
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace trovela::test
