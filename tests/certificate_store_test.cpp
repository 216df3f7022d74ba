// The certificate store: conversion and storage of downloaded bodies, the private folder and
// its leftovers, and the download from a real loopback server.
#include "certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "support/certificate_fixture.h"
#include "support/http_test_server.h"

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
using ::testing::Not;
using ::testing::StartsWith;

// A body that begins like a DER certificate (SEQUENCE with a two-byte length).
std::string der_body(std::size_t size) {
  std::string body(size, '\0');
  // As 37 is odd, the pattern passes through all 256 byte values before it repeats, so a long body
  // holds NULs, line feeds and high bytes. For example, i = 7 gives 270, which is cut to 14.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 37 + 11) & 0xff);
  // Overwrites the first two bytes, so size must be at least 2. The rest is no real certificate;
  // the conversion goes by this prefix alone.
  body[0] = '\x30';
  body[1] = '\x82';
  return body;
}

// The PEM text libcrypto's own PEM writer makes of the same bytes: an oracle independent of
// the conversion under test.
std::string openssl_pem(std::string_view der) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The empty header argument makes the writer leave out header lines, so the result is the
  // markers and the Base64 text.
  PEM_write_bio(bio, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(bio, &memory);
  // The buffer belongs to the BIO, so its bytes are copied before BIO_free releases them.
  std::string pem(memory->data, memory->length);
  BIO_free(bio);
  return pem;
}

// ---------------------------------------------------------------------------------------------
// Storage and conversion

TEST_F(CertificateTest, DerBodiesBecomeExactPem) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> line_lengths;  // of the Base64 lines
  };
  // A line of 64 characters carries 48 bytes. 1000 bytes fill 20 lines (960 bytes), and the 40
  // left over take 14 groups of four, 56 characters. 48 bytes must not produce an empty second
  // line, and the one byte beyond it in 49 is padded to 4 characters.
  const std::vector<Case> cases = {
      {1000, {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 56}},
      {48, {64}},
      {49, {64, 4}},
      {2, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("DER body of " + std::to_string(c.size) + " bytes");
    const std::string der = der_body(c.size);
    const std::string pem = CertificateManager::_to_pem(der);
    EXPECT_EQ(pem, openssl_pem(der));

    const std::vector<std::string> lines = split_lines(pem);
    // Two more lines for the markers. The test stops here on a mismatch because the loop below
    // indexes by the expected count.
    ASSERT_EQ(lines.size(), c.line_lengths.size() + 2);
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
    for (std::size_t i = 0; i < c.line_lengths.size(); ++i) {
      EXPECT_EQ(lines[i + 1].size(), c.line_lengths[i]) << "line " << i + 2;
    }
    EXPECT_EQ(pem.back(), '\n');
    // Line feeds alone end the lines, on every platform, and no blank line may stand between them.
    EXPECT_EQ(pem.find('\r'), std::string::npos);
    EXPECT_EQ(pem.find("\n\n"), std::string::npos);

    // What _save stores is that same text, under the address's name.
    CertificateManager manager(services_);
    const std::string path = manager._save("192.168.1.20", der);
    EXPECT_EQ(path, (cert_dir_ / "ca_192_168_1_20.crt").string());
    EXPECT_EQ(read_file(path), pem);
  }
}

// A body that does not start like DER is kept as it came: line ends are not unified, surrounding
// text is not trimmed and a missing final line feed is not added.
TEST_F(CertificateTest, OtherBodiesAreStoredByteForByte) {
  const std::string two = std::string(kCertificatePem) + std::string(kCertificatePem);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CRLF line ends", "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----\r\n"},
      {"text before the marker and two certificates", "issued by the server\n" + two + "tail"},
      {"no final line feed", std::string(kCertificatePem.substr(0, kCertificatePem.size() - 1))},
  };
  // One manager and one address serve the whole table, so each save also has to replace the file
  // of the case before.
  CertificateManager manager(services_);
  for (const auto& [label, body] : cases) {
    SCOPED_TRACE(label);
    const std::string path = manager._save("10.0.0.1", body);
    EXPECT_EQ(read_file(path), body);
  }
}

