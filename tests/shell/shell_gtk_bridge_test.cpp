// The script bridge: results and failures as page script sees them, calls off the window's
// thread, and who may call: the launcher world on every top-level page, page script only on the
// trusted pages' top-level documents.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "shell/fixtures/window_harness.h"
#include "shell/gtk/page_trust.h"
#include "support/http_test_server.h"

namespace trovela::test {
namespace {

// One value of each JSON kind, plus non-ASCII letters, quotes and a closing script tag, which
// would break a result pasted unescaped into script text. The object keeps its keys sorted, so
// dump() gives one fixed text to compare with.
const nlohmann::json kRecord = {{"step", "discovering"},
                                {"progress", 42},
                                {"ok", true},
                                {"ip", nullptr},
                                {"list", {1, "two", 3.5}},
                                {"nested", {{"name", "Grüße \"quoted\" </script>"}}}};

class FakeBridge : public Bridge {
 public:
  std::vector<std::string> operation_names() const override {
    return {"get_record", "get_nothing", "fail", "slow", "whoami"};
  }
  nlohmann::ordered_json call(const std::string& name) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(name);
      threads_.insert(std::this_thread::get_id());
    }
    if (name == "get_record") return kRecord;
    if (name == "fail") throw std::runtime_error("the operation failed on purpose");
    if (name == "slow") {
      // As a window command that waits for a page: busy until the test lets it go, so that it is
      // still running whatever the test checks meanwhile takes. The bound only keeps a failed
      // test from hanging.
      slow_running_ = true;
      std::unique_lock lock(mutex_);
      slow_released_in_time_ = released_.wait_for(lock, 30s, [this] { return slow_released_; });
      slow_running_ = false;
    }
    return nullptr;
  }
  // Lets a running (or the next) slow call return.
  void release_slow() {
    {
      std::lock_guard lock(mutex_);
      slow_released_ = true;
    }
    released_.notify_all();
  }
  // Whether the last slow call returned because it was released, not at its bound.
  bool slow_released_in_time() {
    std::lock_guard lock(mutex_);
    return slow_released_in_time_;
  }
  int count(const std::string& name) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), name));
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    threads_.clear();
    slow_released_ = false;
    slow_released_in_time_ = false;
  }
  std::atomic<bool> slow_running_{false};

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool slow_released_ = false;
  bool slow_released_in_time_ = false;
  std::vector<std::string> calls_;
  std::set<std::thread::id> threads_;
};

// All tests here share one object, so the log is emptied on each fetch and counts start from zero.
FakeBridge& fake_bridge() {
  static auto* bridge = new FakeBridge;  // outlives every bridge-call thread
  bridge->reset();
  return *bridge;
}

// Calls an operation from page script and keeps the outcome on the document, where both worlds
// can read it: data-outcome-<op> = "ok:<json>" or "error:<message>".
std::string call_script(const std::string& op) {
  return "window.trovela.api." + op +
         "().then("
         "(r) => document.documentElement.setAttribute('data-outcome-" +
         op +
         "', 'ok:' + JSON.stringify(r)), "
         "(e) => document.documentElement.setAttribute('data-outcome-" +
         op + "', 'error:' + (e && e.message || e)));";
}

// The strict comparison also fails while the promise is pending, when the attribute is missing and
// reads as null.
std::string outcome_is(const std::string& op, const std::string& value) {
  return "document.documentElement.getAttribute('data-outcome-" + op + "') === " + js_string(value);
}

// String() turns a missing attribute into "null", so startsWith can be called before the outcome
// is there.
std::string outcome_starts(const std::string& op, const std::string& prefix) {
  return "String(document.documentElement.getAttribute('data-outcome-" + op + "')).startsWith(" +
         js_string(prefix) + ")";
}

