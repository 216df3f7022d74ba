// The one result type: values, failures with and without a kind, and passing a failure on.
#include "platform/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace trovela {
namespace {

enum class ReadError { missing, too_large };

Result<int> parse_digit(char c) {
  // No kind is given here, so the failure carries the default one, which the first test reads back
  // as Failed::failed.
  if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
  return c - '0';
}

Result<std::string, ReadError> read_named(const std::string& name) {
  if (name.empty()) return fail(ReadError::missing, "no name");
  // The limit applies to the bare name, before the brackets are added: four characters pass, while
  // the six of "abcdef" fail.
  if (name.size() > 4) return fail(ReadError::too_large, "name too long");
  return "<" + name + ">";
}

Result<int, ReadError> length_of(const std::string& name) {
  auto text = read_named(name);
  // The two results hold different value types, so the failure is passed on rather than the result
  // itself; kind and text both survive, as the "abcdef" case checks.
  if (!text) return forward_failure(text);
  return static_cast<int>(text->size());
}

Result<void> must_be_even(int n) {
  // Comparing with zero also catches negative odd numbers, whose remainder is -1 in C++.
  if (n % 2 != 0) return fail(std::to_string(n) + " is odd");
  return {};
}

TEST(Result, CarriesTheValueOrTheFailureText) {
  auto seven = parse_digit('7');
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(*seven, 7);

  auto letter = parse_digit('x');
  ASSERT_FALSE(letter);
  EXPECT_EQ(letter.error(), "not a digit: x");
  EXPECT_EQ(letter.kind(), Failed::failed);
}

TEST(Result, KindsLetCallersTellFailuresApartAndPassThrough) {
  EXPECT_EQ(read_named("").kind(), ReadError::missing);
  EXPECT_EQ(read_named("abcdef").kind(), ReadError::too_large);

  auto forwarded = length_of("abcdef");
  ASSERT_FALSE(forwarded);
  EXPECT_EQ(forwarded.kind(), ReadError::too_large);
  EXPECT_EQ(forwarded.error(), "name too long");
  // "ab" becomes "<ab>", so the length counts the two brackets as well.
  EXPECT_EQ(length_of("ab").value(), 4);
}

TEST(Result, VoidResultsAndMoveOnlyValues) {
  EXPECT_TRUE(must_be_even(4).ok());
  auto odd = must_be_even(3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "3 is odd");

  Result<std::unique_ptr<int>> owned = std::make_unique<int>(5);
  // A unique_ptr cannot be copied, so the result must be an rvalue for value() to hand over
  // ownership.
  std::unique_ptr<int> taken = std::move(owned).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 5);
}

}  // namespace
}  // namespace trovela
