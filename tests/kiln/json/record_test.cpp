/*
 * Checks how typed C++ records are read from JSON text and written back. Each record type lists
 * its members once through Fields, and that one list drives both decoding and encoding. Most tests
 * pass a literal document to Decode, check the Result before touching its value, then compare the
 * members or the exact error text. The encode tests compare whole strings, so member order,
 * spacing and escaping are fixed as well. The tests share record types but no mutable state, so
 * their order does not matter.
 */
#include "kiln/json/record.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kiln/json/errors.h"

namespace kiln::json {
namespace {

// The defaulted comparison lets the tests compare an optional or a vector of Inner in one step.
// Because n is kOmitEmpty, a value of 0 is left out when written, so {"1", 0} becomes {"id":"1"}.
struct Inner {
  std::string id;
  std::int64_t n = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
  static constexpr auto kJsonFields = Fields(Field("id", &Inner::id), Field("n", &Inner::n, kOmitEmpty));
};

// Holds one member for each kind of value the tests cover, so a change to the handling of one kind
// shows up in the whole-record tests below.
struct Outer {
  std::string name;
  std::int64_t version = 0;
  std::uint64_t big = 0;
  int small = 0;
  double ratio = 0;
  bool on = false;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> counts;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  RawJson raw;
  boost::json::value any;
  std::string note;

