/*
 * Checks the JSON writer and reader against literal documents, comparing the exact output text,
 * the fields filled and the error messages. The local record types name their members in a static
 * Json template; the writer and the reader both walk that list, so its order is also the order of
 * the output. The tests start with writing, go on to records and generic values being read, and
 * end with very deep and randomly damaged input. Several send a result back in the other
 * direction, because what was read must also be writable. The tests share no state, as each builds
 * its own records.
 */
#include "vesk/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>

namespace vesk::json {
namespace {

// A record with one field of each kind, for the tables below.
struct Inner {
  std::string Text;
  int64_t N = 0;

  // Self is deduced as const or non-const, so one member list can serve writing, which only reads
  // the fields, and reading, which fills them.
  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("text", self.Text);
    // With kOmit a zero n is left out, which is why an empty Inner is written as {"text":""} with
    // no "n" in the expected texts below.
    v("n", self.N, kOmit);
  }
};

// No member here uses kOmit, so writing an empty Kinds shows the empty form of each kind: null for
// an optional, list, raw text or generic value, but {} for the map.
struct Kinds {
  std::string Text;
  int64_t N = 0;
  bool Flag = false;
  Time At;
  std::optional<Time> Maybe;
  Inner Nested;
  std::optional<Inner> Opt;
  // A List tells absent from empty: a default one is written as null, while List::Of({}) is
  // present and is written as [].
  List<std::string> Items;
  List<Inner> Records;
  RawJSON Raw;
  Value Any;
  std::map<std::string, std::string> Headers;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("text", self.Text);
    v("n", self.N);
    v("flag", self.Flag);
    v("at", self.At);
    v("maybe", self.Maybe);
    v("nested", self.Nested);
    v("opt", self.Opt);
    v("items", self.Items);
    v("records", self.Records);
    v("raw", self.Raw);
    v("any", self.Any);
    v("headers", self.Headers);
  }
};

// Member names chosen to collide or to fold outside ASCII: "name" and "Name" differ only in case,
// while k and s also have the Kelvin sign U+212A and the long s U+017F as case partners.
struct Folds {
  std::string Lower, Upper, Kelvin, Long;
  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("name", self.Lower);
    v("Name", self.Upper);
    v("kind", self.Kelvin);
    v("is", self.Long);
  }
};

// Nearly the same kinds with kOmit on every member, so an empty record shows which kinds the flag
// can drop.
struct Omits {
  std::string Text;
  int64_t N = 0;
  bool Flag = false;
  std::optional<Time> Maybe;
  std::optional<Inner> Opt;
  List<std::string> Items;
  RawJSON Raw;
  std::map<std::string, std::string> Headers;
  Time At;  // a time is never empty

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("text", self.Text, kOmit);
    v("n", self.N, kOmit);
    v("flag", self.Flag, kOmit);
    v("maybe", self.Maybe, kOmit);
    v("opt", self.Opt, kOmit);
    v("items", self.Items, kOmit);
    v("raw", self.Raw, kOmit);
    v("headers", self.Headers, kOmit);
    v("at", self.At, kOmit);
  }
};

TEST(JsonWriter, EmptyFieldsOfEachKind) {
  EXPECT_EQ(Marshal(Kinds{}),
            R"({"text":"","n":0,"flag":false,"at":"0001-01-01T00:00:00Z","maybe":null,)"
            R"("nested":{"text":""},"opt":null,"items":null,"records":null,"raw":null,"any":null,)"
            R"("headers":{}})");
  EXPECT_EQ(Marshal(Omits{}), R"({"at":"0001-01-01T00:00:00Z"})");

  Omits present;
  // A filled optional counts as non-empty whatever it holds: the zero time and the empty Inner are
  // both written, unlike the empty list two lines down.
  present.Maybe = Time{};
  present.Opt = Inner{};
  present.Items = List<std::string>::Of({});  // present but empty: still omitted
  EXPECT_EQ(Marshal(present),
            R"({"maybe":"0001-01-01T00:00:00Z","opt":{"text":""},"at":"0001-01-01T00:00:00Z"})");
}

