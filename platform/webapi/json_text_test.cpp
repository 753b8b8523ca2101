/*
 * Pins down the JSON text at the host's edges: parameter text turned into values, replies wrapped
 * into one-line envelopes, and refusals paired with an HTTP status. Tables stream each row's name
 * or code into the failure message, so a failing row can be told from the others. For envelope
 * values JsonCpp's own writer is the reference, fed first with chosen edge cases and then with
 * generated trees whose generator starts from a constant, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstdint>
#include <functional>
#include <string>

#include "webapi/host.h"

namespace webapi {
namespace {

// Text that strict parsing accepts becomes that JSON value; other text is kept whole as a string,
// with no error. So 5 gives an int, while 5abc and [1,2 come back unchanged, and quotes around
// digits are how a caller asks for a string.
TEST(DecodeParam, TableOfCases) {
  struct Case {
    const char* name;
    std::string text;
    Json::Value expected;
  };
  Json::Value list(Json::arrayValue);
  list.append(1);
  list.append(2);
  const Case kCases[] = {
      {"number", "5", Json::Value(5)},
      {"negative", "-3", Json::Value(-3)},
      {"array", "[1,2]", list},
      {"bare text", "abc", Json::Value("abc")},
      {"quoted digits stay a string", "\"123\"", Json::Value("123")},
      {"empty text", "", Json::Value("")},
      {"boolean", "true", Json::Value(true)},
      {"text with trailing content", "5abc", Json::Value("5abc")},
      {"malformed list kept as text", "[1,2", Json::Value("[1,2")},
      {"duplicate keys kept as text", R"({"a":1,"a":2})", Json::Value(R"({"a":1,"a":2})")},
      {"NaN kept as text", "NaN", Json::Value("NaN")},
  };
  for (const Case& c : kCases) {
    Json::Value got = DecodeParam(c.text);
    // Compared on its own so that a mix-up such as 5 against "5" is reported as a difference of
    // type, not just of content.
    EXPECT_EQ(got.type(), c.expected.type()) << c.name;
    EXPECT_EQ(got, c.expected) << c.name;
  }
  EXPECT_TRUE(DecodeParam("5").isInt());
  EXPECT_TRUE(DecodeParam("\"5\"").isString());
}

// Whole texts are compared, so member order counts: JsonCpp keeps object members sorted by name,
// which puts data and error before success.
TEST(Envelope, OneLineWithUtf8AndExactShape) {
  Json::Value data(Json::objectValue);
  data["name"] = "Grüße \"x\"\n";
  EXPECT_EQ(SuccessEnvelope(data), "{\"data\":{\"name\":\"Grüße \\\"x\\\"\\n\"},\"success\":true}");
  EXPECT_EQ(SuccessEnvelope(Json::Value()), R"({"data":null,"success":true})");
  EXPECT_EQ(ErrorEnvelope(-2, Json::Value("Bad Parameters")),
            R"({"error":{"code":-2,"detail":"Bad Parameters"},"success":false})");
}

// The envelope's value is written byte for byte as JsonCpp's stream writer
// writes it with the envelope's settings (one line, UTF-8 unescaped): every
// kind of value, every byte in text and in keys, nesting, and a few hundred
// mixed trees from a fixed seed.
TEST(Envelope, ValuesAreWrittenAsJsonCppWritesThem) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  // Only the value's text comes from JsonCpp; the wrapper is spelled out by hand, so a change to
  // the envelope's own shape fails here too.
  auto expected = [&builder](const Json::Value& value) {
    return "{\"data\":" + Json::writeString(builder, value) + ",\"success\":true}";
  };
  std::string every_byte;
  for (int ch = 0; ch < 256; ++ch) every_byte.push_back(static_cast<char>(ch));
  // Each byte that needs an escape at every offset of an 8-byte word, with
  // runs of plain text (ASCII and UTF-8) between them.
  std::string escapes_at_every_offset;
  for (const char escaped : {'"', '\\', '\x1f', '\n', '\0'}) {
    // After an escaped byte come 14 plain bytes and then 0 to 16 letters, so the next escape lies
    // 14 to 30 bytes further on. That range covers every remainder modulo 8 for a scan that
    // restarts right after an escape.
    for (int offset = 0; offset < 17; ++offset) {
      escapes_at_every_offset += std::string(static_cast<size_t>(offset), 'a');
      escapes_at_every_offset.push_back(escaped);
      escapes_at_every_offset += "\xc3\xbc plain text!";
    }
  }
  Json::Value keyed(Json::objectValue);
  // Steps through 0, 7, ... 252, which makes 37 keys. The first holds a NUL byte, so a writer that
  // looked for a terminator would cut it short.
  for (int ch = 0; ch < 256; ch += 7) keyed[std::string("k") + static_cast<char>(ch) + "\"\\"] = ch;
  Json::Value nested(Json::arrayValue);
  nested.append(Json::Value(Json::arrayValue));
  nested.append(Json::Value(Json::objectValue));
  // Indexing creates what is missing, so the whole value becomes [[],{},{"a":[{"b":[]}]}].
  nested[2]["a"][0]["b"] = Json::Value(Json::arrayValue);
  Json::Value sparse(Json::arrayValue);  // only indices 2 and 5 set
  // An array's size is its highest index plus one, so this is written as
  // [null,null,1,null,null,"five"].
  sparse[2] = 1;
  sparse[5] = "five";
  struct Case {
    const char* name;
    Json::Value value;
  } const kCases[] = {
      {"null", Json::Value()},
      {"true", true},
      {"false", false},
      {"zero", 0},
      {"int64 min", Json::Value(Json::Int64(INT64_MIN))},
      {"int64 max", Json::Value(Json::Int64(INT64_MAX))},
      {"uint64 max", Json::Value(Json::UInt64(UINT64_MAX))},
      {"negative", -42},
      {"real", 0.1},
      {"real large", 1.5e300},
      {"real integral", 3.0},
      {"real negative tiny", -4.9e-324},
      {"empty text", ""},
      {"every byte", Json::Value(every_byte)},
      {"text with nul", Json::Value(std::string("a\0b", 3))},
      {"escapes at every offset", Json::Value(escapes_at_every_offset)},
      {"utf-8", "Grüße, 日本, \xF0\x9F\x98\x80"},
      {"keys of every kind", keyed},
      {"empty containers and nesting", nested},
      {"array with unset indices", sparse},
  };
  for (const Case& c : kCases) EXPECT_EQ(SuccessEnvelope(c.value), expected(c.value)) << c.name;

  uint32_t seed = 12345;
  // A linear congruential step in unsigned arithmetic, which wraps by definition. The comma
  // expression returns bits 16 to 30 of the new seed, 0 to 32767, because the low bits of such a
  // generator repeat after short periods.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  std::function<Json::Value(int)> make = [&](int depth) -> Json::Value {
    // The containers are the last two of the seven choices, so drawing from five once depth passes
    // 3 leaves only scalars and ends the recursion at depth 4.
    switch (next() % (depth > 3 ? 5 : 7)) {
      // A draw of 15 gives 983985 - 1000000 = -16015 and a draw of 16 gives 49584, so either sign
      // can come up.
      case 0: return Json::Value(Json::Int64(static_cast<int32_t>(next() * 65599u)) - 1000000);
      case 1: return Json::Value(static_cast<double>(next()) / 7.0);
      case 2: {
        std::string text;
        // Keeps the low 8 bits of each draw, so the text may hold NUL, control bytes and invalid
        // UTF-8.
        for (unsigned n = next() % 12; n > 0; --n) text.push_back(static_cast<char>(next()));
        return Json::Value(text);
      }
      case 3: return Json::Value(next() % 2 == 0);
      case 4: return Json::Value();
      case 5: {
        Json::Value array(Json::arrayValue);
        for (unsigned n = next() % 5; n > 0; --n) array.append(make(depth + 1));
        return array;
      }
      default: {
        Json::Value object(Json::objectValue);
        for (unsigned n = next() % 5; n > 0; --n) {
          object["m" + std::to_string(next() % 50) + static_cast<char>(next())] = make(depth + 1);
        }
        return object;
      }
    }
  };
  for (int i = 0; i < 300; ++i) {
    const Json::Value value = make(0);
    // Stops at the first tree that differs; its number is enough to find it again, since the seed
    // is fixed.
    ASSERT_EQ(SuccessEnvelope(value), expected(value)) << "tree " << i;
  }
}

// Two codes share status 500, so the status alone does not name the cause; the body has to carry
// the code itself.
TEST(Envelope, RefusalCarriesItsHttpStatus) {
  struct Case {
    HostCode code;
    int status;
  } const kCases[] = {
      {kHostMalformed, 400}, {kHostUnauthorized, 401}, {kHostNotFound, 404},
      {kHostMethodNotAllowed, 405}, {kHostTooLarge, 413}, {kHostInternal, 500},
      {kHostNoReply, 500},
  };
  for (const Case& c : kCases) {
    Reply reply = Refusal(c.code, "why");
    EXPECT_EQ(reply.http_status, c.status) << c.code;
    EXPECT_FALSE(reply.raw) << c.code;
    EXPECT_FALSE(reply.success) << c.code;
    EXPECT_EQ(reply.body, ErrorEnvelope(c.code, Json::Value("why"))) << c.code;
  }
}

}  // namespace
}  // namespace webapi
