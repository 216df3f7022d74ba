// The certificate worker: one thread that downloads, checks, remembers and installs, reporting
// through its callables.
#include "certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "support/certificate_fixture.h"
#include "support/http_test_server.h"
#include "support/test_ca.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;
using test::CertificateTest;
using test::HttpTestServer;
using test::kCertificatePem;
using test::read_file;
using test::split_lines;
using test::write_file;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------------------------
// The worker

// Records the worker's calls from the certificate thread; the test waits on it.
class Recorder {
 public:
  // Called on the certificate thread while the test thread may be reading, so the append happens
  // under the lock.
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Hands out a copy made under the lock. The caller can index and compare it freely even if the
  // certificate thread is still adding.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Mutable because events() is const and still has to lock.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// True once pred holds, false when the deadline passed first.
template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the deadline is looked at, so one that already holds returns at
  // once, and one that comes true during the last sleep still counts.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Each case makes one step of the run fail, or none, and compares the complete ordered list of
// calls, so a missing, extra or misplaced report fails the case too.
TEST_F(CertificateTest, WorkerOutcomes) {
  HttpTestServer server;
  server.route("/ca.crt", HttpTestServer::respond(200, test::make_certificate("Shop CA").der));
  HttpTestServer not_found;
  // The 404 answer carries a certificate text as its body, so it is the status that has to stop
  // the run.
  not_found.route("/ca.crt", HttpTestServer::respond(404, std::string(kCertificatePem)));
  const std::string path = (cert_dir_ / "ca_127_0_0_1.crt").string();

  // The first list is taken by value: the shared prefixes below stay as they are while longer
  // lists are built from them.
  auto concat = [](std::vector<std::string> first, const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };
  // The prefixes are named after their first and last percent. A case picks the one that ends at
  // the step it reaches: a failed download stops after 30, so it expects p10_30 and then the
  // error.
  const std::vector<std::string> p10_30 = {"progress 10 Connecting...",
                                           "progress 30 Downloading..."};
  const std::vector<std::string> p10_55 = concat(p10_30, {"progress 55 Verifying..."});
  const std::vector<std::string> p10_75 = concat(p10_55, {"progress 75 Installing..."});
  const std::vector<std::string> p10_100 = concat(p10_75, {"progress 100 Complete"});

  struct Case {
    std::string label;
    bool answer_404 = false;
    bool update_tool = true;        // update-ca-certificates is on PATH
    bool delete_at_check = false;   // the stored file is removed before the check
    bool user_dir_blocked = false;  // a file stands where ~/.local/share/ca-certificates goes
    bool folder_gone = false;       // the certificate folder is a file by the time of the save
    // No report carries -1, so by default none throws. With 75, the report is recorded first and
    // then throws, which gives p10_75 followed by "error report 75 failed".
    int progress_throws_at = -1;    // the report whose progress call fails
    bool complete_throws = false;
    // Counts from the first call: 1 makes only the first call throw, 2 makes the first two throw.
    int error_failures = 0;  // how many calls of on_error fail
    std::vector<std::string> expected;
    // Left empty, the kind is not checked for that case.
    std::optional<CaFault> kind = std::nullopt;  // of the first failure reported
    bool thread_failure_logged = false;
  };
  const std::vector<Case> cases = {
      {.label = "success", .expected = concat(p10_100, {"complete " + path})},
      {.label = "404",
       .answer_404 = true,
       .expected = concat(p10_30, {"error Download failed"}),
       .kind = CaFault::download},
      {.label = "file deleted before the check",
       .delete_at_check = true,
       .expected = concat(p10_55, {"error Invalid certificate"}),
       .kind = CaFault::invalid},
      {.label = "no update-ca-certificates: installed all the same",
       .update_tool = false,
       .expected = concat(p10_100, {"complete " + path})},
      // A home that cannot be written costs one line: the window trusts the stored CA file.
      {.label = "the user's copy cannot be made: installed all the same",
       .user_dir_blocked = true,
       .expected = concat(p10_100, {"complete " + path})},
      // A certificate folder that cannot be written is the till's fault, not the server's.
      {.label = "the certificate folder cannot be written",
       .folder_gone = true,
       .expected = concat(p10_30, {"error <folder message>"}),
       .kind = CaFault::folder},
      {.label = "first report fails",
       .progress_throws_at = 10,
       .expected = {"progress 10 Connecting...", "error report 10 failed"}},
      {.label = "report 75 fails",
       .progress_throws_at = 75,
       .expected = concat(p10_75, {"error report 75 failed"}),
       .kind = CaFault::other},
      {.label = "complete fails",
       .complete_throws = true,
       .expected = concat(p10_100, {"complete " + path, "error complete failed"})},
      {.label = "error callable fails once",
       .answer_404 = true,
       .error_failures = 1,
       .expected = concat(p10_30, {"error Download failed", "error error call 1 failed"})},
      {.label = "error callable fails twice",
       .answer_404 = true,
       .error_failures = 2,
       .expected = concat(p10_30, {"error Download failed", "error error call 1 failed"}),
       .thread_failure_logged = true},
      {.label = "error callable fails for a raised failure",
       .complete_throws = true,
       .error_failures = 1,
       .expected = concat(p10_100, {"complete " + path, "error complete failed"}),
       .thread_failure_logged = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share the fixture's folders, so each starts by clearing what the one before left.
    // A tool still lying in bin_ would defeat the case that runs without it.
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    if (c.update_tool) add_tool("update-ca-certificates");
    // Removing a file that does not exist is no error here, so the first case needs no special
    // handling.
    fs::remove(path);
    fs::remove_all(home_ / ".local");
    // With a plain file named .local, no folder below it can be created. The line above has to
    // clear the name first, as an earlier case may have left a directory there.
    if (c.user_dir_blocked) write_file(home_ / ".local", "");

    // Shared ownership, because the callables are copied into a thread that outlives the worker
    // object and, if the wait below fails, this loop pass as well.
    auto recorder = std::make_shared<Recorder>();
    auto error_calls = std::make_shared<std::atomic<int>>(0);
    auto kinds = std::make_shared<Recorder>();  // the kind of each failure reported
    // Held by the callables only: it expires when the certificate thread has let them go.
    auto token = std::make_shared<int>(0);
    // Watches the token without keeping it alive.
    const std::weak_ptr<int> thread_alive = token;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    {
      CertificateWorker worker("127.0.0.1", c.answer_404 ? not_found.port() : server.port(),
                               services_);
      // The callables hold the case by value, not by reference, since they may run after the loop
      // has moved on. They never read the token: capturing it is enough to tie its lifetime to
      // theirs.
      worker.start(
          [recorder, c, token](const CertProgress& progress) {
            recorder->add("progress " + std::to_string(progress.percent) + " " + progress.message);
            // Report 30 comes before the save, so swapping the folder for a plain file here makes
            // the write itself fail.
            if (progress.percent == 30 && c.folder_gone) {
              fs::remove_all(config::CERT_PATH);
              std::ofstream(config::CERT_PATH) << "";
            }
            // Report 55 comes after the save and before the check, the one moment at which the
            // stored file can vanish between the two.
            if (progress.percent == 55 && c.delete_at_check) {
              fs::remove(config::CERT_PATH / "ca_127_0_0_1.crt");
            }
            if (progress.percent == c.progress_throws_at) {
              throw std::runtime_error("report " + std::to_string(progress.percent) + " failed");
            }
          },
          [recorder, c, token](const ServerCa& stored) {
            // Recorded before the throw, so a failing completion still shows as "complete" and is
            // followed by the error it caused.
            recorder->add("complete " + stored.file.string());
            if (c.complete_throws) throw std::runtime_error("complete failed");
          },
          [recorder, c, token, error_calls, kinds](const CaFailure& failure) {
            recorder->add("error " + failure.text);
            // The new value is this call's own number, starting at 1, and the message thrown below
            // quotes it.
            const int call = ++*error_calls;
            kinds->add(std::to_string(static_cast<int>(failure.kind)));
            // After a 404 with one failure allowed, call 1 throws and its message comes back as
            // call 2, which returns. With two, call 2 throws as well and the thread logs it
            // instead of reporting a third time. A failure raised by a callable gets one report
            // only, so there a single throw already ends in the log.
            if (call <= c.error_failures) {
              throw std::runtime_error("error call " + std::to_string(call) + " failed");
            }
          });
    }  // the worker object is gone; its thread runs on with its own copies
    // The test's own reference has to go first. While it is held the token cannot expire, and the
    // wait would run to its limit.
    token.reset();
    // Once the token has expired no callable is left to run, so the recorded lists are final.
    const bool ended = eventually([&] { return thread_alive.expired(); });
    ::testing::internal::GetCapturedStdout();
    // Both captures end before the assertion that may leave the test. One left open would swallow
    // later output and make the next capture abort.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << "the certificate thread did not end";

    std::vector<std::string> events = recorder->events();
    // The message ends in a reason that depends on the system, so only its start is compared. The
    // last event is then replaced by the placeholder from the table, and the whole list can be
    // compared as in the other cases.
    if (c.folder_gone) {
      // Turns the file back into a directory for the cases that follow.
      fs::remove(config::CERT_PATH);
      fs::create_directory(config::CERT_PATH);
      ASSERT_EQ(events.size(), c.expected.size());
      EXPECT_THAT(events.back(), StartsWith("error Cannot write the certificate folder " +
                                            config::CERT_PATH.string() + " ("));
      events.back() = c.expected.back();
    }
    if (c.expected.back() == "error <installer message>") {
      ASSERT_EQ(events.size(), c.expected.size());
      EXPECT_THAT(events.back(), StartsWith("error "));
      EXPECT_NE(events.back(), "error Installed");
      EXPECT_GT(events.back().size(), std::string("error ").size());
      events.back() = c.expected.back();
    }
    EXPECT_EQ(events, c.expected);
    // Only the first failure's kind is compared. Later entries stem from an error callable that
    // threw.
    if (c.kind) {
      const std::vector<std::string> reported = kinds->events();
      ASSERT_FALSE(reported.empty());
      EXPECT_EQ(reported.front(), std::to_string(static_cast<int>(*c.kind)));
    }
    // The log line is expected only where the error callable failed with no further report to
    // follow. In every other case standard error has to stay empty, so a stray message fails it.
    if (c.thread_failure_logged) {
      EXPECT_THAT(err, HasSubstr("[Cert] Certificate thread ended: error call "));
    } else {
      EXPECT_THAT(err, IsEmpty());
    }
  }
}

// One worker run to its end: its calls in order, and what it printed.
struct WorkerRun {
  std::vector<std::string> events;
  std::string out;
};
// Runs one worker and blocks until its thread has released the callables, so the next step can
// change folders and servers without racing it.
WorkerRun run_worker(const std::string& ip, int port, const std::optional<CaTrust>& trust,
                     const CertificateServices& services) {
  auto recorder = std::make_shared<Recorder>();
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> thread_alive = token;
  ::testing::internal::CaptureStdout();
  {
    CertificateWorker worker(ip, port, services);
    // Has to be set before start(), because the thread works on its own copies from then on.
    // Without a value the manager keeps the trust it was built with.
    if (trust) worker.manager.trust = *trust;
    worker.start(
        [recorder, token](const CertProgress& progress) {
          recorder->add("progress " + std::to_string(progress.percent) + " " + progress.message);
        },
        [recorder, token](const ServerCa& stored) {
          // The text handed on is the stored file's, byte for byte.
          recorder->add(
              "complete " + stored.file.string() +
              (read_file(stored.file) == stored.pem ? "" : " (its text is not the stored file's)"));
        },
        [recorder, token](const CaFailure& failure) { recorder->add("error " + failure.text); });
  }
  token.reset();
  const bool ended = eventually([&] { return thread_alive.expired(); });
  // Members in braces are filled from left to right: the events are copied, then the capture ends,
  // both before the check below.
  WorkerRun run{recorder->events(), ::testing::internal::GetCapturedStdout()};
  // An EXPECT, since a fatal assertion cannot be used in a function that returns a value.
  EXPECT_TRUE(ended) << "the certificate thread did not end";
  return run;
}

// The steps form one story and run in order: each starts from the remembered keys and installed
// files the previous one left, so moving or dropping a step changes what the later ones should
// see.
TEST_F(CertificateTest, WorkerInstallsOnlyTrustedCaKeys) {
  const test::TestCertificate shop = test::make_certificate("Shop CA");
  const test::TestCertificate rogue = test::make_certificate("Rogue CA");
  const test::TestCertificate leaf = test::make_certificate("till-1.shop.lan", "CA:FALSE");
  // Three addresses on loopback: the shop's server moving, and a rogue responder.
  std::map<std::string, std::unique_ptr<HttpTestServer>> servers;
  // One server for each address, kept for the whole test. Only the answer behind its route changes
  // from step to step.
  for (const std::string ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    servers[ip] = std::make_unique<HttpTestServer>(ip);
  }
  const fs::path store = data_ / "trovela" / "trusted_ca_keys";
  const fs::path installed_dir = home_ / ".local" / "share" / "ca-certificates";
  const auto stored_path = [&](std::string ip) {
    std::replace(ip.begin(), ip.end(), '.', '_');
    return cert_dir_ / ("ca_" + ip + ".crt");
  };
  const std::string changed =
      "The server's identity has changed. If this is expected, run trovela --forget-server (it "
      "removes " +
      store.string() + ") and retry.";
  // Trust by a fixed list. The steps using it expect no store file afterwards, so an accepted key
  // is not written down either.
  const CaTrust pinned_to_shop = CaTrust::pinned({shop.pin});

  enum class End { complete, refused, install_failed };
  struct Step {
    std::string label;
    std::string ip;
    std::string body;
    End end;
    std::string error;                                    // refused: the message
    // A missing value and a list are different claims: the first demands that no store file
    // exists, the second that the file holds exactly these keys.
    std::optional<std::vector<std::string>> store_after;  // nothing: no store file
    std::optional<CaTrust> trust = std::nullopt;          // nothing: the build's (first use)
    bool copy_fails = false;                              // the user's copy cannot be made
    bool remove_store = false;
  };
  // The pinned steps come first, while there is no store file. The third step then remembers the
  // shop's key, which must outlast each refusal after it, and only the last step removes the store
  // and lets the other CA become the first.
  const std::vector<Step> steps = {
      {"pinned: the listed key", "127.0.0.1", shop.pem, End::complete, "", std::nullopt,
       pinned_to_shop},
      {"pinned: another key", "127.0.0.2", rogue.pem, End::refused,
       "The server's identity is not one this launcher was built to trust. Ask your administrator "
       "for a launcher made for this server.",
       std::nullopt, pinned_to_shop},
      {"first use, the user's copy cannot be made: installed and remembered all the same",
       "127.0.0.1", shop.pem, End::complete, "", std::vector<std::string>{shop.pin}, std::nullopt,
       true},
      {"first use, installed and remembered", "127.0.0.1", shop.pem, End::complete, "",
       std::vector<std::string>{shop.pin}},
      {"the same CA again at another address, as DER", "127.0.0.2", shop.der, End::complete, "",
       std::vector<std::string>{shop.pin}},
      {"another CA at a third address", "127.0.0.3", rogue.pem, End::refused, changed,
       std::vector<std::string>{shop.pin}},
      {"the remembered CA with another behind it", "127.0.0.3", shop.pem + rogue.pem, End::refused,
       changed, std::vector<std::string>{shop.pin}},
      {"another CA at the remembered CA's address", "127.0.0.1", rogue.pem, End::refused, changed,
       std::vector<std::string>{shop.pin}},
      {"a leaf certificate", "127.0.0.2", leaf.pem, End::refused, "Invalid certificate",
       std::vector<std::string>{shop.pin}},
      {"the marker and garbage", "127.0.0.2", std::string(kCertificatePem), End::refused,
       "Invalid certificate", std::vector<std::string>{shop.pin}},
      {"the store removed: the next CA is the first again", "127.0.0.3", rogue.pem, End::complete,
       "", std::vector<std::string>{rogue.pin}, std::nullopt, false, true},
  };

  const auto concat = [](std::vector<std::string> first, const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };
  const std::vector<std::string> p10_55 = {
      "progress 10 Connecting...", "progress 30 Downloading...", "progress 55 Verifying..."};
  const std::vector<std::string> p10_75 = concat(p10_55, {"progress 75 Installing..."});
  const std::vector<std::string> p10_100 = concat(p10_75, {"progress 100 Complete"});
  // The count grows over the whole test, so the steps compare it with its value just before their
  // own run. No file yet means no call yet.
  const auto install_calls = [&] {
    const fs::path calls = tools_ / "update-ca-certificates.calls";
    return fs::exists(calls) ? split_lines(read_file(calls)).size() : 0u;
  };

  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    add_tool("update-ca-certificates");
    // Joined as text, so the folder moves to a sibling name and not to a path inside itself.
    const fs::path aside = installed_dir.string() + ".aside";
    if (step.copy_fails) {
      // The folder has to exist for this rename. The first step has installed a file there by
      // then.
      fs::rename(installed_dir, aside);
      // A plain file in the folder's place makes the copy impossible whatever rights the test runs
      // with.
      write_file(installed_dir, "");
    }
    if (step.remove_store) fs::remove(store);
    servers.at(step.ip)->route("/ca.crt", HttpTestServer::respond(200, step.body));
    const fs::path path = stored_path(step.ip);
    const fs::path installed = installed_dir / path.filename();
    // Kept to show later that a refusal leaves an earlier installed copy alone. An absent file
    // counts as empty text.
    const std::string installed_before = fs::exists(installed) ? read_file(installed) : "";
    const std::size_t calls_before = install_calls();

    const WorkerRun run = run_worker(step.ip, servers.at(step.ip)->port(), step.trust, services_);
    // Put back before the checks, because this step and the later ones read from the real folder.
    if (step.copy_fails) {
      fs::remove(installed_dir);
      fs::rename(aside, installed_dir);
    }

    switch (step.end) {
      case End::complete:
        EXPECT_EQ(run.events, concat(p10_100, {"complete " + path.string()}));
        // Holds for the step whose copy fails too: the system tool is still called exactly once.
        EXPECT_EQ(install_calls(), calls_before + 1);
        if (step.copy_fails) {
          EXPECT_THAT(run.out, HasSubstr("[Cert] User certificate folder not updated (the "
                                         "launcher's window trusts the server on its own): "));
        } else {
          // Compared with the stored file and not with the served body, since one step serves DER.
          EXPECT_EQ(read_file(installed), read_file(path));
        }
        break;
      case End::install_failed:
        ASSERT_EQ(run.events.size(), p10_75.size() + 1);
        EXPECT_THAT(run.events.back(), StartsWith("error "));
        break;
      case End::refused:
        // Refused before report 75: nothing installed, and the refused file is not kept where
        // the window looks for the server's CA.
        EXPECT_EQ(run.events, concat(p10_55, {"error " + step.error}));
        EXPECT_EQ(install_calls(), calls_before);
        EXPECT_FALSE(fs::exists(path));
        // The copy installed by an earlier step at this address must be unchanged, and where there
        // was none, none may appear.
        EXPECT_EQ(fs::exists(installed) ? read_file(installed) : "", installed_before);
        EXPECT_THAT(run.out, HasSubstr("[Cert] ❌ Error: "));
        break;
    }
    if (step.store_after) {
      std::string expected;
      // One key to a line. Comparing the full text also catches a key written twice, as when the
      // same CA is met again at a second address.
      for (const std::string& pin : *step.store_after) expected += pin + "\n";
      EXPECT_EQ(read_file(store), expected);
    } else {
      EXPECT_FALSE(fs::exists(store));
    }
  }
}

// The CA is installed but its key cannot be written down: the road goes on, one line says so,
// and the next start is a first use again.
TEST_F(CertificateTest, WorkerGoesOnWhenTheKeyCannotBeRemembered) {
  HttpTestServer server;
  const test::TestCertificate shop = test::make_certificate("Shop CA");
  server.route("/ca.crt", HttpTestServer::respond(200, shop.pem));
  add_tool("update-ca-certificates");
  // The store's directory lies behind a dangling link: nothing is remembered yet, so the check
  // accepts a first use, and the directory cannot be created (even by root).
  fs::create_symlink(root_ / "nowhere" / "data", root_ / "dangling");
  // The path runs through the link, whose target does not exist, so reading finds no store and
  // writing has nowhere to go.
  const fs::path store = root_ / "dangling" / "trovela" / "trusted_ca_keys";
  const WorkerRun run =
      run_worker("127.0.0.1", server.port(), CaTrust::first_use(store), services_);

  const std::string path = (cert_dir_ / "ca_127_0_0_1.crt").string();
  // The failure to remember the key shows in no call: the list is the same as for a full success.
  EXPECT_EQ(run.events,
            (std::vector<std::string>{"progress 10 Connecting...", "progress 30 Downloading...",
                                      "progress 55 Verifying...", "progress 75 Installing...",
                                      "progress 100 Complete", "complete " + path}));
  const std::vector<std::string> lines = split_lines(run.out);
  // The reason in the middle of the line depends on the system, so only its start and end are
  // matched. Counting, rather than searching, also catches a message printed twice.
  const auto said = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with("[Cert] ❌ Cannot remember the server's identity in " + store.string() +
                            ": ") &&
           line.ends_with(
               ". The CA is installed; the next start takes the server's CA as on "
               "first use.");
  });
  EXPECT_EQ(said, 1) << run.out;
  // The user's copy was made although the key could not be stored.
  EXPECT_EQ(read_file(home_ / ".local/share/ca-certificates/ca_127_0_0_1.crt"), shop.pem);
  // The link's target must not have been created along the way.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

}  // namespace
}  // namespace trovela
