/*
 * Pins the contracts of two basic types: a result that holds either a value or an error, and a
 * variant value tagged with its kind. The result tests follow one helper through its success and
 * failure paths, then cover an empty error and moving a value out. The value tests construct from
 * many C++ types and check the kind chosen, since typed reads, equality and type names all depend
 * on it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "sdk/core/result.h"
#include "sdk/core/value.h"

namespace core {
namespace {

// Both returns convert implicitly to the Result. An odd negative leaves remainder -1, which is
// also non-zero and takes the error path.
Result<int> half(int v) {
  if (v % 2) return Errorf("{} is odd", v);
  return v / 2;
}

TEST(Result, ValueOrError) {
  auto ok = half(8);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  EXPECT_FALSE(ok.error());
  auto bad = half(3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "3 is odd");
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_THROW(bad.value(), std::logic_error);
}

// Constructing from an Error selects failure even when that Error is empty, and error() still
// tests true, so callers may check either side.
TEST(Result, NilErrorStillFails) {
  Result<int> r{Error()};
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error());
}

TEST(Result, MoveOutValue) {
  Result<std::string> r(std::string(100, 'x'));
  // The cast to an rvalue lets value() hand over the string; r is not read afterwards.
  std::string s = std::move(r).value();
  EXPECT_EQ(s.size(), 100u);
}

TEST(Value, KindFollowsTheConstructedType) {
  struct Case {
    Value v;
    Kind kind;
  };
  // Kinds follow width and signedness: long and long long both give Int64, which assumes a 64-bit
  // long, and size_t gives Uint64.
  const Case cases[] = {
      {Value(), Kind::Null},
      {Value(nullptr), Kind::Null},
      {Value(true), Kind::Bool},
      {Value(int8_t(1)), Kind::Int8},
      {Value(int16_t(1)), Kind::Int16},
      {Value(int32_t(1)), Kind::Int32},
      {Value(1), Kind::Int32},
      {Value(1L), Kind::Int64},
      {Value(1LL), Kind::Int64},
      {Value(1ULL), Kind::Uint64},
      {Value(uint8_t(1)), Kind::Uint8},
      {Value(uint16_t(1)), Kind::Uint16},
      {Value(uint32_t(1)), Kind::Uint32},
      {Value(size_t(1)), Kind::Uint64},
      {Value(1.0f), Kind::Float32},
      {Value(1.0), Kind::Float64},
      {Value("t"), Kind::String},
      {Value(std::string("t")), Kind::String},
      {Value(Bytes{1}), Kind::Bytes},
      {Value(Map{}), Kind::Map},
      {Value(List{}), Kind::List},
      {Value(std::make_shared<Value>(1)), Kind::Ref},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.kind(), c.kind) << KindName(c.kind);
}

TEST(Value, Int16StaysInt16) {
  Value v(int16_t(-2));
  ASSERT_TRUE(v.is<int16_t>());
  EXPECT_EQ(v.get<int16_t>(), -2);
  EXPECT_TRUE(v.is_integer());
  EXPECT_FALSE(v.is_float());
  // A typed read does not widen: asking an Int16 for int32_t yields null.
  EXPECT_EQ(v.get_if<int32_t>(), nullptr);
  Value big(std::numeric_limits<long long>::min());
  EXPECT_EQ(big.get<int64_t>(), std::numeric_limits<int64_t>::min());
}

TEST(Value, EqualityIsByKindAndContent) {
  EXPECT_EQ(Value(int16_t(1)), Value(int16_t(1)));
  EXPECT_NE(Value(int16_t(1)), Value(int32_t(1)));
  // Equal numbers of different width stay unequal, because the kind is compared as well as the
  // content.
  EXPECT_NE(Value(1.0f), Value(1.0));
  EXPECT_NE(Value("1"), Value(Bytes{'1'}));
  EXPECT_EQ(Value(Map{{"a", List{Value(1)}}}), Value(Map{{"a", List{Value(1)}}}));
  // References compare what they point to.
  EXPECT_EQ(Value(std::make_shared<Value>(2)), Value(std::make_shared<Value>(2)));
  EXPECT_NE(Value(std::make_shared<Value>(2)), Value(Ref()));
  EXPECT_EQ(Value(Ref()), Value(Ref()));
}

TEST(Value, DerefAndTypeNames) {
  Value ref(std::make_shared<Value>(int16_t(5)));
  EXPECT_EQ(ref.deref(), Value(int16_t(5)));
  EXPECT_EQ(ref.type_name(), "*int16");
  // An empty reference has no target, so deref() gives back a Ref; a non-reference such as 3.0
  // below dereferences to itself.
  EXPECT_EQ(Value(Ref()).deref().kind(), Kind::Ref);
  EXPECT_EQ(Value(Ref()).type_name(), "*interface {}");
  EXPECT_EQ(Value(3.0).deref(), Value(3.0));
  EXPECT_EQ(Value().type_name(), "<nil>");
  EXPECT_EQ(Value(Bytes{}).type_name(), "[]uint8");
  for (Value v : {Value(1.0f), Value(2.0)}) EXPECT_TRUE(v.is_float());
  for (Value v : {Value(uint64_t(1)), Value(int8_t(1)), Value(uint8_t(1))}) EXPECT_TRUE(v.is_integer());
  for (Value v : {Value(true), Value("1"), Value()}) EXPECT_FALSE(v.is_integer() || v.is_float());
}

}  // namespace
}  // namespace core