TEST_F(CertificateTest, DerPrefixAloneDecidesConversion) {
  // Begins like DER although it also holds the PEM marker: converted all the same.
  const std::string body = std::string("\x30\x82", 2) + std::string(kCertificatePem);
  CertificateManager manager(services_);
  const std::string path = manager._save("10.0.0.1", body);
  // The marker inside is encoded along with the rest, as if it were binary data.
  EXPECT_EQ(read_file(path), CertificateManager::_to_pem(body));
}

TEST_F(CertificateTest, SaveReplacesWholeFileAndLeavesNoTemporaryFiles) {
  CertificateManager manager(services_);
  // The first body is 5000 bytes longer, so a save that wrote over the old file without shortening
  // it would leave a visible tail.
  manager._save("10.0.0.1", std::string(kCertificatePem) + std::string(5000, 'x'));
  const std::string path = manager._save("10.0.0.1", kCertificatePem);
  EXPECT_EQ(read_file(path), kCertificatePem);
  std::vector<std::string> names;
  // A save writes under a temporary name in this same folder; the listing shows that the name is
  // gone once the save returns.
  for (const auto& entry : fs::directory_iterator(cert_dir_)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("ca_10_0_0_1.crt"));
  // Just the bits of group and others are tested; the owner's are left open.
  EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
}

// The address becomes part of a file name, so a slash in it could lead out of the folder. It is
// refused before anything is written.
TEST_F(CertificateTest, SaveRefusesAddressesThatAreNotDottedQuads) {
  CertificateManager manager(services_);
  // The last entry is a good address but for the line feed at its end: the whole string has to
  // match, not just its beginning.
  for (const std::string ip : {"../../etc/x", "1.2.3.4/../5", "localhost", "", "1.2.3.4\n"}) {
    SCOPED_TRACE("address \"" + ip + "\"");
    EXPECT_THROW(manager._save(ip, kCertificatePem), std::invalid_argument);
  }
  EXPECT_TRUE(fs::is_empty(cert_dir_));
}

// The folder is examined again at each save and not just in the constructor: here it is fine when
// the manager is made and goes bad afterwards.
TEST_F(CertificateTest, SaveRefusesUnsafeDirectory) {
  struct Case {
    std::string label;
    std::function<void()> make_unsafe;
    std::string text;
  };
  const fs::path elsewhere = root_ / "elsewhere";
  std::vector<Case> cases = {
      {"group-writable",
       [&] { fs::permissions(cert_dir_, fs::perms::group_write, fs::perm_options::add); },
       "writable by other users"},
      {"world-writable",
       [&] { fs::permissions(cert_dir_, fs::perms::others_write, fs::perm_options::add); },
       "writable by other users"},
      {"a symbolic link to a private directory",
       [&] {
         fs::remove(cert_dir_);
         fs::create_directory(elsewhere);
         // The link's target is itself a private directory, so the refusal is due to the link and
         // not to what it points to.
         fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory_symlink(elsewhere, cert_dir_);
       },
       "symbolic link"},
      {"a regular file",
       [&] {
         fs::remove(cert_dir_);
         write_file(cert_dir_, "");
       },
       "not a directory"},
  };
  // Giving a directory to another user takes root's rights, so the case is added just when the
  // test has them.
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user",
                     [&] { ASSERT_EQ(::chown(cert_dir_.c_str(), 4242, 4242), 0); },
                     "not owned by the current user"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CertificateManager manager(services_);  // while the directory is still a fine one
    c.make_unsafe();
    // Written as a try block because the reason is checked too, which EXPECT_THROW does not allow.
    try {
      manager._save("10.0.0.1", kCertificatePem);
      ADD_FAILURE() << "stored into an unsafe directory";
    } catch (const std::exception& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.text));
    }
    // Matters for the link case: the certificate must not have been written through the link.
    EXPECT_FALSE(fs::exists(elsewhere / "ca_10_0_0_1.crt"));
    std::error_code ignored;
    fs::remove_all(cert_dir_, ignored);
    fs::remove_all(elsewhere, ignored);
    // The next case constructs a manager first, which needs a private directory. The mode is given
    // at creation; a umask can clear bits of it but not add any.
    ASSERT_EQ(::mkdir(cert_dir_.c_str(), 0700), 0);
  }
}

