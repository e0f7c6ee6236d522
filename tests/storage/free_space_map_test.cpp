// The free-space map hands out the gaps between entries, and a map that stopped matching its
// index (an overlap) hands out nothing but the end of the data, so no entry is ever overwritten.
#include "storage/free_space_map.h"

#include <gtest/gtest.h>

namespace storage {
namespace {

EntryTable TwoEntriesWithAGap() {
  EntryTable index;
  index.InsertOrAssign({"a", 100, 0, 0});    // [0, 100)
  index.InsertOrAssign({"b", 100, 200, 0});  // [200, 300)
  return index;
}

TEST(FreeSpaceMap, TheGapIsHandedOutAndAnOverlapStopsAllReuse) {
  const EntryTable index = TwoEntriesWithAGap();
  FreeSpaceMap map;
  map.Build(index, [](const std::string& name) { ADD_FAILURE() << "overlap " << name; });
  ASSERT_EQ(map.Usable(0), (std::vector<Extent>{{100, 100}}));
  EXPECT_EQ(map.EndOfData(0), 300u);

  uint32_t offset = 0;
  ASSERT_TRUE(map.Reserve(0, 60, offset));
  EXPECT_EQ(offset, 100u);  // the gap, best fit
  map.Unreserve(0, {100, 60}, index);
  EXPECT_EQ(map.Usable(0), (std::vector<Extent>{{100, 100}}));  // joined up again

  // A range handed back twice overlaps what is usable: the map no longer matches the index.
  ASSERT_TRUE(map.Reserve(0, 50, offset));
  ASSERT_EQ(offset, 100u);
  EXPECT_TRUE(map.Unreserve(0, {100, 50}, index));
  EXPECT_FALSE(map.Unreserve(0, {100, 50}, index));
  EXPECT_TRUE(map.Usable(0).empty());
  // From now on new bytes go past the data, never into a range an entry may hold.
  ASSERT_TRUE(map.Reserve(0, 10, offset));
  EXPECT_GE(offset, 300u);
}

}  // namespace
}  // namespace storage