TEST(JsonWriter, Strings) {
  // The inputs are std::string because a NUL byte needs an explicit length. The literal after \xff
  // is split in two, since a hex escape would otherwise take the following b as another digit.
  // Byte 0x7f passes through unescaped; only control bytes below 0x20 need an escape.
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("\0", 1), R"("\u0000")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"é→😀", "\"é→😀\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // cut sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.want) << c.in;
}

TEST(JsonWriter, Numbers) {
  // Plain digits are used from 1e-6 up to just below 1e21, and an exponent outside that range. The
  // digits are the fewest that read back as the same double, padded with zeros: 2^64 is
  // 18446744073709551616 but is written 18446744073709552000.
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {3, "3"},
      {0.5, "0.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e300, "1.5e+300"},
      {-1.25e-10, "-1.25e-10"},
      {123456789012345678.0, "123456789012345680"},
      {123456789012345678901.0, "123456789012345680000"},
      {18446744073709551616.0, "18446744073709552000"},
      {-0.000123, "-0.000123"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(Value(c.in)), c.want) << c.in;
  // The minimum is built by subtraction because 9223372036854775808 does not fit in an int64_t
  // literal. An integer keeps all its digits here, where a double would be shortened.
  EXPECT_EQ(Marshal(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
}

TEST(JsonWriter, MapsAreSortedByBytes) {
  // Bytes compare as unsigned values, so B (0x42) comes before a (0x61) and b (0x62), and é, which
  // starts with 0xC3, comes last.
  std::map<std::string, std::string> m{{"b", "2"}, {"a", "1"}, {"B", "0"}, {"é", "3"}};
  EXPECT_EQ(Marshal(m), R"({"B":"0","a":"1","b":"2","é":"3"})");
  Value::Object o;
  o["z"] = Value(true);
  o["a"] = Value();
  EXPECT_EQ(Marshal(o), R"({"a":null,"z":true})");
}

TEST(JsonWriter, Indented) {
  Kinds k;
  // Present but empty, so the list prints as [] where a default one would print null.
  k.Items = List<std::string>::Of({});
  k.Records = List<Inner>::Of({Inner{"x", 2}});
  // The uneven white space checks that raw text is laid out afresh at the depth of its member,
  // while its keys stay in source order: b, a, c.
  k.Raw.text = "{ \"b\": [1, 2],\n \"a\": {}, \"c\": [ ] }";
  // Any starts as null; asking for its array turns it into one that can be appended to.
  k.Any.array().push_back(Value(std::string("<")));
  k.Headers["h"] = "v";
  EXPECT_EQ(MarshalIndent(k), R"({
  "text": "",
  "n": 0,
  "flag": false,
  "at": "0001-01-01T00:00:00Z",
  "maybe": null,
  "nested": {
    "text": ""
  },
  "opt": null,
  "items": [],
  "records": [
    {
      "text": "x",
      "n": 2
    }
  ],
  "raw": {
    "b": [
      1,
      2
    ],
    "a": {},
    "c": []
  },
  "any": [
    "\u003c"
  ],
  "headers": {
    "h": "v"
  }
})");
  EXPECT_EQ(MarshalIndent(Value::Object{}), "{}");
}

TEST(JsonWriter, RawIsCompactedInFileOrder) {
  RawJSON raw{"{\n  \"z\" : \"a b<\\u003e&\",\n  \"a\" : [ 1 , true ]\n}"};
  EXPECT_EQ(Marshal(raw), R"({"z":"a b\u003c\u003e\u0026","a":[1,true]})");
}

TEST(JsonWriter, ValuesWithoutJsonFormAreReported) {
  std::string out;
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(Encode(RawJSON{"{"}, out).message().rfind("json: raw JSON", 0), 0u);
  // The bad raw text is replaced by null, so the output is still valid JSON although the call
  // reports an error.
  EXPECT_EQ(out, "null");
  EXPECT_EQ(Encode(Value(std::nan("")), out).message(), "json: unsupported value: NaN");
  EXPECT_TRUE(Encode(Kinds{}, out).ok());
}

TEST(JsonReader, FillsEachKind) {
  Kinds k;
  ASSERT_TRUE(Unmarshal(R"({"text":"t\u00e9\n","n":-42,"flag":true,
    "at":"2024-05-06T07:08:09.120+02:00","maybe":"2024-01-01T00:00:00Z",
    "nested":{"text":"in","n":1},"opt":{"text":"o"},"items":["a","b"],
    "records":[{"text":"r"}],"raw":  [1, {"x" : 2}] ,"any":{"k":[1.5,null,"s",false]},
    "headers":{"b":"2","a":"1"}})",
                        k)
                  .ok());
  EXPECT_EQ(k.Text, "té\n");
  EXPECT_EQ(k.N, -42);
  EXPECT_TRUE(k.Flag);
  // The offset is held in seconds, so +02:00 gives 2 * 3600 = 7200; the fraction .120 is held as
  // 120000000 nanoseconds.
  EXPECT_EQ(k.At.offset, 7200);
  EXPECT_EQ(k.At.nanos, 120000000);
  ASSERT_TRUE(k.Maybe);
  EXPECT_EQ(k.Nested.N, 1);
  ASSERT_TRUE(k.Opt);
  EXPECT_EQ(k.Opt->Text, "o");
  EXPECT_EQ(k.Items, List<std::string>::Of({"a", "b"}));
  ASSERT_EQ(k.Records.size(), 1u);
  // Raw text keeps the spacing inside the value exactly, but not the two blanks between the colon
  // and the value.
  EXPECT_EQ(k.Raw.text, R"([1, {"x" : 2}])");
  EXPECT_EQ(Marshal(k.Any), R"({"k":[1.5,null,"s",false]})");
  EXPECT_EQ(k.Headers, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // Everything written back as read, the time in its own offset.
  EXPECT_EQ(Marshal(k),
            R"({"text":"té\n","n":-42,"flag":true,"at":"2024-05-06T07:08:09.12+02:00",)"
            R"("maybe":"2024-01-01T00:00:00Z","nested":{"text":"in","n":1},"opt":{"text":"o"},)"
            R"("items":["a","b"],"records":[{"text":"r"}],"raw":[1,{"x":2}],)"
            R"("any":{"k":[1.5,null,"s",false]},"headers":{"a":"1","b":"2"}})");
}

// The effect of null depends on the kind. Plain fields keep what they had, optionals and lists
// become absent, raw text stores the word null itself, and a generic value becomes null.
TEST(JsonReader, NullStoresNothing) {
  Kinds k;
  k.Text = "kept";
  k.N = 7;
  k.Maybe = Time{};
  k.Opt = Inner{};
  k.Items = List<std::string>::Of({"x"});
  ASSERT_TRUE(Unmarshal(R"({"text":null,"n":null,"flag":null,"at":null,"maybe":null,
    "nested":null,"opt":null,"items":null,"raw":null,"any":null})",
                        k)
                  .ok());
  EXPECT_EQ(k.Text, "kept");
  EXPECT_EQ(k.N, 7);
  EXPECT_FALSE(k.Maybe);
  EXPECT_FALSE(k.Opt);
  EXPECT_FALSE(k.Items.present);
  EXPECT_EQ(k.Raw.text, "null");
  EXPECT_TRUE(k.Any.is_null());
}

