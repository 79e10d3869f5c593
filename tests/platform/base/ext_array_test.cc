#include <gtest/gtest.h>

#include "platform/base/ext_array.h"

namespace {

TEST(ExtArray, AccessGrowsTheArray) {
  ExtArray array;
  EXPECT_EQ(array.capacity(), 100);
  int marker = 0;
  *array.at(99) = &marker;
  // Index 150 grows a 100-entry array to 300; the old entries stay and the
  // new ones are zero.
  ASSERT_NE(array.at(150), nullptr);
  EXPECT_EQ(array.capacity(), 300);
  EXPECT_EQ(*array.at(99), &marker);
  for (int i = 100; i < 300; ++i) {
    EXPECT_EQ(*array.at(i), nullptr) << i;
  }
  EXPECT_EQ(array.capacity(), 300);
  EXPECT_EQ(array.at(-1), nullptr);

  // Twice the index would leave index 0 outside an empty array.
  ExtArray empty(0);
  EXPECT_EQ(empty.capacity(), 0);
  ASSERT_NE(empty[0], nullptr);
  EXPECT_EQ(*empty[0], nullptr);
  EXPECT_EQ(empty.capacity(), 1);
  ASSERT_NE(empty[1], nullptr);
  EXPECT_EQ(empty.capacity(), 2);
}

}  // namespace