TEST_F(CertificateTest, ConstructorCreatesPrivateDirectoryOrFails) {
  fs::remove(cert_dir_);
  // With a umask of 0 a directory made with the default mode would be open to everyone, so the
  // exact 0700 below shows that the constructor sets the mode itself.
  const mode_t saved_umask = ::umask(0);  // the mode must not depend on the caller's umask
  CertificateManager manager(services_);
  ::umask(saved_umask);
  EXPECT_EQ(manager.cert_dir, config::CERT_PATH);
  ASSERT_TRUE(fs::is_directory(cert_dir_));
  EXPECT_EQ(fs::status(cert_dir_).permissions(), fs::perms::owner_all);

  CertificateManager again(services_);  // an existing directory is fine
  EXPECT_EQ(again.cert_dir, cert_dir_);

  // CERT_PATH is a global that the whole test program shares; it is put back at the end of the
  // test.
  const fs::path saved = config::CERT_PATH;
  // One path lacks its parent, which is not created on the way, and the other is taken by a
  // regular file.
  for (const fs::path& path : {root_ / "missing" / "trovela_certs", root_ / "a_file"}) {
    SCOPED_TRACE(path.string());
    write_file(root_ / "a_file", "");
    config::CERT_PATH = path;
    // Made without services, so the folder comes from CERT_PATH as just set.
    EXPECT_THROW(CertificateManager{}, CertificateFolderError);
    // The worker fails in its own constructor with the same type, so a caller can handle both in
    // one place.
    EXPECT_THROW(CertificateWorker("10.0.0.1", 8443), CertificateFolderError);
    try {
      CertificateManager refused;
    } catch (const CertificateFolderError& failure) {
      // What a person can do about it, and that nobody has to.
      EXPECT_THAT(failure.what(),
                  StartsWith("Cannot write the certificate folder " + path.string() + " ("));
      EXPECT_THAT(failure.what(), HasSubstr("Free some disk space, or make the folder writable "
                                            "for this user; setup tries again by itself."));
    }
  }
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  config::CERT_PATH = saved;
}

// A process id that no live process has: a child that has ended and been reaped.
pid_t ended_process_id() {
  const pid_t child = ::fork();
  // _exit leaves without running the exit handlers or flushing the stdio buffers inherited from
  // the parent, which would otherwise print pending text twice.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Waiting for the child matters: until it is reaped it stays in the process table, and its id
  // would still count as existing.
  return child;
}