TEST(JsonReader, KeysMatchExactlyFirstThenByFolding) {
  Folds t;
  // "Name" also folds to "name", so without the exact match first, b would overwrite a. The dotted
  // capital İ in the last key does not fold to i; that key is unknown and ignored, or Kelvin would
  // end as x instead of c.
  ASSERT_TRUE(Unmarshal("{\"NAME\":\"a\",\"Name\":\"b\",\"\u212Aind\":\"c\",\"i\u017F\":\"d\","
                        "\"KİND\":\"x\"}",
                        t)
                  .ok());
  EXPECT_EQ(t.Lower, "a");  // NAME folds to the first member, "name"
  EXPECT_EQ(t.Upper, "b");
  EXPECT_EQ(t.Kelvin, "c");
  EXPECT_EQ(t.Long, "d");
}

// What a repeated key does depends on its target: text, lists and generic values are replaced,
// while a nested record is filled again and keeps members that the second object does not mention.
TEST(JsonReader, LaterDuplicateKeysWin) {
  Kinds k;
  ASSERT_TRUE(Unmarshal(R"({"text":"a","items":["x","y"],"any":{"a":1},"text":"b",
    "items":["z"],"any":[2],"nested":{"text":"t"},"nested":{"n":3}})",
                        k)
                  .ok());
  EXPECT_EQ(k.Text, "b");
  EXPECT_EQ(k.Items, List<std::string>::Of({"z"}));
  EXPECT_EQ(Marshal(k.Any), "[2]");
  EXPECT_EQ(Marshal(k.Nested), R"({"text":"t","n":3})");  // records merge
  Value v;
  // Objects inside a generic value are not merged: a goes from 1 to {"b":2} to "last", and only
  // the last value remains.
  ASSERT_TRUE(Unmarshal(R"({"a":1,"a":{"b":2},"c":3,"a":"last"})", v).ok());
  EXPECT_EQ(Marshal(v), R"({"a":"last","c":3})");
}

