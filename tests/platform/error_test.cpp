/*
 * Checks the text and kind of errors, with the code shown as eight hex digits, and the form of
 * random UUIDs.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "platform/random.h"

namespace {

TEST(Error, SystemErrorsShowTheirCode) {
  auto e = platform::Error::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), platform::ErrorKind::NotFound);
  EXPECT_EQ(e.text(), "No such file or directory (0x00000002)");
  // With no message the code stands alone, without brackets, and an error made from text alone
  // shows no code.
  EXPECT_EQ(platform::Error::system(platform::ErrorKind::System, "", 0x8007000Eu).text(), "0x8007000E");
  EXPECT_EQ(platform::Error::other("ROLE_REQUIRED").text(), "ROLE_REQUIRED");
}

TEST(Uuid, Version4Text) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = platform::uuid_v4(), b = platform::uuid_v4();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

}  // namespace
