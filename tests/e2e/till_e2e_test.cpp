// End-to-end tests of what a till does at a sale: the demo server's till page (--till-page)
// beeps, asks for a permission, prints its receipt and offers a download, shown by the real
// trovela program as nobody on a private X display inside the till's namespace of a virtual LAN,
// with a print service of the test's own in that namespace (tests/e2e/print_service.sh: cupsd
// and a PDF printer, never the machine's). What happened is read from outside: the page's
// reports to the server, the launcher's lines, the print queue, the PDF, screenshots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/lan_till_fixture.h"

namespace fs = std::filesystem;
using namespace trovela::test;

namespace {

constexpr const char* kQueue = "TillPDF";
// The page's colour on the screen (tools/demo-server/till.html).
constexpr int kPageRed = 0x15, kPageGreen = 0x65, kPageBlue = 0xc0;
constexpr auto kLaunchDeadline = 60s + std::chrono::seconds(TROVELA_E2E_DISCOVERY_TIMEOUT);

bool is_page_colour(const Image& image, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                          static_cast<std::size_t>(x)) *
                         3;
  auto near = [](int value, int wanted) { return value >= wanted - 24 && value <= wanted + 24; };
  return near(image.rgb[at], kPageRed) && near(image.rgb[at + 1], kPageGreen) &&
         near(image.rgb[at + 2], kPageBlue);
}

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
};

// The share of pixels in the page's colour inside and outside box, below the bar's rows.
struct Shares {
  double inside = 0;
  double outside = 0;
};
Shares page_colour_shares(const Image& image, const Box& box) {
  constexpr int kBelowTheBar = 80;
  long in = 0, in_page = 0, out = 0, out_page = 0;
  for (int y = kBelowTheBar; y < image.height; y += 2) {
    for (int x = 0; x < image.width; x += 2) {
      const bool page = is_page_colour(image, x, y);
      if (box.contains(x, y)) {
        ++in;
        in_page += page;
      } else {
        ++out;
        out_page += page;
      }
    }
  }
  return {in > 0 ? static_cast<double>(in_page) / static_cast<double>(in) : 0,
          out > 0 ? static_cast<double>(out_page) / static_cast<double>(out) : 0};
}

class TillOnLan : public LanTillTest {
 protected:
  TillOnLan()
      : LanTillTest(
            {.root_skip =
                 "end-to-end tests need root (network namespaces, port 443, cupsd); skipped",
             .folder_prefix = "trovela-till-",
             .lan_prefix = "till",
             .demo_server = TROVELA_E2E_SERVER}) {}

  void check_prerequisites() override {
    for (const char* tool :
         {"/usr/sbin/cupsd", "/usr/lib/cups/backend/cups-pdf", "/usr/bin/pdftotext"}) {
      if (!fs::exists(tool))
        GTEST_SKIP() << tool << " is missing (cups, printer-driver-cups-pdf, poppler-utils)";
    }
  }

  fs::path print_dir() const { return dir_ / "print"; }
  fs::path server_log() const { return dir_ / "server.log"; }

  void start_print_service(bool with_default) {
    print_service_ = &start_service(
        "print service",
        lan_->in(kClientIp, {"sh", TROVELA_SOURCE_DIR "/tests/e2e/print_service.sh",
                             print_dir().string(), kQueue, with_default ? "default" : "none"}),
        dir_ / "print-service.out");
    ASSERT_TRUE(wait_for(
        [&] {
          return print_service_->output().find("print-service: ready") != std::string::npos ||
                 !print_service_->running();
        },
        60s));
    ASSERT_NE(print_service_->output().find("print-service: ready"), std::string::npos)
        << print_service_->output();
  }

  void start_server(const std::string& till_mode) {
    ASSERT_TRUE(start_demo_server(kServerIp,
                                  {"--data-dir", (dir_ / "server-data").string(), "--log",
                                   server_log().string(), "--till-page", till_mode},
                                  dir_ / "server.out"));
  }