TEST(JsonReader, KindErrorsAreReportedAfterTheWholeDocument) {
  // Each document has a good "text" after the bad member, to show that reading goes on. An integer
  // must be written as one: 1e3 is refused though it is whole, and 9223372036854775808 is one
  // above the int64_t maximum. A bad list element is reported under the list's key with the
  // element's type, and a bad number inside a generic value under its innermost key.
  const struct {
    const char* in;
    const char* error;
  } cases[] = {
      {R"({"n":"5","text":"after"})", R"(json: cannot read string into "n" of type integer)"},
      {R"({"n":1.5,"text":"after"})", R"(json: cannot read number 1.5 into "n" of type integer)"},
      {R"({"n":1e3,"text":"after"})", R"(json: cannot read number 1e3 into "n" of type integer)"},
      {R"({"n":9223372036854775808,"text":"after"})",
       R"(json: cannot read number 9223372036854775808 into "n" of type integer)"},
      {R"({"text":5,"n":1,"text":"after"})",
       R"(json: cannot read number 5 into "text" of type text)"},
      {R"({"flag":"yes","text":"after"})",
       R"(json: cannot read string into "flag" of type boolean)"},
      {R"({"items":{},"text":"after"})", R"(json: cannot read object into "items" of type list)"},
      {R"({"items":[1,"b"],"text":"after"})",
       R"(json: cannot read number 1 into "items" of type text)"},
      {R"({"nested":[],"text":"after"})",
       R"(json: cannot read array into "nested" of type object)"},
      {R"({"any":{"x":1e999},"text":"after"})",
       R"(json: cannot read number 1e999 into "x" of type number)"},
  };
  for (const auto& c : cases) {
    Kinds k;
    EXPECT_EQ(Unmarshal(c.in, k).message(), c.error) << c.in;
    EXPECT_EQ(k.Text, "after") << c.in;
  }
  Kinds k;
  // At the top level there is no key to quote, so the message names the target as value.
  EXPECT_EQ(Unmarshal("[]", k).message(), "json: cannot read array into value of type object");
}

TEST(JsonReader, MalformedTimeStopsTheRead) {
  Kinds k;
  // The string in "n" is a kind error and comes first, yet the time error is the one returned.
  // Reading ends at "at", so "text" is not reached.
  Status s = Unmarshal(R"({"n":"x","at":"2024-05-06 07:08:09Z","text":"never"})", k);
  EXPECT_EQ(s.message(),
            R"(json: cannot read "2024-05-06 07:08:09Z" into "at" as an RFC 3339 time)");
  EXPECT_EQ(k.Text, "");
  // A value of the wrong kind for a time gets the time error too, not the usual kind error; a
  // number is shown without quotes.
  EXPECT_EQ(Unmarshal(R"({"maybe":5})", k).message(),
            R"(json: cannot read number 5 into "maybe" as an RFC 3339 time)");
}

