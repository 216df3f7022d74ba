// The certificate download and store against faults of the server and of the launcher's own
// process: a server killed mid-answer, a trickling server, endless bodies, and the launcher
// killed while it writes a certificate. Loopback only; no namespace needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "certificate.h"
#include "config.h"
#include "faults/fault_support.h"
#include "network.h"
#include "support/child_process.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_files.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ChildProcess;
using test::HttpTestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The worker's calls, made on the certificate thread; the test waits for the last one.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> percents;
  std::optional<std::string> completed;
  std::optional<std::string> error;
  std::optional<CaFault> error_kind;

  void start(CertificateWorker& worker) {
    worker.start(
        [this](const CertProgress& progress) {
          std::lock_guard lock(mutex);
          percents.push_back(progress.percent);
        },
        [this](const ServerCa& ca) {
          std::lock_guard lock(mutex);
          completed = ca.file.string();
          changed.notify_all();
        },
        [this](const CaFailure& failure) {
          std::lock_guard lock(mutex);
          error = failure.text;
          error_kind = failure.kind;
          changed.notify_all();
        });
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return completed || error; });
  }
};

// HOME, TMPDIR (and so CERT_PATH), XDG_DATA_HOME and PATH under one private root; PATH holds
// an update-ca-certificates that succeeds, so that a healthy server's CA installs.
class CertFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "tmp", "bin", "data"}) fs::create_directories(root_ / dir);
    {
      std::ofstream tool(root_ / "bin" / "update-ca-certificates");
      tool << "#!/bin/sh\nexit 0\n";
    }
    fs::permissions(root_ / "bin" / "update-ca-certificates", fs::perms::owner_all);
    for (const auto& [name, value] : {std::pair<const char*, fs::path>{"HOME", root_ / "home"},
                                      {"TMPDIR", root_ / "tmp"},
                                      {"XDG_DATA_HOME", root_ / "data"},
                                      {"PATH", root_ / "bin"}}) {
      env_.set(name, value);
    }
    config::initialize_with(root_ / "base", root_ / "tmp", false);
    cert_dir_ = config::CERT_PATH;
  }
  void TearDown() override { env_.restore(); }

  // What the certificate directory holds, names only.
  std::vector<std::string> stored() const { return test::entries_starting_with(cert_dir_, ""); }

  const TempDir temp_{"trovela_faults."};
  const fs::path root_ = temp_.path();
  fs::path cert_dir_;
  test::ScopedEnv env_;
};

// ---------------------------------------------------------------------------------------------
// 1. The server dies half-way through the certificate.

TEST_F(CertFaults, ServerKilledMidDownloadFailsAndARetrySucceeds) {
  const test::TestCertificate ca = test::make_certificate("Trovela Fault CA");
  ChildProcess cutting({TROVELA_FAULT_SERVER, "cut", "127.0.0.1", "8000"});
  const std::optional<std::string> port_line = cutting.wait_for_line("port ", 10s);
  ASSERT_TRUE(port_line) << "the fault server did not start";
  const int port = std::stoi(port_line->substr(5));

  testing::internal::CaptureStdout();
  Recorder failed;
  CertificateWorker first("127.0.0.1", port);
  first.manager.trust = CaTrust::pinned({ca.pin});
  failed.start(first);
  const bool half_sent = cutting.wait_for_line("cut", 10s).has_value();
  const auto killed_at = Clock::now();
  cutting.kill_and_wait();
  const bool ended = failed.wait(20s);
  const double after_kill = seconds_since(killed_at);
  const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStdout());
  ASSERT_TRUE(half_sent) << "the worker never received the first half";
  ASSERT_TRUE(ended) << "the worker did not end after the server was killed";
  {
    std::lock_guard lock(failed.mutex);
    EXPECT_EQ(failed.error, "Download failed");
    EXPECT_EQ(failed.error_kind, CaFault::download);
    EXPECT_FALSE(failed.completed);
    EXPECT_THAT(failed.percents, ElementsAre(10, 30));
  }
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[Cert] Downloading: http://127.0.0.1:" + std::to_string(port) + "/ca.crt");
  EXPECT_THAT(lines[1], testing::StartsWith("[Cert] ❌ Error: "));
  // Half a certificate holds the PEM marker and would pass recognition: it must not be kept.
  EXPECT_THAT(stored(), IsEmpty());
  std::cout << "[faults] killed server: worker ended " << after_kill
            << " s after the kill with \"Download failed\"; " << lines[1] << "\n";

  HttpTestServer healthy;
  healthy.route("/ca.crt", HttpTestServer::respond(200, ca.pem));
  Recorder retried;
  CertificateWorker second("127.0.0.1", healthy.port());
  second.manager.trust = CaTrust::pinned({ca.pin});
  testing::internal::CaptureStdout();
  retried.start(second);
  const bool retry_ended = retried.wait(20s);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(retry_ended);
  std::lock_guard lock(retried.mutex);
  EXPECT_FALSE(retried.error) << *retried.error;
  ASSERT_TRUE(retried.completed);
  EXPECT_THAT(retried.percents, ElementsAre(10, 30, 55, 75, 100));
  EXPECT_EQ(read_file(*retried.completed), ca.pem);
  EXPECT_THAT(stored(), ElementsAre("ca_127_0_0_1.crt"));
}