  // The order here is the order of the encoded members, and the expected strings depend on it.
  // Only raw, any and note are dropped when empty. An unset inner has no kOmitEmpty, so it is
  // written as null rather than left out.
  static constexpr auto JsonFields() {
    return Fields(Field("name", &Outer::name), Field("version", &Outer::version), Field("big", &Outer::big),
                  Field("small", &Outer::small), Field("ratio", &Outer::ratio), Field("on", &Outer::on),
                  Field("tags", &Outer::tags), Field("counts", &Outer::counts), Field("inner", &Outer::inner),
                  Field("items", &Outer::items), Field("raw", &Outer::raw, kOmitEmpty),
                  Field("any", &Outer::any, kOmitEmpty), Field("note", &Outer::note, kOmitEmpty));
  }
};

struct Version {
  std::string version;
  static constexpr auto kJsonFields = Fields(Field("version", &Version::version));
};

TEST(JsonDecode, AllMemberKinds) {
  // The numbers are chosen for their limits: 9007199254740993 is 2^53 + 1, which a double would
  // round to 9007199254740992, and 18446744073709551615 is 2^64 - 1, which does not fit a signed
  // 64-bit integer. Both must reach their fields without passing through a double.
  const std::string text = R"({
    "name": "a<b", "version": 9007199254740993, "big": 18446744073709551615, "small": -7,
    "ratio": 2.5, "on": true, "tags": ["x", "y"], "counts": {"b": 2, "a": 1},
    "inner": {"id": "i", "n": 3}, "items": [{"id": "1"}, {"id": "2", "n": 0}],
    "raw": { "k" : [1, 2.0] }, "any": {"z": 1, "a": [true]}, "note": ""
  })";
  Result<Outer> got = Decode<Outer>(text, Mode::kStrict);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const Outer& o = *got;
  EXPECT_EQ(o.name, "a<b");
  EXPECT_EQ(o.version, 9007199254740993);
  EXPECT_EQ(o.big, 18446744073709551615ULL);
  EXPECT_EQ(o.small, -7);
  EXPECT_EQ(o.ratio, 2.5);
  EXPECT_TRUE(o.on);
  EXPECT_EQ(o.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(o.counts, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(o.inner, (Inner{"i", 3}));
  // One item leaves n out and the other gives it as 0. Both decode to 0, so the encoded text
  // further down has n in neither.
  EXPECT_EQ(o.items, (std::vector<Inner>{{"1", 0}, {"2", 0}}));
  // Decoding keeps the raw text with its inner blanks. They are removed only by Encode, which
  // still leaves 2.0 as 2.0 instead of turning it into 2.
  EXPECT_EQ(o.raw.text, R"({ "k" : [1, 2.0] })");
  // Boost.JSON compares objects without regard to member order, so this line proves the content
  // only. The encoded text below is what shows the keys of any coming out sorted.
  EXPECT_EQ(o.any, boost::json::parse(R"({"z": 1, "a": [true]})"));

  Result<std::string> out = Encode(o);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // The output differs from the input on purpose: "<" is escaped, counts follows the order of
  // std::map, any has "a" before "z", raw is compacted, and the empty note is gone.
  EXPECT_EQ(*out,
            R"({"name":"a\u003cb","version":9007199254740993,"big":18446744073709551615,"small":-7,"ratio":2.5,)"
            R"("on":true,"tags":["x","y"],"counts":{"a":1,"b":2},"inner":{"id":"i","n":3},)"
            R"("items":[{"id":"1"},{"id":"2"}],"raw":{"k":[1,2.0]},"any":{"a":[true],"z":1}})");
}

// Without kOmitEmpty an empty member still appears, in the form of its own type: [] for a vector,
// {} for a map, null for an unset optional, and 0 for a double, with no fraction.
TEST(JsonDecode, ZeroRecordEncoding) {
  EXPECT_EQ(*Encode(Outer{}),
            R"({"name":"","version":0,"big":0,"small":0,"ratio":0,"on":false,"tags":[],"counts":{},"inner":null,"items":[]})");
}

TEST(JsonDecode, NullGivesZeroAndMissingKeepsValue) {
  Outer o;
  o.name = "keep";
  o.version = 5;
  o.tags = {"t"};
  o.inner = Inner{"x", 1};
  // DecodeInto works on an existing record and returns an Error that tests true on failure, so
  // ASSERT_FALSE means success here. The document leaves out name, which must therefore keep its
  // old value.
  ASSERT_FALSE(DecodeInto(R"({"version":null,"tags":null,"inner":null,"on":null,"raw":null,"any":null})", o));
  EXPECT_EQ(o.name, "keep");
  EXPECT_EQ(o.version, 0);
  EXPECT_TRUE(o.tags.empty());
  EXPECT_FALSE(o.inner.has_value());
  EXPECT_EQ(o.raw.text, "null");  // present but null, unlike absent (empty)
  EXPECT_TRUE(o.any.is_null());
}

// Keys match without regard to case by default, so "NAME" counts as a third value for name and the
// result is "c". Map keys follow the same last-one-wins rule.
TEST(JsonDecode, LastDuplicateWins) {
  Result<Outer> o = Decode<Outer>(
      R"({"name":"a","name":"b","inner":{"id":"x","n":1},"inner":{"id":"y"},"counts":{"k":1,"k":2},"NAME":"c"})");
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->name, "c");
  EXPECT_EQ(o->inner, (Inner{"y", 0}));  // replaced whole, not merged
  EXPECT_EQ(o->counts.at("k"), 2);
}

TEST(JsonDecode, KeyMatching) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"version":"exact"})", "exact"},
      {R"({"VERSION":"upper"})", "upper"},
      {R"({"Version":"title"})", "title"},
      {R"({"ver\u0073ion":"escaped"})", "escaped"},
      {"{\"ver\xc5\xbfion\":\"long s\"}", "long s"},
      {R"({"versions":"other"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Version> v = Decode<Version>(c.in);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ(v->version, c.want);
  }
  // An exact match wins over an earlier case-insensitive one.
  struct Two {
    std::string lower, upper;
    // A local class cannot have static data members, so the records declared inside tests give
    // their fields through a static function instead of a kJsonFields constant.
    static constexpr auto JsonFields() { return Fields(Field("key", &Two::lower), Field("KEY", &Two::upper)); }
  };
  // "KEY" goes to upper although lower is declared first and would match without regard to case.
  // "Key" equals neither name exactly, so it falls to the first declared field, lower.
  Result<Two> two = Decode<Two>(R"({"KEY":"u","Key":"x"})");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->upper, "u");
  EXPECT_EQ(two->lower, "x");
}