TEST(JsonReader, StrictRejectsUnknownFieldsAtAnyDepthOutsideRawAndValue) {
  // Keys inside raw text, generic values and maps are data, not fields, and "TEXT" is known
  // through folding, so the last document passes. In the third, the unknown x comes before the
  // kind error of n and is the one kept.
  const struct {
    const char* in;
    const char* error;
  } cases[] = {
      {R"({"text":"a","extra":1})", R"(json: unknown field "extra")"},
      {R"({"records":[{"text":"a","bad\n":1}]})", R"(json: unknown field "bad\n")"},
      {R"({"opt":{"x":1},"n":"s"})", R"(json: unknown field "x")"},  // first in document order
      {R"({"raw":{"x":1},"any":{"y":2},"headers":{"z":"3"},"TEXT":"t"})", ""},
  };
  for (const auto& c : cases) {
    Kinds k;
    EXPECT_EQ(Unmarshal(c.in, k, {.strict = true}).message(), c.error) << c.in;
    Kinds lax;
    // Only the prefix is checked, because a lax read can still fail for another reason: the third
    // document has a string for n.
    EXPECT_FALSE(Unmarshal(c.in, lax).message().starts_with("json: unknown")) << c.in;
  }
}

TEST(JsonReader, TextIsUnescaped) {
  // A surrogate pair joins into one character: d83d and de00 give 0x10000 + 0x3d * 0x400 + 0x200 =
  // 0x1F600. A high half without its partner becomes U+FFFD, and the escape after it is still read
  // on its own, hence the A. Bytes that are not valid UTF-8 are replaced one by one, so the four
  // bytes of a code point above U+10FFFF give four replacements.
  const struct {
    const char* in;
    std::string want;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d")", "\uFFFD"},
      {R"("\ude00x")", "\uFFFDx"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {"\"a\xff\xfe"
       "b\"",
       "a\uFFFD\uFFFDb"},
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {"\"\xf4\x90\x80\x80\"", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\"é\\n\xc3\"", "é\n\uFFFD"},
      // Replacements that outgrow the room the source length promised.
      {"\"\\n\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
       "abcdefghijk\"",
       "\n\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"
       "\uFFFD\uFFFDabcdefghijk"},
  };
  for (const auto& c : cases) {
    std::string s;
    EXPECT_TRUE(Unmarshal(c.in, s).ok()) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
  }
}

TEST(JsonReader, SpecialBytesAtEveryPositionOfALongString) {
  // The string scanner works eight bytes at a time; a special byte must be found wherever it
  // falls within a block.
  const struct {
    std::string raw, want;
  } specials[] = {{"\\n", "\n"}, {"\\\"", "\""}, {"é", "é"}, {"\xff", "\uFFFD"}, {"\x7f", "\x7f"}};
  // Twenty positions cover two whole blocks of eight and half of a third.
  for (size_t pos = 0; pos < 20; ++pos) {
    for (const auto& c : specials) {
      // The nine closing braces fill more than one block after the special byte, and would end an
      // object early if the scanner lost track of being inside a string.
      const std::string in = "\"" + std::string(pos, 'a') + c.raw + std::string(9, '}') + "\"";
      const std::string want = std::string(pos, 'a') + c.want + std::string(9, '}');
      std::string out;
      EXPECT_TRUE(Unmarshal(in, out).ok()) << in;
      EXPECT_EQ(out, want) << in;
      // Generic values unescape keys and texts in place, next to members read without escapes.
      Value v;
      // The same escaped key occurs twice, first with an array and then with a string. Both must
      // unescape to equal keys for the second to replace the first.
      EXPECT_TRUE(Unmarshal("{\"x\":\"y\"," + in + ":[" + in + "]," + in + ":" + in + "}", v).ok())
          << in;
      EXPECT_EQ(v, Value(Value::Object{{"x", Value("y")}, {want, Value(want)}})) << in;
    }
    std::string out;
    // A control byte such as a tab is allowed in a string only as an escape, so it must be found
    // at each position as well.
    EXPECT_FALSE(Unmarshal("\"" + std::string(pos, 'a') + "\tb\"", out).ok()) << pos;  // raw tab
    EXPECT_EQ(Unmarshal("\"" + std::string(pos, 'a'), out).message(),
              "unexpected end of JSON input");
  }
}

