/*
 * Checks how JSON becomes instance and tag records. DecodeInstance takes text and returns a
 * result, while Decode fills a tag from already parsed JSON and returns an error that is empty on
 * success. Both match member names without regard to case and skip members they don't know, but a
 * known member of the wrong type fails the whole decode. Optional members keep absent apart from
 * zero or false.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sdk/entity/json.h"

namespace entity {
namespace {

TEST(DecodeInstance, ReadsRuntimeMembersIgnoringCaseAndTheRest) {
  // Here driverType, the singular device and x are ignored, and the null devices list of t2 reads
  // as empty.
  auto r = DecodeInstance(R"({"ID":"i1","Debug":true,"groupid":"g","driverType":"s7",
      "tables":[{"id":"t1","device":{"settings":{}},"devices":[{"id":"d1","x":1},{"Id":"d2"}]},
                {"id":"t2","devices":null}]})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ID, "i1");
  EXPECT_EQ(r->Debug, true);
  EXPECT_EQ(r->GroupId, "g");
  ASSERT_EQ(r->Tables.size(), 2u);
  EXPECT_EQ(r->Tables[0].Id, "t1");
  ASSERT_EQ(r->Tables[0].Devices.size(), 2u);
  EXPECT_EQ(r->Tables[0].Devices[1].Id, "d2");
  EXPECT_TRUE(r->Tables[1].Devices.empty());
}

TEST(DecodeInstance, DebugAbsentOrNullStaysAbsent) {
  // A bare null document is accepted like an empty object.
  for (const char* doc : {"{}", R"({"debug":null})", "null"}) {
    auto r = DecodeInstance(doc);
    ASSERT_TRUE(r.ok()) << doc;
    EXPECT_FALSE(r->Debug.has_value()) << doc;
  }
  // An explicit false must stay present, so that it can be told from a missing debug.
  EXPECT_EQ(DecodeInstance(R"({"debug":false})")->Debug, false);
}

TEST(DecodeInstance, FailsOnTextThatIsNotAnInstance) {
  // The failures range from empty text and a missing closing brace to a numeric id two levels
  // down, which rejects the whole instance rather than one device.
  for (const char* doc : {"", "not json", R"({"id":5})", R"({"debug":"yes"})", R"({"tables":{}})",
                          R"({"tables":[{"devices":[{"id":1}]}]})", "[1]", R"({"groupId":"g")"}) {
    EXPECT_FALSE(DecodeInstance(doc).ok()) << doc;
  }
}

TEST(DecodeTag, ScalingAndRangeWithOptionalNumbers) {
  auto j = nlohmann::json::parse(R"({"id":"t","NAME":"n","tagValue":{"minValue":0,"maxValue":10.5,"minRaw":null},
      "fixed":2,"mod":3,"range":{"method":"invalid","maxValue":1,"active":"latest","invalidAction":"save",
      "conditions":[{"mode":"rate","condition":"range","minValue":-1,"maxValue":1,"defaultCondition":true,
                     "invalidType":"spike"}]},"area":132})");
  Tag t;
  // The returned error converts to true when set, so false means the decode succeeded.
  ASSERT_FALSE(Decode(j, &t));
  EXPECT_EQ(t.ID, "t");
  EXPECT_EQ(t.Name, "n");
  ASSERT_TRUE(t.TagValue);
  EXPECT_EQ(t.TagValue->MinValue, 0.0);
  EXPECT_EQ(t.TagValue->MaxValue, 10.5);
  // An explicit null (minRaw) and a missing member (maxRaw) both end up without a value, whereas
  // minValue 0 is present.
  EXPECT_FALSE(t.TagValue->MinRaw.has_value());
  EXPECT_FALSE(t.TagValue->MaxRaw.has_value());
  EXPECT_EQ(t.Fixed, 2);
  EXPECT_EQ(t.Mod, 3.0);
  ASSERT_TRUE(t.Range);
  EXPECT_EQ(t.Range->Method, "invalid");
  EXPECT_FALSE(t.Range->MinValue.has_value());
  EXPECT_EQ(t.Range->MaxValue, 1.0);
  EXPECT_EQ(t.Range->Active, "latest");
  ASSERT_EQ(t.Range->Conditions.size(), 1u);
  const auto& c = t.Range->Conditions[0];
  EXPECT_EQ(c.Mode, "rate");
  EXPECT_EQ(c.Condition, "range");
  EXPECT_EQ(c.MinValue, -1.0);
  EXPECT_FALSE(c.Value.has_value());
  EXPECT_TRUE(c.DefaultCondition);
  EXPECT_EQ(c.InvalidType, "spike");

  Tag bare;
  ASSERT_FALSE(Decode(nlohmann::json::parse(R"({"id":"b","tagValue":null,"range":null})"), &bare));
  EXPECT_FALSE(bare.TagValue.has_value());
  EXPECT_FALSE(bare.Range.has_value());
  EXPECT_FALSE(bare.Fixed.has_value());
}

TEST(DecodeTag, WrongTypesFail) {
  // Numbers are not coerced: 2.5 is not cut to 2, 4294967296 is 2^32 and must not wrap to 0 in 32
  // bits, and the string "2" is not parsed. A 1 is not taken for true either.
  for (const char* doc : {R"({"fixed":2.5})", R"({"fixed":4294967296})", R"({"fixed":"2"})", R"({"mod":"x"})",
                          R"({"id":1})", R"({"tagValue":[]})", R"({"range":{"conditions":[1]}})",
                          R"({"range":{"conditions":[{"defaultCondition":1}]}})", R"("tag")"}) {
    Tag t;
    EXPECT_TRUE(Decode(nlohmann::json::parse(doc), &t)) << doc;
  }
}

}  // namespace
}  // namespace entity