// A leftover goes when it has the exact name of a save's temporary file, is a regular file of this
// user and belongs to a process that no longer exists. Each case that stays breaks one of these
// conditions.
TEST_F(CertificateTest, ConstructorRemovesOnlyTemporaryFilesOfEndedSaves) {
  const std::string dead = std::to_string(ended_process_id());
  const std::string own = std::to_string(::getpid());
  // The parent waits for the test and so is a live process other than this one.
  const std::string live = std::to_string(::getppid());
  const fs::path outside = root_ / "outside.crt";
  write_file(outside, kCertificatePem);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  // Cut off in the middle of the marker, like the file of a save that was interrupted.
  const auto file = [](const fs::path& path) { write_file(path, "-----BEGIN CERT"); };
  // The name is made of a dot, the certificate's name with the four numbers of the address, the
  // writer's process id, a counter and ".tmp". The names that stay each miss a part, have one too
  // many, or name something other than an address.
  std::vector<Case> cases = {
      {".ca_192_168_1_20.crt." + dead + ".0.tmp", file, true},
      {".ca_10_0_0_1.crt." + dead + ".17.tmp", file, true},
      {".ca_10_0_0_1.crt.0.3.tmp", file, true},  // no writer can have pid 0
      // A writer that may still be at work: this process (another worker) or a live one.
      {".ca_10_0_0_1.crt." + own + ".0.tmp", file, false},
      {".ca_10_0_0_1.crt." + live + ".0.tmp", file, false},
      // Not the name a save gives its temporary file.
      {".ca_10_0_0_1.crt." + dead + ".0.tmp.old", file, false},
      {"ca_10_0_0_1.crt." + dead + ".0.tmp", file, false},
      {".ca_10_0_0.crt." + dead + ".0.tmp", file, false},
      {".ca_host.crt." + dead + ".0.tmp", file, false},
      {".trusted_ca_keys." + dead + ".0.tmp", file, false},
      {".ca_10_0_0_1.crt." + dead + ".tmp", file, false},
      {"ca_10_0_0_1.crt", file, false},
      // The right name on something a save never leaves: not followed, not removed.
      {".ca_10_0_0_2.crt." + dead + ".0.tmp",
       [&](const fs::path& path) { fs::create_symlink(outside, path); }, false},
      {".ca_10_0_0_3.crt." + dead + ".0.tmp",
       [](const fs::path& path) { fs::create_directory(path); }, false},
  };
  if (::geteuid() == 0) {
    cases.push_back({".ca_10_0_0_4.crt." + dead + ".0.tmp",
                     [&](const fs::path& path) {
                       file(path);
                       ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
                     },
                     false});
  }
  // Everything is in place before the manager exists, because the constructor does the clearing.
  for (const Case& c : cases) c.make(cert_dir_ / c.name);

  CertificateManager manager(services_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Looks at the name itself, so the symbolic link is judged as a link and not by the file it
    // points to.
    EXPECT_EQ(fs::symlink_status(cert_dir_ / c.name).type() == fs::file_type::not_found, c.removed);
  }
  EXPECT_EQ(read_file(outside), kCertificatePem);

  // A directory that others may write to is not used (another account may have made it or put
  // files there), and what it holds is left as it is.
  const std::string stale = ".ca_10_0_0_9.crt." + dead + ".0.tmp";
  // In a private folder this file would be removed, as the first cases show; the folder's mode is
  // what keeps it.
  file(cert_dir_ / stale);
  fs::permissions(cert_dir_, fs::perms::others_write, fs::perm_options::add);
  EXPECT_THROW(CertificateManager{}, CertificateFolderError);
  EXPECT_TRUE(fs::exists(cert_dir_ / stale));
}

// The file is read anew at each call, so a change made after the save is noticed. A file that is
// missing or cannot be read gives false and no exception.
TEST_F(CertificateTest, VerifyChecksTheFileAsItIsNow) {
  CertificateManager manager(services_);
  const std::string path = stored();
  EXPECT_TRUE(manager.verify(path));

  // Text in front of the marker does not spoil a certificate file.
  write_file(path, "some text first\n" + std::string(kCertificatePem));
  EXPECT_TRUE(manager.verify(path));
  write_file(path, "<html>not a certificate</html>");
  EXPECT_FALSE(manager.verify(path));
  fs::remove(path);
  EXPECT_FALSE(manager.verify(path));
  EXPECT_FALSE(manager.verify(cert_dir_.string()));  // a directory cannot be read as a file
}

// ---------------------------------------------------------------------------------------------
// Download from a real loopback server

