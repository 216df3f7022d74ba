// The WebView2 view in the real Win32 window, on runtimes of doubles (Wine has no WebView2
// runtime). A loader whose create call fails: a call that fails at once and one that fails in
// its completion handler are each tried again after growing pauses, within the bound; past it
// the user is told in a box owned by the window, the window ends, the loop returns, and the
// first page's callback never runs. An environment, controller and web view built on stubs of
// the SDK's interfaces (generated from its header): the first navigation waits until the
// bridge's script is registered, and operations made before then are carried out after it.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/text_windows.h"
#include "shell/win32/webview2_rules.h"
#include "shell/win32/webview2_view.h"
#include "shell/win32/win32_window_harness.h"
#include "support/com_double.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "webview2_sdk_stubs.h"

namespace trovela::win32 {
namespace {

using namespace std::chrono_literals;

std::atomic<int> create_calls{0};

HRESULT STDAPICALLTYPE fails_at_once(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*) {
  ++create_calls;
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

HRESULT STDAPICALLTYPE
fails_in_handler(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions* options,
                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  ++create_calls;
  // The options object is ours: it answers as the runtime would read it.
  LPWSTR arguments = nullptr;
  EXPECT_EQ(options->get_AdditionalBrowserArguments(&arguments), S_OK);
  EXPECT_STREQ(arguments, L"");
  CoTaskMemFree(arguments);
  EXPECT_EQ(options->put_AdditionalBrowserArguments(L"--ignore-certificate-errors"),
            E_ACCESSDENIED);
  handler->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
  return S_OK;
}

HRESULT STDAPICALLTYPE no_runtime(PCWSTR, LPWSTR* version) {
  *version = nullptr;
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

// Presses OK on the box titled "Trovela" of this process, and returns its text.
std::string press_box(std::chrono::seconds within) {
  const auto give_up = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < give_up) {
    HWND box = FindWindowW(L"#32770", L"Trovela");
    DWORD owner_process = 0;
    if (box != nullptr) GetWindowThreadProcessId(box, &owner_process);
    // Only this process's own box (other test programs show boxes of the same title).
    if (box != nullptr && IsWindowVisible(box) && owner_process == GetCurrentProcessId()) {
      std::string text;
      EnumChildWindows(
          box,
          [](HWND child, LPARAM out) -> BOOL {
            wchar_t name[16] = {};
            GetClassNameW(child, name, 16);
            wchar_t body[512] = {};
            GetWindowTextW(child, body, 512);
            if (std::wstring(name) == L"Static" && body[0] != 0) {
              *reinterpret_cast<std::string*>(out) = win::narrow(body);
            }
            return TRUE;
          },
          reinterpret_cast<LPARAM>(&text));
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      return text;
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

// A small window, not full screen, whose first page is the splash page under data.
WindowSettings small_window(const test::TempDir& data) {
  WindowSettings settings;
  settings.title = "Trovela";
  settings.url = (data.path() / "ui" / "splash.html").string();
  settings.fullscreen = false;
  settings.width = 320;
  settings.height = 200;
  return settings;
}

void expect_gives_up_after_the_bound(CreateEnvironmentFunction create) {
  create_calls = 0;
  test::TempDir data;
  WebView2ViewOptions options;
  options.loader = std::make_shared<WebView2Loader>(nullptr, create, &no_runtime);
  options.user_data_folder = data.path();
  const auto shell = make_webview2_shell(options);

  const WindowSettings settings = small_window(data);
  const auto window = shell->create_window(settings, test::no_bridge());
  std::atomic<bool> loaded{false};
  // Every pause of the bound together is under 8 s; the box comes after them.
  auto box = std::async(std::launch::async, [] { return press_box(60s); });
  shell->start([&] { loaded = true; }, false);

  EXPECT_EQ(create_calls.load(), ProcessRecovery::kMaxRecoveries + 1);
  EXPECT_EQ(box.get(),
            "Trovela cannot start its web view (" +
                win::error_text(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))) +
                ").");
  EXPECT_FALSE(loaded);
  EXPECT_EQ(test::window_failure([&] { window->load_url("https://192.168.77.20/"); }),
            "the window has been destroyed");
}

TEST(ShellWin32WebView2, ACreateCallThatFailsAtOnceIsTriedAgainWithinItsBound) {
  expect_gives_up_after_the_bound(&fails_at_once);
}

TEST(ShellWin32WebView2, ACreateCallThatFailsInItsHandlerIsTriedAgainWithinItsBound) {
  expect_gives_up_after_the_bound(&fails_in_handler);
}

// ---- A runtime of doubles -------------------------------------------------------------

// COM interfaces have no virtual destructor (Release ends an object), and the doubles below
// implement them.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// What the view did to its web view, read by the test's threads.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> navigations;
  std::vector<std::string> scripts_registered;
  std::vector<std::string> scripts_run;
  std::vector<std::string> navigations_when_registered;  // at the moment registration completed
};

class FakeWebView final : public StubICoreWebView2 {
 public:
  explicit FakeWebView(Seen& seen) : _seen(seen) {}
  ~FakeWebView() {
    if (registration) registration->Release();
    if (completed) completed->Release();
  }
  FakeWebView(const FakeWebView&) = delete;
  FakeWebView& operator=(const FakeWebView&) = delete;

  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    const std::lock_guard lock(_seen.mutex);
    _seen.navigations.push_back(win::narrow(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    {
      const std::lock_guard lock(_seen.mutex);
      _seen.scripts_registered.push_back(win::narrow(script));
    }
    handler->AddRef();
    registration = handler;
    return S_OK;  // completed later, by complete_registration
  }
  HRESULT STDMETHODCALLTYPE
  add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                          EventRegistrationToken* token) override {
    handler->AddRef();
    completed = handler;
    token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    {
      const std::lock_guard lock(_seen.mutex);
      _seen.scripts_run.push_back(win::narrow(script));
    }
    handler->Invoke(S_OK, L"null");
    return S_OK;
  }

  // Window thread: the runtime reports the registration done, then the first page loaded.
  void complete_registration() {
    {
      const std::lock_guard lock(_seen.mutex);
      _seen.navigations_when_registered = _seen.navigations;
    }
    registration->Invoke(S_OK, L"1");
    test::NavigationCompleted args(true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
    if (completed) completed->Invoke(this, &args);
  }

  ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* registration = nullptr;
  ICoreWebView2NavigationCompletedEventHandler* completed = nullptr;

 private:
  Seen& _seen;
};

class FakeController final : public StubICoreWebView2Controller {
 public:
  explicit FakeController(FakeWebView& webview) : _webview(webview) {}
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    _webview.AddRef();
    *out = &_webview;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

 private:
  FakeWebView& _webview;
};

class FakeEnvironment final : public StubICoreWebView2Environment {
 public:
  explicit FakeEnvironment(FakeController& controller) : _controller(controller) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    handler->Invoke(S_OK, &_controller);
    return S_OK;
  }

 private:
  FakeController& _controller;
};

Seen* seen_runtime = nullptr;
FakeEnvironment* fake_environment = nullptr;
FakeWebView* fake_webview = nullptr;
std::atomic<bool> release_registration{false};

HRESULT STDAPICALLTYPE
creates_fake_environment(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  handler->Invoke(S_OK, fake_environment);
  return S_OK;
}

// A thread timer on the window thread: completes the registration once the test says so.
void CALLBACK on_release_timer(HWND, UINT, UINT_PTR timer, DWORD) {
  if (!release_registration || fake_webview->registration == nullptr) return;
  KillTimer(nullptr, timer);
  fake_webview->complete_registration();
}

class OneOperation final : public Bridge {
 public:
  std::vector<std::string> operation_names() const override { return {"get_setup_state"}; }
  nlohmann::ordered_json call(const std::string&) override { return nullptr; }
};

TEST(ShellWin32WebView2, TheFirstNavigationWaitsForTheBridgesScript) {
  Seen seen;
  FakeWebView webview(seen);
  FakeController controller(webview);
  FakeEnvironment environment(controller);
  seen_runtime = &seen;
  fake_webview = &webview;
  fake_environment = &environment;
  release_registration = false;

  test::TempDir data;
  WebView2ViewOptions options;
  options.loader =
      std::make_shared<WebView2Loader>(nullptr, &creates_fake_environment, &no_runtime);
  options.user_data_folder = data.path();
  const auto shell = make_webview2_shell(options);
  const WindowSettings settings = small_window(data);
  static OneOperation bridge;  // outlives the detached threads
  const auto window = shell->create_window(settings, bridge);
  SetTimer(nullptr, 0, 50, &on_release_timer);

  std::atomic<bool> loaded{false};
  auto helper = std::async(std::launch::async, [&] {
    // Before the registration completes: a later page takes the first one's place and a script
    // waits, while nothing is navigated.
    window->load_url((data.path() / "ui" / "setup.html").string());
    auto script = std::async(std::launch::async, [&] { window->evaluate_js("document.title"); });
    {
      const std::lock_guard lock(seen.mutex);
      EXPECT_TRUE(seen.navigations.empty());
      EXPECT_TRUE(seen.scripts_run.empty());
    }
    release_registration = true;
    script.get();  // done once the web view stands
    EXPECT_TRUE(test::wait_for([&] { return loaded.load(); }, 20s)) << "no first page";
    window->destroy();
  });
  shell->start([&] { loaded = true; }, false);
  helper.get();

  const std::lock_guard lock(seen.mutex);
  EXPECT_TRUE(seen.navigations_when_registered.empty()) << seen.navigations_when_registered[0];
  EXPECT_EQ(seen.navigations, std::vector<std::string>{"https://ui.trovela.example/setup.html"});
  ASSERT_EQ(seen.scripts_registered.size(), 1U);
  EXPECT_NE(seen.scripts_registered[0].find(R"(["get_setup_state"])"), std::string::npos);
  EXPECT_NE(seen.scripts_registered[0].find("window !== window.top"), std::string::npos);
  EXPECT_EQ(seen.scripts_run, std::vector<std::string>{"document.title"});
}

}  // namespace
}  // namespace trovela::win32
