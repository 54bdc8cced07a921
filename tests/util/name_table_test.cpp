/*
 * Checks a table of key and name pairs, looked up in both directions, at compile time and at run
 * time.
 */
#include "util/name_table.hpp"

#include <gtest/gtest.h>

namespace {

enum class Colour { red, green, blue };

constexpr auto kColours =
    util::name_table<Colour>({{Colour::red, "red"}, {Colour::green, "green"}}, "unnamed");

static_assert(std::string_view(kColours.name(Colour::green)) == "green");

TEST(NameTable, NamesAndKeysGoBothWaysAndTheRestGetsTheOtherName) {
  EXPECT_STREQ(kColours.name(Colour::red), "red");
  EXPECT_STREQ(kColours.name(Colour::blue), "unnamed");
  EXPECT_EQ(kColours.key("green"), Colour::green);
  // Only a whole name matches, not a prefix.
  EXPECT_EQ(kColours.key("gree"), std::nullopt);
  // The fallback text maps back to no key.
  EXPECT_EQ(kColours.key("unnamed"), std::nullopt);

  constexpr auto kByNumber = util::name_table<int>({{0, "zero"}, {7, "seven"}});
  EXPECT_STREQ(kByNumber.name(7), "seven");
  // Without a fallback argument, an absent key gives an empty string, not null.
  EXPECT_STREQ(kByNumber.name(3), "");
}

}  // namespace
