// Certificates as the CA key pins read them, with the same answers on every platform: one table
// of fixed certificates (made once with the openssl tool, EC and RSA keys) and broken texts.
#include "platform/x509.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base64.h"

namespace trovela {
namespace {
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Pins: SHA-256 of the SubjectPublicKeyInfo, from
// `openssl x509 -pubkey -noout | openssl pkey -pubin -outform der | sha256sum`.
// CA:TRUE, key usage keyCertSign and cRLSign.
constexpr std::string_view kCaPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBbTCCARSgAwIBAgICMcwwCgYIKoZIzj0EAwIwHTEbMBkGA1UEAwwSVHJvdmVs\n"
    "YSBGaXh0dXJlIGNhMCAXDTI2MTIxODIyNTMxOVoYDzIxMjYxMTI0MjI1MzE5WjAd\n"
    "MRswGQYDVQQDDBJUcm92ZWxhIEZpeHR1cmUgY2EwWTATBgcqhkjOPQIBBggqhkjO\n"
    "PQMBBwNCAAT0aq2/RnAgH5lFkH7MWq0cg4g0e5NMjJVeM0xqdn9SPEbmItJHoul0\n"
    "GSwqB19edOrQfxgWUKuvWkX5nIPZ38jUo0IwQDAPBgNVHRMBAf8EBTADAQH/MA4G\n"
    "A1UdDwEB/wQEAwIBBjAdBgNVHQ4EFgQU+kq6pxqhWuYZyGdbp0drrUrJjwkwCgYI\n"
    "KoZIzj0EAwIDRwAwRAIgIifTtwJLYFyHUHHraL5Mho+qZtG6uJbaB+8KumvdQoIC\n"
    "ICq5Abxv+CTbIwjkOnzw5ztrVrrG1cN1PBQ8dtHFutTT\n"
    "-----END CERTIFICATE-----\n";
// CA:FALSE, key usage digitalSignature.
constexpr std::string_view kLeafPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBaTCCARCgAwIBAgIDAbCWMAoGCCqGSM49BAMCMB8xHTAbBgNVBAMMFFRyb3Zl\n"
    "bGEgRml4dHVyZSBsZWFmMCAXDTI2MTIxODIyNTMxOVoYDzIxMjYxMTI0MjI1MzE5\n"
    "WjAfMR0wGwYDVQQDDBRUcm92ZWxhIEZpeHR1cmUgbGVhZjBZMBMGByqGSM49AgEG\n"
    "CCqGSM49AwEHA0IABGc+UECGzAX8I2D1DvyLQjd8cBuEjrbQHXxwY8n5NMFTBwx6\n"
    "8oURbjeenodkKrKnJgEVuuggmpe3qeGesu6+4VGjOTA3MAkGA1UdEwQCMAAwCwYD\n"
    "VR0PBAQDAgeAMB0GA1UdDgQWBBS1Wm09I1ktv6KglEnw6hjHtZFGSjAKBggqhkjO\n"
    "PQQDAgNHADBEAiA7E0i3n+Uf/31FxahaGa2+220NTSKOOJtRvmZh2PyB0AIgYn1j\n"
    "UntKRyP9OQkfNxYsKL93LjOfZVW2ESqLr5E/oPo=\n"
    "-----END CERTIFICATE-----\n";
// CA:TRUE, but a key usage without keyCertSign.
constexpr std::string_view kNosignPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBdjCCAR2gAwIBAgIDAeH/MAoGCCqGSM49BAMCMCExHzAdBgNVBAMMFlRyb3Zl\n"
    "bGEgRml4dHVyZSBub3NpZ24wIBcNMjYxMjE4MjI1MzE5WhgPMjEyNjExMjQyMjUz\n"
    "MTlaMCExHzAdBgNVBAMMFlRyb3ZlbGEgRml4dHVyZSBub3NpZ24wWTATBgcqhkjO\n"
    "PQIBBggqhkjOPQMBBwNCAASO/ymvpNSEaAQlfMNFIBbpUM9hmYgCuI+br+6iAksU\n"
    "Gk3alklaQhLm28lwMuYuyZH/YGmWYw0wtCCQQlMCZ8vyo0IwQDAPBgNVHRMBAf8E\n"
    "BTADAQH/MA4GA1UdDwEB/wQEAwIHgDAdBgNVHQ4EFgQU6/rI9l5RcGyOwEwk3w+F\n"
    "pnNZiZkwCgYIKoZIzj0EAwIDRwAwRAIgdRI/tUSn5u8D71T/cDoAw2lAjJFaJHZJ\n"
    "qSlnI3qB9NwCIDVBssOYWZKjAyalfQy1Nzqb/9305SDKGOgP4nZbWb0d\n"
    "-----END CERTIFICATE-----\n";
// No basicConstraints at all.
constexpr std::string_view kBarePem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBUTCB+KADAgECAgMBueUwCgYIKoZIzj0EAwIwHzEdMBsGA1UEAwwUVHJvdmVs\n"
    "YSBGaXh0dXJlIGJhcmUwIBcNMjYxMjE4MjI1MzE5WhgPMjEyNjExMjQyMjUzMTla\n"
    "MB8xHTAbBgNVBAMMFFRyb3ZlbGEgRml4dHVyZSBiYXJlMFkwEwYHKoZIzj0CAQYI\n"
    "KoZIzj0DAQcDQgAE7wY/15Em9JrjjYDdt3Y3SwbWHDsj9HVsRSwdGEHol2eFTSnw\n"
    "vIwb8MzjKfy+IuWYsOu7WJA/oUQ7Dn8kiIu+5KMhMB8wHQYDVR0OBBYEFMrbdKf5\n"
    "Zttx4/NPwZ2OYEOSVYoSMAoGCCqGSM49BAMCA0gAMEUCIQDDTxO+m2/68gb+PcLe\n"
    "pWvBgk/Uc6lYGZNkB/hcwm1pmQIgRPu29K4lNiBEVUJumUJJ6Y7u3JvW0bABwv6u\n"
    "nIFevGM=\n"
    "-----END CERTIFICATE-----\n";
// An RSA CA, as kCaPem.
constexpr std::string_view kRsaPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDDjCCAfagAwIBAgIUJ15mVX01qHyPpOayBnQpU49z2kkwDQYJKoZIhvcNAQEL\n"
    "BQAwHjEcMBoGA1UEAwwTVHJvdmVsYSBGaXh0dXJlIHJzYTAgFw0yNjEyMTgyMjUz\n"
    "MjBaGA8yMTI2MTEyNDIyNTMyMFowHjEcMBoGA1UEAwwTVHJvdmVsYSBGaXh0dXJl\n"
    "IHJzYTCCASIwDQYJKoZIhvcNAQEBBQADggEPADCCAQoCggEBAMliRnx6bSEJHbjN\n"
    "FhVIys68ss6cd9SNslIYcKhN2RriF4Qad6sTqZv/FaCJFmhW25bncXvkSQo15Vpe\n"
    "syLEk1280cQzmGB1wk6kS5vYehYX9nyVpS78EYo/C72pWgH+NeYHrvmoBvgcHOTN\n"
    "gA1I+NeDtNxGS5IUc52XpGzc1wbQfrZYD6296O1cNzga4hwpfPAYhYvosbBdwoDG\n"
    "yYCuFNpwzRJrqkeQAEBa4ua/wefkrpsyIUeDpcJFSuB9+bfXg5Ia5cDhmWLUdTMi\n"
    "71/nBdkMgfStyG0zJsxk9GuCwiSEQM69XvJBCvc/LRJrutpZsTwUW9Yp7AqDoIZy\n"
    "22ZxK90CAwEAAaNCMEAwDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAQYw\n"
    "HQYDVR0OBBYEFHfp4TtZs/Tl17Ip2fUFQZl8UJY2MA0GCSqGSIb3DQEBCwUAA4IB\n"
    "AQBsQd5noSj2KU6L9kkFQ71/0TfLQ7HUsDLpOZCaoNxEP+mGm3SQUZN0uh/AYAlP\n"
    "oMezCEGylNbvsi1MvKgco3VDf3kN/tXwQd545L5rIpWr59pDQY+hFwNnd8DvU8gB\n"
    "92QC5iO0/E3CdbBsszHelPzjq0d/O46oKdRJlsUY7RjLiPSpwiXs0vz1MVWmTZQI\n"
    "NtX/Z70Sl8HvWH9tw0aibbR7zOQ6iFYaLsoryAzXtsxdmsSdgaQKRh+ituyBEc6j\n"
    "mrfzTeEKACuwkqP4ZIdWYCwBFJ+l1sUJMhHPRx6mwMi5igY/D4HgbCqdkSKwroDF\n"
    "kKubjSh4mNHbn9tW2z0VGp6z\n"
    "-----END CERTIFICATE-----\n";

// The pins are 64 lowercase hex digits, two for each of the 32 bytes of a SHA-256. They are
// compared as text with what hex() returns, so a pin pasted in capitals would fail its tests.
constexpr std::string_view kCaPin =
    "ac93a4d5170e5a0c84159a2fc67901ee733a1d365629c5a1c9d5746bdb1566dd";
constexpr std::string_view kLeafPin =
    "fbc188a68d16c0b5525e854b387e6703e49b21a1ffa755cc4a087a80c496dc0f";
constexpr std::string_view kNosignPin =
    "264dba2fc829e5a2c719d22b8006a1074e04f319c3645a5707f039bab9f44c8b";
constexpr std::string_view kBarePin =
    "7b1367a03a7e720864f5249597dc9f5e8a2ed0ca0107c685db50217c50dc4ce5";
constexpr std::string_view kRsaPin =
    "e1c7334db887a13786dc2a4133eec8fecbf5610fe4cde676676b7e88e7a28d16";

// Gives two lowercase digits per byte, high half first, so the byte 0xac that starts kCaPin
// becomes "ac". Empty input gives empty text.
std::string hex(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    // The cast comes before the shift because char may be signed. Byte 0xac would then be -84, and
    // -84 >> 4 is -6, an index before the start of kDigits; as unsigned it is 172, which gives 10,
    // the digit 'a'.
    text += kDigits[static_cast<unsigned char>(c) >> 4];
    text += kDigits[static_cast<unsigned char>(c) & 0xf];
  }
  return text;
}

// The search goes on behind the inserted text, so a replacement may contain what it replaces. With
// "\n" to "\r\n", "a\nb" is changed at 1 and searched again from 3; a search from 2 would find the
// same line break for ever. The text to find must not be empty, since an empty one is found at
// every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// PEM text of DER bytes, in lines of 64.
std::string pem_of(std::string_view der, std::string_view label = "CERTIFICATE") {
  const std::string text = base64_encode(der);
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  // The last line holds what is left over: 130 characters give lines of 64, 64 and 2. A length
  // that divides by 64 adds no blank line, and empty input gives no body line at all. The
  // comparison with kRsaPem below depends on this exact layout.
  for (std::size_t at = 0; at < text.size(); at += 64) pem += text.substr(at, 64) + "\n";
  return pem + "-----END " + std::string(label) + "-----\n";
}

// Works only for a text with exactly one readable block. Anything else comes back as an empty
// string and not as an error, so callers check for that before they use the bytes.
std::string der_of(std::string_view pem) {
  const std::vector<Result<std::string>> blocks = pem_certificates(pem);
  // The count is tested first, so blocks[0] is not touched when the list is empty.
  return blocks.size() == 1 && blocks[0] ? *blocks[0] : std::string();
}

// What a text reads as: "pin is_ca subject" per certificate, or "block N: failure" /
// "certificate N: failure" for the first one that does not read.
std::vector<std::string> reading(std::string_view pem) {
  std::vector<std::string> lines;
  const std::vector<Result<std::string>> blocks = pem_certificates(pem);
  // Numbers in the failure lines count from 1, while i counts from 0. A text with no blocks skips
  // the loop and reads as an empty list, which the table tells apart from a failure.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // A text can fail in two stages, and the line says in which: "block" when pem_certificates
    // could not get bytes out of it, "certificate" when it could but parse_certificate refused
    // them.
    if (!blocks[i]) {
      EXPECT_THAT(blocks[i].error(), Not(IsEmpty()));
      lines.push_back("block " + std::to_string(i + 1) + ": failure");
      // Leaves the loop but keeps the lines gathered so far, so a good certificate before a bad
      // one still shows in the result.
      break;
    }
    const Result<CertificateFacts> facts = parse_certificate(*blocks[i]);
    if (!facts) {
      EXPECT_THAT(facts.error(), Not(IsEmpty()));
      lines.push_back("certificate " + std::to_string(i + 1) + ": failure");
      break;
    }
    // The same format is built in line() for the expected values, so a change to the words or
    // spaces here has to be made there too.
    lines.push_back(hex(facts->spki_sha256) + (facts->is_ca ? " CA " : " not CA ") +
                    facts->subject);
  }
  return lines;
}