TEST(JsonDecode, ExactKeyMatching) {
  struct Case {
    std::string_view in;
    std::string_view want;
    bool strictOK;
  };
  // With exact keys a differently cased member is undeclared: skipped when lenient, refused when
  // strict, in both modes never read into the field.
  const Case cases[] = {
      {R"({"version":"exact"})", "exact", true},
      {R"({"ver\u0073ion":"escaped"})", "escaped", true},
      {R"({"VERSION":"upper"})", "", false},
      {R"({"Version":"title","version":"exact"})", "exact", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Version> lenient = Decode<Version>(c.in, Mode::kLenient, KeyMatch::kExact);
    ASSERT_TRUE(lenient.ok()) << lenient.error().Text();
    EXPECT_EQ(lenient->version, c.want);
    Result<Version> strict = Decode<Version>(c.in, Mode::kStrict, KeyMatch::kExact);
    // The last row also holds a correctly spelled "version", yet strict decoding still fails: a
    // single undeclared member is enough to refuse the document.
    EXPECT_EQ(strict.ok(), c.strictOK);
    if (!c.strictOK) {
      EXPECT_TRUE(IsDecodeError(strict.error(), DecodeErrorKind::kUnknownField));
    }
  }
}

// In these rows strict mode differs from lenient mode only for an undeclared member. Trailing
// data, wrong types and broken syntax fail in both, and a key in another case passes in both.
TEST(JsonDecode, StrictAndLenient) {
  struct Case {
    std::string_view name;
    std::string_view in;
    bool strictOk;
    bool lenientOk;
    DecodeErrorKind kind;  // of the strict failure
  };
  const Case cases[] = {
      {"plain", R"({"version":"1"})", true, true, DecodeErrorKind::kSyntax},
      {"case-insensitive key", R"({"VERSION":"1"})", true, true, DecodeErrorKind::kSyntax},
      {"extra member", R"({"version":"1","extra":{"a":[1]}})", false, true, DecodeErrorKind::kUnknownField},
      {"second value", R"({"version":"1"} {"version":"2"})", false, false, DecodeErrorKind::kTrailingData},
      {"trailing garbage", R"({"version":"1"}x)", false, false, DecodeErrorKind::kTrailingData},
      {"trailing white space", "{\"version\":\"1\"} \r\n\t", true, true, DecodeErrorKind::kSyntax},
      {"cut short", R"({"version":"1")", false, false, DecodeErrorKind::kSyntax},
      {"number for text", R"({"version":1})", false, false, DecodeErrorKind::kType},
      {"empty input", "", false, false, DecodeErrorKind::kSyntax},
      {"not an object", "[]", false, false, DecodeErrorKind::kType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Version> strict = Decode<Version>(c.in, Mode::kStrict);
    EXPECT_EQ(strict.ok(), c.strictOk);
    // The kind is compared only after a failure, so the kSyntax given in the passing rows is a
    // filler that is never read.
    if (!strict.ok()) {
      EXPECT_TRUE(IsDecodeError(strict.error(), c.kind)) << strict.error().Text();
      // Whatever its decode kind, the failure must also report the general kind kInvalid, so
      // callers can test for bad input without knowing the JSON kinds.
      EXPECT_TRUE(strict.error().Is(ErrorKind::kInvalid));
    }
    EXPECT_EQ(Decode<Version>(c.in, Mode::kLenient).ok(), c.lenientOk);
  }
  // The message quotes the key as the document spells it, capital letter included.
  EXPECT_EQ(Decode<Version>(R"({"version":"1","Extra":1})", Mode::kStrict).error().Text(),
            "json: unknown field \"Extra\"");
}

TEST(JsonDecode, Integers) {
  struct Ints {
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    int i32 = 0;
    static constexpr auto JsonFields() { return Fields(Field("i64", &Ints::i64), Field("u64", &Ints::u64), Field("i32", &Ints::i32)); }
  };
  struct Case {
    std::string_view in;
    bool ok;
  };
  // The first row holds the largest int64 and uint64 and the smallest 32-bit int; the later rows
  // step one past a limit, such as 9223372036854775808 for i64. The spelling counts as well as the
  // value: 1.0 and 1e2 are whole numbers but are refused because they carry a fraction or an
  // exponent. Quoted numbers are not converted.
  const Case cases[] = {
      {R"({"i64":9223372036854775807,"u64":18446744073709551615,"i32":-2147483648})", true},
      {R"({"i64":-0})", true},
      {R"({"i64":1.0})", false},
      {R"({"i64":"1.0"})", false},
      {R"({"i64":"1"})", false},
      {R"({"i64":1e2})", false},
      {R"({"i64":9223372036854775808})", false},
      {R"({"u64":-1})", false},
      {R"({"u64":18446744073709551616})", false},
      {R"({"i32":2147483648})", false},
      {R"({"i64":true})", false},
      {R"({"i64":01})", false},
      {R"({"i64":-})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Decode<Ints>(c.in).ok(), c.ok);
  }
  // A refused number is quoted as written, 1.0 and not 1, which shows the reader why it did not
  // fit.
  EXPECT_EQ(Decode<Ints>(R"({"i64":1.0})").error().Text(),
            "json: cannot decode number 1.0 into field \"i64\" of type int64");
  // The path joins member names with dots and leaves out the array index. For a string, the
  // message names the kind of value and not its content.
  EXPECT_EQ(Decode<Outer>(R"({"items":[{"id":"a","n":"1"}]})").error().Text(),
            "json: cannot decode string into field \"items.n\" of type int64");
}

TEST(JsonDecode, Doubles) {
  struct D {
    double d = 0;
    static constexpr auto JsonFields() { return Fields(Field("d", &D::d)); }
  };
  struct Case {
    std::string_view in;
    std::optional<double> want;
  };
  // The two range errors are treated differently: 1e-400 is too small and becomes 0, while 1e400
  // is too large and is refused. The forms .5 and 1. fail because JSON needs a digit on both sides
  // of the point.
  const Case cases[] = {
      {R"({"d":1})", 1}, {R"({"d":-2.5e3})", -2500}, {R"({"d":1e-400})", 0}, {R"({"d":1e400})", std::nullopt},
      {R"({"d":"1"})", std::nullopt}, {R"({"d":.5})", std::nullopt}, {R"({"d":1.})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<D> d = Decode<D>(c.in);
    // This must stop the test on a mismatch, since the value is read below whenever one is
    // expected.
    ASSERT_EQ(d.ok(), c.want.has_value()) << (d.ok() ? "" : d.error().Text());
    if (c.want) {
      EXPECT_EQ(d->d, *c.want);
    }
  }
}

TEST(JsonDecode, Strings) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {R"("plain text that is long enough for words")", "plain text that is long enough for words"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4e2d\ud83d\ude00")", "é中😀"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},      // lone high surrogate
      {R"("\ude00")", "\xEF\xBF\xBD"},        // lone low surrogate
      {R"("\u0000")", std::string_view("\0", 1)},
      {"\"a\xff\"", "a\xEF\xBF\xBD"},
      {"\"中文\"", "中文"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> s = Decode<std::string>(c.in);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(*s, c.want);
  }
  for (std::string_view bad : {"\"a\nb\"", R"("\x")", R"("\u12")", "\"abc", R"("\)"}) {
    SCOPED_TRACE(bad);
    Result<std::string> s = Decode<std::string>(bad);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(IsDecodeError(s.error(), DecodeErrorKind::kSyntax)) << s.error().Text();
  }
}

// Version does not declare "x", so its value is skipped, but skipping still checks the full
// syntax. The first document fails on the comma in [1,] although its version member is well
// formed.
TEST(JsonDecode, SyntaxErrorsInSkippedMembers) {
  for (std::string_view bad : {R"({"x":[1,],"version":"1"})", R"({"x":{"a" 1}})", R"({"x":tru})", R"({"x":[)",
                               R"({"x":{"a":1,}})", R"({"x":"\q"})"}) {
    SCOPED_TRACE(bad);
    Result<Version> v = Decode<Version>(bad);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(IsDecodeError(v.error(), DecodeErrorKind::kSyntax)) << v.error().Text();
  }
}

TEST(JsonDecode, DepthLimit) {
  // The brackets are balanced, so nesting is the only thing wrong with this document. Depth counts
  // inside a skipped member too, and going too deep is reported as a syntax error.
  const std::string deep = R"({"x":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
  Result<Version> v = Decode<Version>(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(IsDecodeError(v.error(), DecodeErrorKind::kSyntax));
  const std::string ok = R"({"x":)" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_TRUE(Decode<Version>(ok).ok());
}

TEST(JsonDecodeValue, EncodesThenDecodes) {
  boost::json::value doc = {{"version", "v1"}, {"ignored", 1.5}};
  Result<Version> v = DecodeValue<Version>(doc);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->version, "v1");
  // The same document fails in strict mode because Version does not declare "ignored".
  EXPECT_FALSE(DecodeValue<Version>(doc, Mode::kStrict).ok());

  struct N {
    std::int64_t n = 0;
    static constexpr auto JsonFields() { return Fields(Field("n", &N::n)); }
  };
  // The text 3.0 would be refused for an integer field, but the value is first written out as 3
  // and then read back, so it fits.
  Result<N> n = DecodeValue<N>(boost::json::value{{"n", 3.0}});  // a double 3.0 writes as 3
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->n, 3);
}

TEST(JsonToValue, KeepsDeclarationOrderAndPrecision) {
  Outer o;
  o.name = "n";
  o.version = 9007199254740993;
  Result<boost::json::value> v = ToValue(o);
  ASSERT_TRUE(v.ok());
  // 2^53 + 1 has no exact double, so this would fail if ToValue took integers through one.
  EXPECT_EQ(v->at("version").as_int64(), 9007199254740993);
  EXPECT_EQ(v->get_object().begin()->key(), "name");
}

TEST(JsonEncode, OmitEmpty) {
  struct Opt {
    std::string s;
    std::int64_t i = 0;
    bool b = false;
    std::vector<int> v;
    std::map<std::string, int> m;
    std::optional<std::string> o;
    RawJson r;
    double d = 0;
    static constexpr auto JsonFields() { return Fields(Field("s", &Opt::s, kOmitEmpty), Field("i", &Opt::i, kOmitEmpty), Field("b", &Opt::b, kOmitEmpty),
               Field("v", &Opt::v, kOmitEmpty), Field("m", &Opt::m, kOmitEmpty), Field("o", &Opt::o, kOmitEmpty),
               Field("r", &Opt::r, kOmitEmpty), Field("d", &Opt::d, kOmitEmpty)); }
  };
  // Every member is at its empty value, including the unset optional and the empty raw text, so
  // nothing is left but the braces.
  EXPECT_EQ(*Encode(Opt{}), "{}");
  // An optional that holds an empty string is not empty: it is written as "o":"", whereas an empty
  // plain string such as s would be dropped. Values are given in declaration order, as aggregate
  // initialization needs.
  Opt full{"s", 1, true, {1}, {{"k", 1}}, std::string(), RawJson(" [ 1 ] "), 0.5};
  EXPECT_EQ(*Encode(full), R"({"s":"s","i":1,"b":true,"v":[1],"m":{"k":1},"o":"","r":[1],"d":0.5})");
}

TEST(JsonEncode, Errors) {
  struct D {
    double d = 0;
    RawJson r;
    static constexpr auto JsonFields() { return Fields(Field("d", &D::d), Field("r", &D::r, kOmitEmpty)); }
  };
  // The raw member is empty and omitted, so the error can only come from the NaN.
  EXPECT_EQ(Encode(D{std::nan(""), {}}).error().Text(), "json: unsupported value: NaN");
  // Here d is a valid number, so the failure must come from the raw text.
  Result<std::string> bad = Encode(D{1, RawJson("{bad")});
  ASSERT_FALSE(bad.ok());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The detail after the prefix is left open.
  EXPECT_EQ(bad.error().Text().rfind("json: invalid raw JSON: ", 0), 0u) << bad.error().Text();
}

}  // namespace
}  // namespace kiln::json