TEST(ShellBridge, ResultsAndFailuresReachPageScriptInBothWorlds) {
  auto& bridge = fake_bridge();
  run_window(test_settings(fixture_page("index.html")), bridge, [&](Window& window) {
    const std::string record = kRecord.dump();
    for (ScriptWorld world : {ScriptWorld::page, ScriptWorld::launcher}) {
      SCOPED_TRACE(world == ScriptWorld::page ? "page world" : "launcher world");
      // Both worlds share the document, so outcomes left by the first pass would satisfy the
      // checks of the second.
      window.evaluate_js(
          "document.documentElement.removeAttribute('data-outcome-get_record');"
          "document.documentElement.removeAttribute('data-outcome-get_nothing');"
          "document.documentElement.removeAttribute('data-outcome-fail');");
      for (const char* op : {"get_record", "get_nothing", "fail"})
        window.evaluate_js(call_script(op), world);
      // Same keys and values: the page re-serialises the object it received.
      EXPECT_TRUE(page_holds(window, outcome_is("get_record", "ok:" + record)));
      EXPECT_TRUE(page_holds(window, outcome_is("get_nothing", "ok:null")));
      EXPECT_TRUE(page_holds(window, outcome_is("fail", "error:the operation failed on purpose")));
      EXPECT_TRUE(page_holds(window, "typeof window.trovela.api.whoami === 'function'", world));
    }
    // One call from each world, so no request was delivered twice.
    EXPECT_EQ(bridge.count("get_record"), 2);
  });
}

TEST(ShellBridge, CallsRunOffTheWindowThreadAndASlowCallFreezesNothing) {
  auto& bridge = fake_bridge();
  const auto loop_thread = std::this_thread::get_id();
  run_window(test_settings(fixture_page("index.html")), bridge, [&](Window& window) {
    // Released however the body ends, so that the slow call's thread never waits out its bound.
    struct ReleaseAtEnd {
      FakeBridge& bridge;
      ~ReleaseAtEnd() { bridge.release_slow(); }
    } release_at_end{bridge};
    window.evaluate_js(call_script("slow"));
    ASSERT_TRUE(wait_for([&] { return bridge.slow_running_.load(); }, 10s));
    // The window answers while the call is busy, and a second call runs alongside.
    window.evaluate_js("document.title = 'still working';");
    window.evaluate_js(call_script("whoami"));
    EXPECT_TRUE(page_holds(window, outcome_is("whoami", "ok:null")));
    EXPECT_TRUE(bridge.slow_running_.load());
    bridge.release_slow();
    EXPECT_TRUE(page_holds(window, outcome_is("slow", "ok:null")));
    EXPECT_TRUE(bridge.slow_released_in_time());
    const auto threads = bridge.threads();
    EXPECT_EQ(threads.size(), 2u);  // one thread per call
    EXPECT_EQ(threads.count(loop_thread), 0u);
  });
}

TEST(ShellBridge, PageScriptOfForeignDocumentsAndSubframesIsRefused) {
  auto& bridge = fake_bridge();
  // The frame tries every road to the bridge it can see and reports to its parent.
  const std::string frame = R"(<!DOCTYPE html><html><body><script>
    const report = [];
    report.push(typeof window.trovela === 'undefined' ? 'no-api' : 'api');
    try { top.trovela.api.get_record(); report.push('top-api'); } catch (e) { report.push('top-blocked'); }
    try {
      top.document.dispatchEvent(new CustomEvent('trovela-bridge-request',
          {detail: JSON.stringify({id: 'x', op: 'get_record'})}));
      report.push('event-sent');
    } catch (e) { report.push('event-blocked'); }
    parent.postMessage(report.join(','), '*');
  </script></body></html>)";
  const std::string foreign =
      "<!DOCTYPE html><html><head><title>foreign</title></head><body></body></html>";
  HttpTestServer server({{"/frame.html", frame}, {"/foreign.html", foreign}});
  run_window(test_settings(fixture_page("index.html")), bridge, [&](Window& window) {
    // A cross-origin frame inside a trusted page.
    window.evaluate_js(
        "window.addEventListener('message', (e) => "
        "document.documentElement.setAttribute('data-frame', String(e.data)));"
        "const f = document.createElement('iframe'); f.src = " +
        js_string(server.origin() + "/frame.html") + "; document.body.appendChild(f);");
    EXPECT_TRUE(page_holds(window,
                           "document.documentElement.getAttribute('data-frame') === "
                           "'no-api,top-blocked,event-blocked'"));

    // A foreign top-level document: the relay is refused, also when page script forges the
    // request event itself; the launcher world still serves the bar.
    window.load_url(server.origin() + "/foreign.html");
    ASSERT_TRUE(page_holds(window, "document.title === 'foreign'"));
    EXPECT_TRUE(page_holds(window,
                           "!(window.webkit && window.webkit.messageHandlers && "
                           "window.webkit.messageHandlers.trovela)"));
    window.evaluate_js(call_script("get_record"));
    EXPECT_TRUE(page_holds(window, outcome_starts("get_record", "error:")));
    window.evaluate_js(
        "document.addEventListener('trovela-bridge-response', (e) => "
        "document.documentElement.setAttribute('data-forged', String(e.detail)));"
        "document.dispatchEvent(new CustomEvent('trovela-bridge-request', "
        "{detail: JSON.stringify({id: 'forged', op: 'get_record'})}));");
    EXPECT_TRUE(page_holds(window,
                           "JSON.parse(document.documentElement.getAttribute("
                           "'data-forged')).ok === false"));
    EXPECT_EQ(bridge.count("get_record"), 0);

    window.evaluate_js(call_script("get_nothing"), ScriptWorld::launcher);
    EXPECT_TRUE(page_holds(window, outcome_is("get_nothing", "ok:null")));
    EXPECT_EQ(bridge.count("get_nothing"), 1);
  });
}