TEST(JsonReader, SyntaxErrorsStoreNothing) {
  const struct {
    const char* in;
    const char* error;  // empty: any "json: " syntax error
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"text":"a")", "unexpected end of JSON input"},
      {R"({"text":"a)", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"{} {}", ""},
      {R"({"text":"a",})", ""},
      {R"({"text" "a"})", ""},
      {"[01]", ""},
      {"[1.]", ""},
      {"[.5]", ""},
      {"[+1]", ""},
      {"[tru]", ""},
      {"\"a\nb\"", ""},
      {R"("\x")", ""},
      {R"("\u12g4")", ""},
      {"{'a':1}", ""},
      {"[1 2]", ""},
      {"\xef\xbb\xbf{}", ""},
  };
  for (const auto& c : cases) {
    Kinds k;
    k.Text = "untouched";
    Status s = Unmarshal(c.in, k);
    ASSERT_FALSE(s.ok()) << c.in;
    if (*c.error) {
      EXPECT_EQ(s.message(), c.error) << c.in;
    } else {
      EXPECT_TRUE(s.message().starts_with("json: ")) << c.in << ": " << s.message();
    }
    // Documents such as {"text":"a",} hold a good member before the error. The field stays
    // untouched because the syntax of the whole text is checked before anything is stored.
    EXPECT_EQ(k.Text, "untouched");
    Value v(true);
    // Generic values must report the same message as records and leave the old value, here true,
    // in place.
    EXPECT_EQ(Unmarshal(c.in, v).message(), s.message()) << c.in;
    EXPECT_TRUE(v.boolean());
  }
  Kinds k;
  // Offsets count bytes from zero: {"text":"a", takes 0 to 11, "x": takes 12 to 15, the bracket is
  // at 16 and the brace at 17.
  EXPECT_EQ(Unmarshal(R"({"text":"a","x":[}")", k).message(),
            "json: invalid character '}' looking for beginning of value at offset 17");
}

TEST(JsonReader, StreamReadsTheFirstValueOnly) {
  // In stream mode the text after the first value is not looked at, so even broken text may
  // follow. An input with no value gives EOF, which tells a finished stream from a value cut
  // short, reported as unexpected EOF.
  const struct {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {R"({"text":"a"} trailing {[)", ""},
      {R"({"text":"a"}{"text":"b"})", ""},
      {R"({"text":"a")", "unexpected EOF"},
      {R"({"text":"a)", "unexpected EOF"},
      {R"({"text":"a"]})", "json: invalid character ']' after object key:value pair at offset 11"},
  };
  for (const auto& c : cases) {
    Kinds k;
    Status s = Unmarshal(c.in, k, {.stream = true});
    EXPECT_EQ(s.message(), c.error) << c.in;
    // An error stores nothing here either, even where "text" was complete before the bad byte.
    EXPECT_EQ(k.Text, *c.error ? "" : "a") << c.in;
  }
}

