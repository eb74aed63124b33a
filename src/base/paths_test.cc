/*
 * Checks CleanPath() and JoinPath() against tables of exact results, printing the inputs of a
 * failing row.
 */
#include "paths.h"

#include <gtest/gtest.h>

namespace vesk {

TEST(Paths, CleanPath) {
  // In "a/b/../../.." two steps cancel and the third ".." stays, as the name is relative; after a
  // root it is dropped.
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
  // "out" with "../x" is cleaned as "out/../x", leaving "x".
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

}  // namespace vesk