// Builds an expected entry in the format of reading(). For example, kBarePin, false and "bare"
// give the pin followed by " not CA CN=Trovela Fixture bare". The common name is the whole subject
// of these fixtures.
std::string line(std::string_view pin, bool is_ca, std::string_view name) {
  return std::string(pin) + (is_ca ? " CA " : " not CA ") + "CN=Trovela Fixture " +
         std::string(name);
}

TEST(X509, CertificatesReadTheSameEverywhere) {
  const std::string ca(kCaPem);
  // The body ends two characters after a full group of four and has no padding, so it fails as
  // Base64 before any certificate is parsed. That is why the cases expect "block" and not
  // "certificate" for it.
  const std::string garbage =
      "-----BEGIN CERTIFICATE-----\n"
      "MIIBszCCAVmgAwIBAgIUFakeFakeFakeFakeFakeFakeFakeFakeFakeFakeFakeFa\n"
      "-----END CERTIFICATE-----\n";
  const std::string der = der_of(kCaPem);
  // Several cases below are built from these bytes. Without this stop, a failure to decode kCaPem
  // would show up as a row of unrelated mismatches.
  ASSERT_THAT(der, Not(IsEmpty()));
  struct Case {
    std::string label;
    std::string text;
    std::vector<std::string> expected;
  };
  // is_ca needs both CA:TRUE and keyCertSign, so the nosign and bare certificates are expected as
  // not CA. Half of a certificate is still encoded as sound Base64, so it fails only at the
  // certificate stage. The "---" between the CRLF certificates starts like a marker line but is
  // none. The trailing bytes are given with their length, 10, because the first is a zero that
  // would otherwise end the string at once.
  const std::vector<Case> cases = {
      {"an EC CA", ca, {line(kCaPin, true, "ca")}},
      {"an RSA CA", std::string(kRsaPem), {line(kRsaPin, true, "rsa")}},
      {"a leaf", std::string(kLeafPem), {line(kLeafPin, false, "leaf")}},
      {"CA:TRUE without keyCertSign", std::string(kNosignPem), {line(kNosignPin, false, "nosign")}},
      {"no basicConstraints", std::string(kBarePem), {line(kBarePin, false, "bare")}},
      {"CRLF, text around and between",
       "issued by the shop\r\n" + replace_all(ca, "\n", "\r\n") + "---\r\n" +
           std::string(kLeafPem) + "tail",
       {line(kCaPin, true, "ca"), line(kLeafPin, false, "leaf")}},
      {"another kind of block is skipped",
       pem_of("\x01\x02\x03", "PUBLIC KEY") + std::string(kRsaPem),
       {line(kRsaPin, true, "rsa")}},
      {"the old label", pem_of(der, "X509 CERTIFICATE"), {line(kCaPin, true, "ca")}},
      {"one long Base64 line",
       "-----BEGIN CERTIFICATE-----\n" + base64_encode(der) + "\n-----END CERTIFICATE-----\n",
       {line(kCaPin, true, "ca")}},
      {"DER with bytes after it",
       pem_of(der + std::string("\x00\x01trailing", 10)),
       {line(kCaPin, true, "ca")}},
      {"Base64 cut at a length no encoder makes", garbage, {"block 1: failure"}},
      {"Base64 of something else", pem_of("not a certificate"), {"certificate 1: failure"}},
      {"a good certificate, then garbage",
       ca + garbage,
       {line(kCaPin, true, "ca"), "block 2: failure"}},
      {"a certificate cut short",
       pem_of(der.substr(0, der.size() / 2)),
       {"certificate 1: failure"}},
      {"characters outside Base64",
       "-----BEGIN CERTIFICATE-----\nMIIB*%!zz\n-----END CERTIFICATE-----\n",
       {"block 1: failure"}},
      {"no end line", "-----BEGIN CERTIFICATE-----\nMIIB\n", {"block 1: failure"}},
      {"no certificate", "<html>login</html>", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Compares the whole list, so a certificate too many, one missing or a wrong order fails as
    // well as a wrong pin.
    EXPECT_EQ(reading(c.text), c.expected);
  }
}

TEST(X509, DerCertificatesAndNonCertificates) {
  const std::string der = der_of(kRsaPem);
  ASSERT_FALSE(der.empty());
  // A certificate is a DER SEQUENCE, whose first byte is the tag 0x30. Base64 text passed through
  // undecoded would start with 'M', which is 0x4d.
  EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
  // PEM to DER and back gives the same text.
  EXPECT_EQ(pem_of(der), kRsaPem);
  const Result<CertificateFacts> facts = parse_certificate(der);
  // Has to stop the test, because the lines below read through facts. The streamed error() is
  // evaluated only when the check fails.
  ASSERT_TRUE(facts.ok()) << facts.error();
  EXPECT_EQ(hex(facts->spki_sha256), kRsaPin);
  EXPECT_TRUE(facts->is_ca);
  EXPECT_EQ(facts->subject, "CN=Trovela Fixture rsa");
  // From the top: no bytes, a SEQUENCE tag whose length field is cut off, the tag alone, a
  // complete SEQUENCE that holds just a small integer, and plain text. The fourth is well-formed
  // DER, so a parser that checked only the outer structure would wrongly accept it.
  for (const std::string& bad : {std::string(), std::string("\x30\x82", 2), std::string("\x30", 1),
                                 std::string("\x30\x03\x02\x01\x01", 5), std::string("junk")}) {
    // Shown as hex because the inputs are not printable; the quotes keep the empty one visible.
    SCOPED_TRACE("\"" + hex(bad) + "\"");
    const Result<CertificateFacts> refused = parse_certificate(bad);
    // An accepted input has no error to read on the next line, so the test ends here at the first
    // one.
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error(), Not(IsEmpty()));
  }
}

}  // namespace
}  // namespace trovela