TEST(JsonReader, GenericValues) {
  Value v;
  // A number too small for a double, such as 1e-400, reads as 0 without an error, whereas one too
  // large is a kind error. Negative zero keeps its sign.
  ASSERT_TRUE(Unmarshal(R"( {"n":3,"f":0.5,"big":1e21,"small":0.0000001,"tiny":1e-400,
    "neg":-0,"s":"x<y","l":[true,false,null,[]],"o":{}} )",
                        v)
                  .ok());
  EXPECT_EQ(Marshal(v), R"({"big":1e+21,"f":0.5,"l":[true,false,null,[]],"n":3,"neg":-0,"o":{},)"
                        R"("s":"x\u003cy","small":1e-7,"tiny":0})");
  EXPECT_EQ(v.object().at("n").number(), 3.0);
  // Whole numbers on either side of the short-integer shortcut read as the nearest double.
  ASSERT_TRUE(Unmarshal("[999999999999999,-999999999999999,12345678901234567,-0]", v).ok());
  EXPECT_EQ(v.array().at(0).number(), 999999999999999.0);
  EXPECT_EQ(v.array().at(1).number(), -999999999999999.0);
  // Above 2^53 not every integer has a double. At this size they are 2 apart, so ...567 lies
  // midway between ...566 and ...568 and rounds to the one with the even significand.
  EXPECT_EQ(v.array().at(2).number(), 12345678901234568.0);
  // -0.0 == 0.0 is true, so only the sign bit can show that the minus survived.
  EXPECT_TRUE(std::signbit(v.array().at(3).number()));

  // Log lines: an object, null (absent), or anything else an error.
  std::optional<Value::Object> line;
  ASSERT_TRUE(Unmarshal(R"({"kind":"x"})", line).ok());
  ASSERT_TRUE(line);
  EXPECT_EQ(line->at("kind").str(), "x");
  // A null replaces the object left by the previous read with absent, and the trailing carriage
  // return counts as white space.
  EXPECT_TRUE(Unmarshal(" null\r", line).ok());
  EXPECT_FALSE(line);
  // The first five are kind or syntax errors on something other than an object, the last two start
  // with an object and fail later; in each case a fresh optional stays absent.
  for (const char* bad : {"[1]", "3", "\"s\"", "true", "", "{} x", "{\"a\":1"}) {
    std::optional<Value::Object> o;
    EXPECT_FALSE(Unmarshal(bad, o).ok()) << bad;
    EXPECT_FALSE(o) << bad;
  }
  EXPECT_EQ(Unmarshal("3", line).message(), "json: cannot read number 3 into value of type object");
}

TEST(JsonValue, CopyMoveAndCompare) {
  Value v;
  ASSERT_TRUE(Unmarshal(R"({"a":[1,{"b":"c"}],"d":null})", v).ok());
  Value copy = v;
  EXPECT_EQ(copy, v);
  // The change is made three levels down, so it would show in v if the copy shared any of the
  // containers on that path.
  copy.object()["a"].array()[1].object()["b"] = Value(std::string("changed"));
  EXPECT_FALSE(copy == v);
  EXPECT_EQ(Marshal(v), R"({"a":[1,{"b":"c"}],"d":null})");
  // Assigning a value its own member keeps the member.
  v = std::move(v.object()["a"]);
  EXPECT_EQ(Marshal(v), R"([1,{"b":"c"}])");
  // As with the move above, the source lives inside the target: it has to be taken out before the
  // old contents are destroyed.
  v = v.array()[1];
  EXPECT_EQ(Marshal(v), R"({"b":"c"})");
  // Asking an object for its text gives an empty string instead of failing.
  EXPECT_EQ(v.str(), "");
  EXPECT_EQ(v.array().size(), 0u);  // becomes an empty array
  EXPECT_TRUE(v.is_array());
}