// ---------------------------------------------------------------------------------------------
// 2. A server that sends one byte a second never ends the answer on its own.

TEST_F(CertFaults, TricklingServerIsEndedByTheOverallDeadline) {
  HttpTestServer server;
  server.route("/ca.crt", HttpTestServer::trickle(test::pem_body(4000), 1));
  struct Case {
    const char* name;
    double deadline;            // seconds
    bool deadline_ends_it;      // false: the per-wait limit may end it first
    std::function<bool()> run;  // true: the transfer was (wrongly) accepted
    std::string line;           // the line that reports the end
  };
  CertificateServices services = CertificateServices::real();
  services.download_deadline = 3.0;
  CertificateManager manager(services);
  const std::vector<Case> cases = {
      {"download, deadline 3 s", 3.0, true,
       [&] { return manager.download("127.0.0.1", server.port()).has_value(); },
       "[Cert] ❌ Error: "},
      // The probe's deadline is three times its time-out; at one byte a second its per-wait
      // limit of one byte a second may end it sooner.
      {"probe, time-out 1 s", 3.0, false,
       [&] { return NetworkManager::try_download_cert("127.0.0.1", server.port(), 1.0); },
       "[Network] Cert check error for 127.0.0.1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    const bool accepted = c.run();
    const double elapsed = seconds_since(start);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(accepted);
    // The whole body would take over an hour; how close the end comes to the deadline is a
    // figure of the machine's load, printed below.
    EXPECT_LT(elapsed, c.deadline + 30) << "not ended by its deadline";
    if (c.deadline_ends_it) {
      EXPECT_GE(elapsed, c.deadline * 0.9) << "ended before its deadline, by something else";
    }
    EXPECT_THAT(out, HasSubstr(c.line)) << "the end is reported";
    const auto at = out.find(c.line);
    std::cout << "[faults] trickle at 1 byte/s, " << c.name << ": ended after " << elapsed << " s; "
              << (at == std::string::npos ? out : out.substr(at));
  }
  EXPECT_THAT(stored(), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// 3. A 2 GiB body, made on the fly by the test server; each transfer runs in a process of its
// own (trovela_fault_fetch) so that its peak resident size is its own.

struct FetchFigures {
  std::string result;
  long rss_before_kib = -1;
  long hwm_kib = -1;
  long rss_after_kib = -1;
  long stored = -1;
};

std::optional<FetchFigures> read_figures(const std::string& line) {
  FetchFigures f;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string key = word.substr(0, eq);
    const std::string value = word.substr(eq + 1);
    if (key == "result") f.result = value;
    if (key == "rss_before_kib") f.rss_before_kib = std::stol(value);
    if (key == "hwm_kib") f.hwm_kib = std::stol(value);
    if (key == "rss_after_kib") f.rss_after_kib = std::stol(value);
    if (key == "stored") f.stored = std::stol(value);
  }
  if (f.hwm_kib < 0 || f.rss_before_kib < 0 || f.stored < 0) return std::nullopt;
  return f;
}

TEST_F(CertFaults, HugeBodiesStopAtTheCapWithoutGrowingMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer keeps freed blocks resident and shadows every byte; only a growth that follows
  // the body (gigabytes) is a fault then.
  constexpr long kGrowthLimitKib = 64 * 1024;
#else
  // Up to the 1 MiB cap is kept while it arrives, and the body buffer grows by doubling, so
  // the peak holds up to twice the cap for a moment; a body that is not cut off would show
  // gigabytes here.
  constexpr long kGrowthLimitKib = 2 * 1024 + 512;
#endif
  constexpr std::size_t kTwoGiB = std::size_t{2} << 30;
  HttpTestServer server;
  struct Case {
    const char* name;
    HttpTestServer::Framing framing;
  };
  const std::vector<Case> framings = {
      {"announced length", HttpTestServer::Framing::content_length},
      {"chunked", HttpTestServer::Framing::chunked},
      {"close-delimited", HttpTestServer::Framing::close},
  };
  int run = 0;
  for (const Case& c : framings) {
    server.route("/ca.crt", HttpTestServer::huge(kTwoGiB, c.framing));
    for (const std::string mode : {"probe", "download"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode);
      const fs::path child_root = root_ / ("fetch" + std::to_string(run++));
      fs::create_directories(child_root);
      fs::permissions(child_root, fs::perms::owner_all);
      const auto start = Clock::now();
      ChildProcess fetch({TROVELA_FAULT_FETCH, child_root.string(), mode, "127.0.0.1",
                          std::to_string(server.port())});
      const std::optional<std::string> line = fetch.wait_for_line("result=", 60s);
      const double elapsed = seconds_since(start);
      ASSERT_TRUE(line) << "the transfer did not end; output: "
                        << testing::PrintToString(fetch.lines());
      const std::optional<int> status = fetch.wait_exit(10s);
      ASSERT_EQ(status, 0);
      const std::optional<FetchFigures> f = read_figures(*line);
      ASSERT_TRUE(f) << *line;
      EXPECT_EQ(f->result, mode == "probe" ? "false" : "none");
      EXPECT_EQ(f->stored, 0) << "nothing is stored";
      const long growth = f->hwm_kib - f->rss_before_kib;
      EXPECT_LT(growth, kGrowthLimitKib) << *line;
      // The cap is what ended it, and the log says so.
      bool cap_named = false;
      for (const std::string& l : fetch.lines()) {
        cap_named = cap_named || l.find("exceeds 1048576 bytes") != std::string::npos;
      }
      EXPECT_TRUE(cap_named) << testing::PrintToString(fetch.lines());
      EXPECT_THAT(test::entries_starting_with(child_root / "tmp" / "trovela_certs", ""), IsEmpty());
      std::cout << "[faults] 2 GiB body, " << c.name << ", " << mode << ": ended after " << elapsed
                << " s, peak growth " << growth << " KiB (RSS before " << f->rss_before_kib
                << " KiB, peak " << f->hwm_kib << " KiB, after " << f->rss_after_kib << " KiB)\n";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// 6. The launcher killed (SIGKILL) while it writes a certificate, 1000 times.

TEST_F(CertFaults, KilledDuringCertificateWritesLeavesAWholeCertificate) {
  constexpr int kKills = 1000;
  // The loop stops at the budget on a slow machine (a sanitizer build under load); the kills it
  // made by then still have to leave a whole file each, and enough of them must have run.
  constexpr auto kBudget = 60s;
  constexpr int kFewestKills = 200;
  const std::string ip = "192.168.77.20";
  const std::string a = test::pem_body(3000, 'A');
  std::string b(48 * 1024, '\x5a');  // a DER body: stored as its PEM text
  b[0] = '\x30';
  b[1] = '\x82';
  const std::string b_stored = CertificateManager::_to_pem(b);
  ASSERT_NE(a.size(), b_stored.size());
  CertificateManager manager;
  const fs::path path = manager._save(ip, a);

  // One save's duration sets the range of the kill moments, so that they fall anywhere in it.
  const auto timing = Clock::now();
  for (int i = 0; i < 10; ++i) manager._save(ip, i % 2 ? b : a);
  const auto save_us =
      std::chrono::duration_cast<std::chrono::microseconds>((Clock::now() - timing) / 10).count();
  std::mt19937 random(20240611);
  std::uniform_int_distribution<long> delay_us(0, std::max<long>(3 * save_us, 200));

  int kills = 0;
  int left_temp = 0;
  int found_a = 0;
  int found_b = 0;
  int whole = 0;
  int leftovers_after_start = 0;
  const auto start = Clock::now();
  while (kills < kKills && Clock::now() - start < kBudget) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(20);  // never outlives a parent that failed to kill it
      for (int i = 0;; ++i) {
        try {
          manager._save(ip, i % 2 ? b : a);
        } catch (...) {
          ::_exit(3);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;
    ++kills;

    const std::string content = read_file(path);
    if (content == a) {
      ++found_a;
      ++whole;
    } else if (content == b_stored) {
      ++found_b;
      ++whole;
    } else {
      ADD_FAILURE() << "after kill " << kills << " the stored file holds " << content.size()
                    << " bytes, neither A (" << a.size() << ") nor B (" << b_stored.size() << ")";
    }
    if (!test::entries_starting_with(cert_dir_, ".ca_").empty()) ++left_temp;
    CertificateManager next_start;
    if (!test::entries_starting_with(cert_dir_, ".ca_").empty()) ++leftovers_after_start;
  }
  const double elapsed = seconds_since(start);
  EXPECT_GE(kills, kFewestKills) << "only " << kills << " kills within the time budget";
  EXPECT_EQ(whole, kills);
  EXPECT_EQ(leftovers_after_start, 0) << "temporary files left after the next start";
  EXPECT_THAT(stored(), ElementsAre("ca_192_168_77_20.crt"));
  std::cout << "[faults] SIGKILL during writes: " << kills << " kills in " << elapsed
            << " s (one save " << save_us << " us); stored file A " << found_a << " times, B "
            << found_b << " times, partial " << kills - whole
            << " times; kills that left a temporary file: " << left_temp
            << ", left after the next start: " << leftovers_after_start << "\n";
}

}  // namespace
}  // namespace trovela