TEST_F(CertificateTest, DownloadOutcomes) {
  // Set before the loop makes its managers from these services, as the deadline reaches them that
  // way.
  services_.download_deadline = 1.5;  // the trickling answer below would otherwise run 30 s
  HttpTestServer server;
  const std::string url = server.url("/ca.crt");
  const std::string path = (cert_dir_ / "ca_127_0_0_1.crt").string();
  // Its first line occurs in none of the answers, so a file left alone can be told from one that
  // was written again.
  const std::string previous = "earlier download\n" + std::string(kCertificatePem);
  const std::string der = der_body(700);
  const std::string pem_after_text = "subject=Trovela CA\r\n" + std::string(kCertificatePem);

  // The three shapes of the log: an answer that arrived but is not usable adds no line, a stored
  // one names its file, and a failed or oversized transfer gives a reason.
  enum class Lines { downloading, saved, error };
  struct Case {
    std::string label;
    HttpTestServer::Behaviour answer;
    Lines lines;
    std::optional<std::string> stored;  // nothing: the earlier file is left as it was
  };
  // Announces 5000 bytes but sends the shorter certificate, so the client has to notice the
  // missing rest although what arrived looks complete.
  auto cut_short = HttpTestServer::respond(200, std::string(kCertificatePem));
  cut_short.announced_length = 5000;
  // Of the DER-like starts 0x30 0x82 alone is accepted; 0x81 and 0x83 in second place are not. A
  // 404 is not stored, however good its body. The huge bodies are 2 MiB, over the limit of 1 MiB,
  // once with the length announced and once without, so the limit cannot rest on the header alone.
  const std::vector<Case> cases = {
      {"200 DER", HttpTestServer::respond(200, der), Lines::saved,
       CertificateManager::_to_pem(der)},
      {"200 PEM after text, chunked",
       HttpTestServer::respond(200, pem_after_text, HttpTestServer::Framing::chunked), Lines::saved,
       pem_after_text},
      {"200 body starting 0x30 0x81", HttpTestServer::respond(200, std::string("\x30\x81zz", 4)),
       Lines::downloading, std::nullopt},
      {"200 body starting 0x30 0x83", HttpTestServer::respond(200, std::string("\x30\x83zz", 4)),
       Lines::downloading, std::nullopt},
      {"200 HTML", HttpTestServer::respond(200, "<html>login</html>"), Lines::downloading,
       std::nullopt},
      {"404 with a valid PEM body", HttpTestServer::respond(404, std::string(kCertificatePem)),
       Lines::downloading, std::nullopt},
      {"200 empty", HttpTestServer::respond(200, ""), Lines::downloading, std::nullopt},
      {"body over 1 MiB, announced",
       HttpTestServer::huge(2u << 20, HttpTestServer::Framing::content_length), Lines::error,
       std::nullopt},
      {"body over 1 MiB, close-delimited",
       HttpTestServer::huge(2u << 20, HttpTestServer::Framing::close), Lines::error, std::nullopt},
      {"connection closed without an answer", HttpTestServer::close_immediately(), Lines::error,
       std::nullopt},
      {"transfer cut short", cut_short, Lines::error, std::nullopt},
      {"trickling answer ended by the deadline",
       HttpTestServer::trickle(std::string(kCertificatePem), 4), Lines::error, std::nullopt},
      {"not HTTP at all", HttpTestServer::raw("SSH-2.0-OpenSSH_9.2\r\n"), Lines::error,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.route("/ca.crt", c.answer);
    CertificateManager manager(services_);
    // Puts the earlier file back for each case, so that a refused download can be seen to leave it
    // alone.
    manager._save("127.0.0.1", previous);

    ::testing::internal::CaptureStdout();
    const std::optional<std::string> result = manager.download("127.0.0.1", server.port());
    const std::vector<std::string> lines = split_lines(::testing::internal::GetCapturedStdout());

    // An empty list would make the access to lines[0] below invalid, so the test stops here.
    ASSERT_THAT(lines, Not(IsEmpty()));
    EXPECT_EQ(lines[0], "[Cert] Downloading: " + url);
    switch (c.lines) {
      case Lines::downloading:
        EXPECT_EQ(lines.size(), 1u);
        break;
      case Lines::saved:
        EXPECT_EQ(lines, (std::vector<std::string>{lines[0], "[Cert] ✅ Saved: " + path}));
        break;
      case Lines::error:
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_THAT(lines[1], StartsWith("[Cert] ❌ Error: "));
        // Something has to follow the prefix: an error line without a reason would be of no use to
        // its reader.
        EXPECT_GT(lines[1].size(), std::string("[Cert] ❌ Error: ").size());
        break;
    }
    EXPECT_EQ(result.has_value(), c.stored.has_value());
    if (result) {
      EXPECT_EQ(*result, path);
    }
    // Either the new text in full or the earlier one, with nothing in between, even when the
    // transfer broke off half-way.
    EXPECT_EQ(read_file(path), c.stored.value_or(previous));
    // One entry in the folder means that a failed transfer leaves no temporary file behind either.
    EXPECT_EQ(std::distance(fs::directory_iterator(cert_dir_), fs::directory_iterator()), 1);
  }
}

TEST_F(CertificateTest, DownloadReportsFailedConnectionsAndUnwritableFiles) {
  int closed_port = 0;
  {
    // The server takes a free port and gives it up again at the end of the block, which yields a
    // port where nobody listens.
    HttpTestServer gone;
    closed_port = gone.port();
  }
  CertificateManager manager(services_);
  ::testing::internal::CaptureStdout();
  // A server that cannot be reached is reported by an empty result and a log line; exceptions are
  // kept for the local folder's faults.
  EXPECT_EQ(manager.download("127.0.0.1", closed_port), std::nullopt);
  std::vector<std::string> lines = split_lines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[Cert] Downloading: http://127.0.0.1:" + std::to_string(closed_port) + "/ca.crt");
  EXPECT_THAT(lines[1], StartsWith("[Cert] ❌ Error: "));

  // The file's name is taken by a directory: the answer is good, the write is not.
  HttpTestServer server;
  server.route("/ca.crt", HttpTestServer::respond(200, std::string(kCertificatePem)));
  // That is the till's fault, not the server's: it is thrown for the caller to say so.
  fs::create_directories(cert_dir_ / "ca_127_0_0_1.crt" / "inside");
  ::testing::internal::CaptureStdout();
  // The error line is printed as well as the exception thrown, as the captured output shows.
  EXPECT_THROW(manager.download("127.0.0.1", server.port()), CertificateFolderError);
  lines = split_lines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], StartsWith("[Cert] ❌ Error: "));
  EXPECT_TRUE(fs::is_directory(cert_dir_ / "ca_127_0_0_1.crt" / "inside"));
  // The directory that holds the name is the one entry, so the temporary file was removed after
  // the failed write.
  EXPECT_EQ(std::distance(fs::directory_iterator(cert_dir_), fs::directory_iterator()), 1);

  // An unsafe directory is refused with its reason on the error line.
  fs::remove_all(cert_dir_ / "ca_127_0_0_1.crt");
  // The mode changes after the manager was made, so the refusal comes from the check at the time
  // of writing.
  fs::permissions(cert_dir_, fs::perms::others_write, fs::perm_options::add);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(manager.download("127.0.0.1", server.port()), CertificateFolderError);
  lines = split_lines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("writable by other users"));
  EXPECT_TRUE(fs::is_empty(cert_dir_));
}

