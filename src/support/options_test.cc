/*
 * Runs the option parser and ParseInt64 over tables of inputs and compares the results with exact
 * values, messages and listings. RunOptions binds an option set to plain members, so a test calls
 * Parse and then reads those members, the returned Status or Rest. Where the text on standard
 * error matters, Parse runs inside Capture, which returns that text while the Status is kept
 * through the lambda.
 */
#include "options.h"

#include <gtest/gtest.h>

#include "capture_for_test.h"

namespace vesk::cli {
namespace {

// The option set of the run command, which has every kind of option and a second name.
struct RunOptions {
  std::string prompt, in;
  int64_t version = 0;
  bool detach = false;
  OptionSet set{"run"};
  // The set is given the addresses of the members and Parse writes through them, so an object must
  // stay in place from construction to parsing. Both prompt names share one string, so the later
  // one on the command line wins.
  RunOptions() {
    set.String(&prompt, "prompt", "", "the agent's first message");
    set.String(&prompt, "p", "", "the agent's first message");
    set.String(&in, "in", "", "the input folder");
    set.Int(&version, "version", 0, "the version (default: the latest)");
    set.Bool(&detach, "detach", false, "print the run's id and return");
  }
};

TEST(OptionSet, ParsesValuesAndStopsAtFirstPlainWord) {
  struct Case {
    std::vector<std::string> args;
    std::string prompt;
    int64_t version;
    bool detach;
  };
  // A value starts after the first '=', so "-prompt=a=b" gives "a=b". A boolean takes a value only
  // after '='. A lone "-" is a plain word and "--" ends the options, so neither row reaches its
  // "--prompt".
  const Case cases[] = {
      {{}, "", 0, false},
      {{"--prompt", "hi", "-version=3"}, "hi", 3, false},
      {{"-prompt=a=b"}, "a=b", 0, false},
      {{"--prompt="}, "", 0, false},
      {{"--prompt", "-x"}, "-x", 0, false},  // a dash-led word is a value after a text option
      {{"-p", "one", "--prompt", "two"}, "two", 0, false},
      {{"--prompt", "one", "-p", "two"}, "two", 0, false},
      {{"-detach"}, "", 0, true},
      {{"-detach=false"}, "", 0, false},
      {{"-detach", "false", "-version=2"}, "", 0, true},  // "false" is a plain word: stop
      {{"--detach=T", "--detach=0"}, "", 0, false},
      {{"stray", "--prompt", "x"}, "", 0, false},
      {{"-", "--prompt", "x"}, "", 0, false},
      {{"--", "--prompt", "x"}, "", 0, false},
      {{"--version=0x10"}, "", 16, false},
  };
  for (const Case& c : cases) {
    // A new object for each row, since values parsed earlier would stay in the members.
    RunOptions o;
    Status err = o.set.Parse(c.args);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(o.prompt, c.prompt) << testing::PrintToString(c.args);
    EXPECT_EQ(o.version, c.version) << testing::PrintToString(c.args);
    EXPECT_EQ(o.detach, c.detach) << testing::PrintToString(c.args);
  }
}

TEST(OptionSet, RestHoldsTheWordsAfterTheOptions) {
  struct Case {
    std::vector<std::string> args, rest;
  } cases[] = {
      {{}, {}},
      {{"-p", "a", "b", "-detach"}, {"b", "-detach"}},
      {{"stray", "--prompt", "x"}, {"stray", "--prompt", "x"}},
      {{"--", "--prompt", "x"}, {"--prompt", "x"}},
      {{"-detach", "--"}, {}},
  };
  // One set serves all the rows, so each Parse must replace the rest left by the one before: the
  // last row expects nothing, though an earlier one left words behind.
  RunOptions o;
  for (const Case& c : cases) {
    EXPECT_TRUE(o.set.Parse(c.args).ok());
    EXPECT_EQ(o.set.Rest(), c.rest) << testing::PrintToString(c.args);
  }
}

TEST(OptionSet, ErrorsWriteMessageAndListing) {
  // Entries are sorted by name, not by declaration. A boolean shows no type word, and empty, zero
  // and false defaults are not printed.
  const std::string listing =
      "Usage of run:\n"
      "  -detach\n    \tprint the run's id and return\n"
      "  -in string\n    \tthe input folder\n"
      "  -p string\n    \tthe agent's first message\n"
      "  -prompt string\n    \tthe agent's first message\n"
      "  -version int\n    \tthe version (default: the latest)\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Syntax errors repeat the word as typed; the other messages name the option with one dash,
  // however many were given. An empty word after "--version" is taken as its value, so it is a
  // parse error and not a missing argument.
  const Case cases[] = {
      {{"---prompt"}, "bad flag syntax: ---prompt"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Prompt"}, "flag provided but not defined: -Prompt"},
      {{"--prompt"}, "flag needs an argument: -prompt"},
      {{"--version"}, "flag needs an argument: -version"},
      {{"--version=1.5"}, "invalid value \"1.5\" for flag -version: parse error"},
      {{"--version", ""}, "invalid value \"\" for flag -version: parse error"},
      {{"--version=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -version: value out of range"},
      {{"-detach=yes"}, "invalid boolean value \"yes\" for -detach: parse error"},
      {{"-detach="}, "invalid boolean value \"\" for -detach: parse error"},
  };
  for (const Case& c : cases) {
    RunOptions o;
    Status err;
    std::string stderr_text = Capture(stderr, [&] { err = o.set.Parse(c.args); });
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(stderr_text, c.message + "\n" + listing);
  }
}

TEST(OptionSet, HelpWritesOnlyTheListing) {
  // The set declares neither "h" nor "help", so Parse itself must know both names, and it ignores
  // a value after '='.
  for (std::string arg : {"-h", "--h", "-help", "--help", "-help=1", "-h=x"}) {
    std::string s;
    OptionSet set("output");
    set.String(&s, "out", ".", "where to put the output folder");
    Status err;
    std::string text = Capture(stderr, [&] { err = set.Parse({arg}); });
    EXPECT_EQ(err.message(), "flag: help requested") << arg;
    EXPECT_EQ(text,
              "Usage of output:\n  -out string\n    \twhere to put the output folder "
              "(default \".\")\n")
        << arg;
  }
}

// A program with a usage text of its own gets it in place of the listing.
TEST(OptionSet, OwnUsageReplacesTheListing) {
  RunOptions o;
  // The first text goes in front of an error message. Help has no message line, so "-h" writes the
  // second text alone.
  o.set.SetUsage("run: ", "usage: run [flags]\n");
  for (auto [arg, want] :
       {std::pair<std::string, std::string>{"-x", "run: flag provided but not defined: -x\n"},
        {"-h", ""}}) {
    std::string text = Capture(stderr, [&] { (void)o.set.Parse({arg}); });
    EXPECT_EQ(text, want + "usage: run [flags]\n") << arg;
  }
}

TEST(ParseInt64, AcceptsPrefixesSignsAndSeparators) {
  struct Case {
    std::string text;
    std::string_view err;
    int64_t value;
  };
  // A leading 0 means octal: "017" is 1*8+7 = 15, and "08" fails. An underscore must stand between
  // digits or right after a base prefix. The limit depends on the sign, as INT64_MIN is one
  // further from zero than INT64_MAX.
  const Case cases[] = {
      {"0", "", 0},
      {"42", "", 42},
      {"+42", "", 42},
      {"-42", "", -42},
      {"0x1F", "", 31},
      {"0X1f", "", 31},
      {"-0x10", "", -16},
      {"0o17", "", 15},
      {"017", "", 15},
      {"0b101", "", 5},
      {"1_000", "", 1000},
      {"0x_ff", "", 255},
      {"0_7", "", 7},
      {"9223372036854775807", "", INT64_MAX},
      {"-9223372036854775808", "", INT64_MIN},
      {"9223372036854775808", "value out of range", 0},
      {"-9223372036854775809", "value out of range", 0},
      {"99999999999999999999", "value out of range", 0},
      {"0x8000000000000000", "value out of range", 0},
      {"", "parse error", 0},
      {"+", "parse error", 0},
      {"--1", "parse error", 0},
      {"0x", "parse error", 0},
      {"08", "parse error", 0},
      {"0b2", "parse error", 0},
      {"1.5", "parse error", 0},
      {" 1", "parse error", 0},
      {"1e3", "parse error", 0},
      {"_1", "parse error", 0},
      {"1_", "parse error", 0},
      {"1__0", "parse error", 0},
      {"0_", "parse error", 0},
  };
  for (const Case& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(ParseInt64(c.text, &v), c.err) << c.text;
    if (c.err.empty()) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace vesk::cli