  void start_launcher(std::vector<std::string> env = {}) {
    env.push_back("TROVELA_USE_DISPLAY=0");
    env.push_back("CUPS_SERVER=" + (print_dir() / "cups.sock").string());
    start_launcher_on_display(TROVELA_E2E_LAUNCHER, env);
  }

  // A report of the till page of `protocol` (https: the server's, http: the foreign copy) whose
  // query holds all of `members`.
  std::optional<Record> wait_report(const std::string& protocol,
                                    const std::map<std::string, std::string>& members,
                                    Clock::duration timeout) {
    std::optional<Record> found;
    wait_for(
        [&] {
          for (const Record& record : read_records(server_log())) {
            if (record.protocol != protocol || record.peer_ip != kClientIp ||
                !record.target.starts_with("/report?")) {
              continue;
            }
            const auto query = record.query();
            if (std::all_of(members.begin(), members.end(), [&](const auto& member) {
                  const auto it = query.find(member.first);
                  return it != query.end() && it->second == member.second;
                })) {
              found = record;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  // The value of `member` in the first report of `protocol` that has it; empty when none came.
  std::string reported(const std::string& protocol, const std::string& member,
                       Clock::duration timeout) {
    std::string value;
    wait_for(
        [&] {
          for (const Record& record : read_records(server_log())) {
            if (record.protocol != protocol || !record.target.starts_with("/report?")) continue;
            const auto query = record.query();
            if (const auto it = query.find(member); it != query.end()) {
              value = it->second;
              return true;
            }
          }
          return false;
        },
        timeout);
    return value;
  }

  // Output of a program run inside the till's namespace (as root).
  std::string run_in_till(std::vector<std::string> argv) {
    const fs::path log = dir_ / "command.out";
    fs::remove(log);
    run_child(lan_->in(kClientIp, argv), 20s, log);
    return read_file(log);
  }

  // The jobs of the queue, finished ones included, as lpstat lists them (one line each).
  std::vector<std::string> jobs() {
    std::vector<std::string> lines = split_lines(run_in_till(
        {"lpstat", "-h", (print_dir() / "cups.sock").string(), "-W", "all", "-o", kQueue}));
    std::erase_if(lines, [](const std::string& line) {
      return !line.starts_with(std::string(kQueue) + "-");
    });
    return lines;
  }

  std::vector<fs::path> pdfs() const {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(print_dir() / "pdf", error)) {
      if (entry.path().extension() == ".pdf") found.push_back(entry.path());
    }
    return found;
  }

  // The visible top-level windows titled exactly "Print" (the print dialog) on the display.
  std::optional<Box> print_dialog() {
    const std::string ids = run_in_till(
        {"env", "DISPLAY=" + display_, "xdotool", "search", "--onlyvisible", "--name", "^Print$"});
    const std::size_t end = ids.find('\n');
    if (ids.empty() || end == 0) return std::nullopt;
    const std::string id = ids.substr(0, end);
    const std::string geometry =
        run_in_till({"env", "DISPLAY=" + display_, "xdotool", "getwindowgeometry", "--shell", id});
    std::map<std::string, int> values;
    std::size_t start = 0;
    while (start < geometry.size()) {
      const std::size_t line_end = geometry.find('\n', start);
      const std::string line = geometry.substr(start, line_end - start);
      if (const auto equals = line.find('='); equals != std::string::npos) {
        values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
      }
      if (line_end == std::string::npos) break;
      start = line_end + 1;
    }
    if (!values.contains("WIDTH") || values["WIDTH"] <= 0) return std::nullopt;
    return Box{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
  }

  void expect_application() {
    ASSERT_TRUE(wait_line("[App] Window Loaded", 30s)) << "the window never loaded";
    ASSERT_TRUE(wait_line("[App] Control Bar Injected", kLaunchDeadline))
        << "the server's application was never reached";
  }

  // One of services_, once started.
  ChildProcess* print_service_ = nullptr;
};

// With a default printer, the server's page prints its receipt at once: the job reaches the
// queue, the PDF holds the text of the page's print style sheet, and no dialog appears; its beep
// plays without a gesture, its permission request is denied and its download refused. Its copy of
// another origin then neither prints nor beeps.
TEST_F(TillOnLan, ServerPagePrintsAtOnceAndBeepsForeignPageDoesNeither) {
  ASSERT_NO_FATAL_FAILURE(start_print_service(true));
  ASSERT_NO_FATAL_FAILURE(start_server("onward"));
  ASSERT_NO_FATAL_FAILURE(start_launcher());
  ASSERT_NO_FATAL_FAILURE(expect_application());

  EXPECT_EQ(reported("https", "sound", 30s), "resolved") << "the server page's beep";
  EXPECT_EQ(reported("https", "permission", 30s), "denied");
  const std::optional<Record> calling = wait_report("https", {{"print", "calling"}}, 30s);
  ASSERT_TRUE(calling) << "the page never called window.print()";
  const double called_ms = std::atof(calling->query().at("at").c_str());
  // The queue is asked again and again until the job is there: that moment, less the page's own
  // time of the call, is the figure.
  double queued_ms = 0;
  ASSERT_TRUE(wait_for(
      [&] {
        if (jobs().empty()) return false;
        queued_ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
        return true;
      },
      30s, 20ms))
      << "no job reached the queue";
  std::cout << "[ FIGURE   ] window.print() to the job in the queue: " << (queued_ms - called_ms)
            << " ms (queue polled every 20 ms or so)\n";
  EXPECT_TRUE(wait_report("https", {{"print", "returned"}}, 30s))
      << "window.print() held the page's script";

  // The printer wrote its PDF; the document the print service took holds the text of the
  // page's print style sheet, and not the text meant for the screen alone.
  std::vector<fs::path> printed;
  ASSERT_TRUE(wait_for([&] { return !(printed = pdfs()).empty(); }, 60s)) << "no PDF was written";
  const fs::path sent = print_dir() / "spool" / "d00001-001";
  ASSERT_TRUE(fs::exists(sent)) << "the print service kept no document of the job";
  EXPECT_EQ(read_file(sent).substr(0, 5), "%PDF-");
  const fs::path text_file = dir_ / "receipt.txt";
  ASSERT_EQ(run_child({"pdftotext", sent.string(), text_file.string()}, 20s), 0);
  const std::string text = read_file(text_file);
  EXPECT_NE(text.find("Printed receipt total 12.34 EUR"), std::string::npos)
      << "the print style sheet's text is not in the PDF:\n"
      << text;
  EXPECT_EQ(text.find("Till screen"), std::string::npos) << "the screen-only text was printed";
  // On the page's own paper (@page size: 80mm 160mm), in the PDF sent and in the one written.
  for (const fs::path& pdf : {sent, printed.front()}) {
    const std::string info = run_in_till({"pdfinfo", pdf.string()});
    const std::size_t at = info.find("Page size:");
    ASSERT_NE(at, std::string::npos) << info;
    const std::string size = info.substr(at, info.find('\n', at) - at);
    std::cout << "[ FIGURE   ] the receipt's paper in " << pdf.filename().string() << ": " << size
              << "\n";
    double width_pt = 0, height_pt = 0;
    ASSERT_EQ(std::sscanf(size.c_str(), "Page size: %lf x %lf", &width_pt, &height_pt), 2) << size;
    EXPECT_NEAR(width_pt, 80 / 25.4 * 72, 1.0) << "not the page's paper";
    EXPECT_NEAR(height_pt, 160 / 25.4 * 72, 1.0) << "not the page's paper";
  }

  const auto line =
      wait_line(std::string("[Print] ✅ Job \"Till receipt 4711\" sent to printer ") + kQueue, 30s);
  EXPECT_TRUE(line) << "no line names the printer and the job";
  if (line) {
    const std::string console = out();
    std::cout << "[ LINE     ] " << console.substr(*line, console.find('\n', *line) - *line)
              << "\n";
  }
  EXPECT_FALSE(print_dialog()) << "a print dialog was shown";
  const fs::path shot = screenshot("printed");
  Image image;
  ASSERT_TRUE(image.load_ppm(shot));
  EXPECT_GT(page_colour_shares(image, Box{}).outside, 0.9) << "the page is not shown whole";
  EXPECT_TRUE(wait_line(
      "[App] Download refused (a till keeps no files): https://192.168.77.20/receipt.txt", 30s));
  EXPECT_TRUE(wait_line("[App] Permission request denied (location): https://192.168.77.20/", 5s));

  // The same page of another origin.
  EXPECT_EQ(reported("http", "sound", 60s), "rejected-NotAllowedError")
      << "the foreign page's beep";
  EXPECT_TRUE(wait_report("http", {{"print", "returned"}}, 30s));
  EXPECT_TRUE(
      wait_line("[Print] Print of a page other than the server's refused: "
                "http://192.168.77.20:8443/till.html",
                10s));
  EXPECT_EQ(reported("http", "permission", 5s), "denied");
  // Time for a print that should not happen to reach the queue anyway.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(jobs().size(), 1U) << "the foreign page printed";
  EXPECT_FALSE(print_dialog()) << "the foreign page opened a print dialog";
  EXPECT_TRUE(launcher_->running());
}

// The print dialog opens above the kiosk window, and the page stays drawn around it: without a
// default printer, or with one when the shop chose the dialog (trovela --print-dialog on, run
// before as the till's user).
struct DialogCase {
  const char* name;
  bool default_printer;
  bool dialog_chosen;
  const char* line;
  friend void PrintTo(const DialogCase& c, std::ostream* out) { *out << c.name; }
};

class PrintDialog : public TillOnLan, public testing::WithParamInterface<DialogCase> {};

TEST_P(PrintDialog, OpensAboveThePage) {
  const DialogCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_print_service(c.default_printer));
  ASSERT_NO_FATAL_FAILURE(start_server("stay"));
  if (c.dialog_chosen) {
    const fs::path log = dir_ / "option.out";
    ASSERT_EQ(run_child(lan_->in(kClientIp,
                                 session_->command({TROVELA_E2E_LAUNCHER, "--print-dialog", "on"})),
                        30s, log),
              0)
        << read_file(log);
  }
  ASSERT_NO_FATAL_FAILURE(start_launcher());
  ASSERT_NO_FATAL_FAILURE(expect_application());
  ASSERT_TRUE(wait_line(c.line, 60s));
  std::optional<Box> dialog;
  ASSERT_TRUE(wait_for([&] { return (dialog = print_dialog()).has_value(); }, 30s))
      << "no print dialog on the screen";
  EXPECT_TRUE(wait_report("https", {{"print", "returned"}}, 30s))
      << "the dialog held the page's script";
  Image image;
  Shares shares;
  const bool drawn = wait_for(
      [&] {
        image = Image{};
        if (!image.load_ppm(screenshot("dialog"))) return false;
        shares = page_colour_shares(image, *dialog);
        return shares.outside > 0.9 && shares.inside < 0.2;
      },
      30s, 500ms);
  EXPECT_TRUE(drawn) << "page colour around the dialog: " << shares.outside
                     << ", inside it: " << shares.inside << " (dialog at " << dialog->x << ","
                     << dialog->y << " " << dialog->width << "x" << dialog->height << ")";
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(launcher_->running());
}

INSTANTIATE_TEST_SUITE_P(
    Till, PrintDialog,
    testing::Values(DialogCase{"WithoutADefaultPrinter", false, false,
                               "[Print] Showing the print dialog: no default printer"},
                    DialogCase{
                        "ChosenByTheShop", true, true,
                        "[Print] Showing the print dialog: the shop chose the print dialog"}),
    [](const testing::TestParamInfo<DialogCase>& c) { return std::string(c.param.name); });

}  // namespace

int main(int argc, char** argv) { return run_lan_till_tests(argc, argv); }