TEST_F(CertificateTest, ConcurrentSavesNeverShowAMixedFile) {
  // Large enough, at about 40 KB of PEM text, that a file written in place would give a reader
  // time to see it half done.
  const std::string der = der_body(30000);
  const std::string der_pem = CertificateManager::_to_pem(der);
  const std::string pem = "comment line\n" + std::string(kCertificatePem);
  const fs::path path = cert_dir_ / "ca_10_1_2_3.crt";
  CertificateManager first(services_);
  // Puts a complete file in place before the reading starts, since a missing one would count as
  // mixed.
  first._save("10.1.2.3", pem);

  // Atomic because the writers count it down while the main thread reads it to know when to stop.
  std::atomic<int> writers_left{4};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has a manager of its own, so the file's integrity cannot depend on a lock
      // inside one object.
      CertificateManager manager(services_);
      // The bodies alternate and neighbouring threads begin with opposite ones: t = 0 starts with
      // the PEM text, t = 1 with the DER body. The 100 saves thus keep replacing one text with the
      // other.
      for (int i = 0; i < 25; ++i) manager._save("10.1.2.3", (i + t) % 2 ? der : pem);
      --writers_left;
    });
  }
  int reads = 0;
  int mixed = 0;
  while (writers_left > 0) {
    const std::string content = read_file(path);
    ++reads;
    // A partial or empty file matches neither text and is counted here as well.
    if (content != pem && content != der_pem) ++mixed;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  // The saves shared one folder and one target name; their temporary files must not have been left
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(cert_dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace trovela