TEST(JsonHostile, DeepNesting) {
  // Exactly the limit reads, one more is a syntax error; nothing recurses on the way.
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  Value v;
  ASSERT_TRUE(Unmarshal(nested(10000, '[', ']'), v).ok());
  Value copy = v;
  EXPECT_EQ(copy, v);
  // Two brackets for each of the 10000 levels.
  EXPECT_EQ(Marshal(copy).size(), 20000u);
  EXPECT_EQ(MarshalIndent(RawJSON{nested(3, '[', ']')}), "[\n  [\n    []\n  ]\n]");
  // The bracket at offset 10000 is the 10001st, the first one beyond the limit.
  EXPECT_EQ(Unmarshal(nested(10001, '[', ']'), v).message(),
            "json: nesting deeper than 10000 levels at offset 10000");
  // None of these brackets is closed, yet the depth is reported and not the missing end, so the
  // check stops at the limit without scanning the rest.
  EXPECT_EQ(Unmarshal(std::string(1000000, '['), v).message(),
            "json: nesting deeper than 10000 levels at offset 10000");

  Kinds k;
  // The enclosing object is itself one level, so 9999 arrays inside it reach exactly 10000.
  std::string deep =
      "{\"any\":" + nested(9999, '[', ']') + ",\"raw\":" + nested(9999, '[', ']') + "}";
  ASSERT_TRUE(Unmarshal(deep, k).ok());
  EXPECT_EQ(Marshal(k.Raw), nested(9999, '[', ']'));

  // A value built by hand far beyond the reader's limit.
  Value built;
  Value* at = &built;
  // Each step turns the null at the pointer into an object, adds the member k and moves into it.
  for (int i = 0; i < 200000; ++i) at = &at->object()["k"];
  // Copying, comparing, writing and finally destroying such a value must not use a stack frame per
  // level, or 200000 levels could overflow the stack.
  Value other = built;
  EXPECT_EQ(other, built);
  // Each level adds {"k": and a closing brace, 6 bytes, and the innermost null adds 4.
  EXPECT_EQ(Marshal(built).size(), 200000u * 6 + 4);
}

TEST(JsonHostile, MutatedDocumentsNeitherCrashNorLoseRoundTrips) {
  // The first seed fits Kinds. The second is an array, which Kinds refuses but a generic value
  // accepts.
  const std::string seeds[] = {
      R"({"text":"a\u00e9\ud83d\ude00","n":-12,"flag":true,"at":"2024-05-06T07:08:09.5+02:00",
          "records":[{"text":"r","n":1}],"raw":{"x":[1,2.5e-3,"<&>"]},"any":{"k":[null,{}]},
          "headers":{"a":"b"},"opt":{"text":"o"}})",
      R"([{"kind":"message","at":"2024-05-06T07:08:09Z","text":"line\nbreak \u2028"},1e300,-0.0])",
  };
  // The fixed seed, used with plain remainders instead of library distributions, gives the same
  // documents on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Mostly bytes that matter to the syntax, to numbers or to literals, plus the two halves of é
  // and an invalid byte to break UTF-8 sequences.
  const std::string alphabet = "{}[]\",:\\0123456789.eE+-tfnul \n\xc3\xa9\xff";
  for (int round = 0; round < 4000; ++round) {
    std::string doc = seeds[round % 2];
    for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
      // The range includes the end of the text, so an insertion can append; erasing and
      // overwriting have no byte there and skip that position.
      const size_t at = rng() % (doc.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          doc.insert(doc.begin() + static_cast<long>(at), c);
          break;
        case 1:
          if (at < doc.size()) doc.erase(at, 1);
          break;
        default:
          if (at < doc.size()) doc[at] = c;
      }
    }
    // The read may fail and its status is dropped, because a record filled only in part must also
    // be writable. Strict is on every third round and stream every fifth, so over 30 rounds both
    // seeds meet each combination.
    Kinds k;
    (void)Unmarshal(doc, k, {.strict = round % 3 == 0, .stream = round % 5 == 0});
    std::string out;
    EXPECT_TRUE(Encode(k, out).ok()) << doc;  // whatever was read can be written
    Kinds again;
    // Strict reading also checks that the writer emits no key that the record does not know.
    EXPECT_TRUE(Unmarshal(out, again, {.strict = true}).ok()) << out;

    Value v;
    // Most damaged documents no longer parse, so the round trip of generic values is checked only
    // for those that do.
    if (Unmarshal(doc, v).ok()) {
      Value back;
      ASSERT_TRUE(Unmarshal(Marshal(v), back).ok()) << doc;
      EXPECT_EQ(back, v) << doc;
    }
  }
}

}  // namespace
}  // namespace vesk::json
