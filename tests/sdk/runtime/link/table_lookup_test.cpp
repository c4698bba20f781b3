#include "sdk/runtime/link/table_lookup.h"

#include <gtest/gtest.h>

namespace runtime {
namespace {

using Status = TableLookup::Status;

TEST(TableLookup, ResolvesDevicesOfTheLastConfiguration) {
  TableLookup lookup;
  EXPECT_EQ(lookup.Find("d1").status, Status::NotFound);  // empty before any configuration

  lookup.Replace({{"t1", {"d1", "d2"}}, {"t2", {"d2", "d3"}}, {"t3", {"d2"}}});
  struct Case {
    const char* device;
    Status status;
    const char* table;  // Find's table when found
    const char* last;   // last listing table, "" when none
    size_t tables;
  };
  for (Case c : {Case{"d1", Status::Found, "t1", "t1", 1}, Case{"d2", Status::Several, "", "t3", 3},
                 Case{"d3", Status::Found, "t2", "t2", 1}, Case{"d9", Status::NotFound, "", "", 0}}) {
    SCOPED_TRACE(c.device);
    auto m = lookup.Find(c.device);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.table, c.table);
    EXPECT_EQ(lookup.Table(c.device).value_or(""), c.last);
    EXPECT_EQ(lookup.TableSet(c.device).value_or(std::set<std::string>{}).size(), c.tables);
  }

  // A new configuration replaces everything; a device listed twice by one
  // table counts as one table.
  lookup.Replace({{"t9", {"d2", "d2"}}});
  EXPECT_EQ(lookup.Find("d1").status, Status::NotFound);
  EXPECT_EQ(lookup.Find("d2").status, Status::Found);
  EXPECT_EQ(lookup.Find("d2").table, "t9");

  lookup.Clear();
  EXPECT_EQ(lookup.Find("d2").status, Status::NotFound);
}

}  // namespace
}  // namespace runtime