TEST(ShellBridge, TrustedPagesAreTheLocalDirectoryAndTheServerOriginExactly) {
  gtk::PageTrust trust;
  trust.local_dir = "/opt/trovela/ui";
  trust.server = gtk::parse_server_origin("192.168.77.10");
  ASSERT_TRUE(trust.server.has_value());
  struct Case {
    const char* uri;
    bool trusted;
  };
  const Case cases[] = {
      {"file:///opt/trovela/ui/setup.html", true},
      {"file:///opt/trovela/ui/sub/page.html?x=1#y", true},
      {"file:///opt/trovela/ui/../secret.html", false},
      {"file:///opt/trovela/ui-evil/setup.html", false},
      {"file:///opt/trovela/ui", false},
      {"file:///opt/trovela/ui%2F..%2Fsecret.html", false},
      {"https://192.168.77.10/", true},
      {"https://192.168.77.10:443/app?x", true},
      {"https://192.168.77.10:8443/", false},
      {"http://192.168.77.10/", false},
      {"https://192.168.77.100/", false},
      {"https://192.168.77.10.evil.example/", false},
      {"https://user@192.168.77.10.evil.example/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(gtk::is_trusted_page(c.uri, trust), c.trusted);
  }
  // A port given with the host is the origin's port.
  const auto with_port = gtk::parse_server_origin("127.0.0.1:8443");
  ASSERT_TRUE(with_port.has_value());
  EXPECT_EQ(with_port->port, 8443);
  EXPECT_TRUE(gtk::is_server_uri("https://127.0.0.1:8443/x", *with_port));
  // Without a port the address means 443, which is not the 8443 of this origin.
  EXPECT_FALSE(gtk::is_server_uri("https://127.0.0.1/x", *with_port));
  // The text must be a bare host with an optional port; an empty text, a path, user information or
  // a query gives no origin.
  for (const char* bad : {"", "host/path", "user@host", "host?x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(gtk::parse_server_origin(bad).has_value());
  }
  // A link meant for a new window opens in place only for web addresses and the local pages.
  const Case in_place[] = {
      {"https://192.168.77.10/app", true},
      {"https://elsewhere.example/page", true},
      {"HTTPS://elsewhere.example/", true},
      {"file:///opt/trovela/ui/setup.html", true},
      {"file:///etc/passwd", false},
      {"file:///opt/trovela/ui/../../../etc/passwd", false},
      {"http://192.168.77.10/", false},
      {"data:text/html,<title>x</title>", false},
      {"javascript:alert(1)", false},
      {"blob:https://192.168.77.10/1234", false},
      {"about:blank", false},
      {"https:///nohost", false},
      {"", false},
  };
  // The trusted field holds the expected answer of may_open_in_place here. That rule is wider for
  // https, where any host will do and the scheme's case does not matter, but http is refused even
  // for the server's own address.
  for (const auto& c : in_place) {
    SCOPED_TRACE(std::string("in place: ") + c.uri);
    EXPECT_EQ(gtk::may_open_in_place(c.uri, trust), c.trusted);
  }
  // Without a local first page, no file is trusted.
  EXPECT_TRUE(gtk::local_page_dir("https://192.168.77.10").empty());
  // The result has no trailing slash, the same form as local_dir above.
  EXPECT_EQ(gtk::local_page_dir("/opt/trovela/ui/splash.html"), "/opt/trovela/ui");
}

}  // namespace
}  // namespace trovela::test
