#include "paths.h"

#include <gtest/gtest.h>

namespace vesk {

TEST(Paths, CleanPath) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b/./f", "a/b/f"},
      {"a/../b", "b"},
      {"a/../../x", "../x"},
      {"/../x", "/x"},
      {"d/", "d"},
      {"./", "."},
      {"..", ".."},
      {"../../a/..", "../.."},
      {"a/b/../../..", ".."},
      {"/a/b/../../..", "/"},
      {"abc/./../def", "def"},
      {"a/.b/..c", "a/.b/..c"},
      {"./a.txt", "a.txt"},
      {"/a/b/c/../../d/", "/a/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(Paths, JoinPath) {
  struct Case {
    const char *a, *b, *out;
  } cases[] = {
      {"", "", ""},
      {"out", "", "out"},
      {"", "a/b", "a/b"},
      {"out/", "a", "out/a"},
      {"out", "../x", "x"},
      {"/", "a", "/a"},
      {"o/./p", "a//b/", "o/p/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.out) << c.a << " + " << c.b;
}

TEST(Paths, RelativePath) {
  struct Case {
    const char *base, *target, *out;  // out null: an error
  } cases[] = {
      {"dir", "dir/a/b", "a/b"},  {"dir/", "dir/./a", "a"}, {"dir", "dir", "."},
      {"a/b", "a/c/d", "../c/d"}, {"/a", "/a/b", "b"},      {".", "x", "x"},
      {"a/b/c", "a", "../.."},    {"/a", "b", nullptr},     {"..", "x", nullptr},
  };
  for (const auto& c : cases) {
    std::string rel;
    Status s = RelativePath(c.base, c.target, rel);
    if (c.out) {
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(rel, c.out) << c.base << " -> " << c.target;
    } else {
      EXPECT_FALSE(s.ok()) << c.base << " -> " << c.target << " gave " << rel;
    }
  }
  std::string rel;
  EXPECT_EQ(RelativePath("/a", "b", rel).message(), "Rel: can't make b relative to /a");
}

}  // namespace vesk
