#include <gtest/gtest.h>

#include "sigframe/sample.h"

namespace corvix {
namespace {

SampleValue made(size_t i) {
  return SampleValue{.data = 0.5 * static_cast<double>(i), .sampleIndex = static_cast<int32_t>(i)};
}

// Made samples follow the list's own, in order, whether or not a slot was shared
// before; a shared slot stays that very sample.
TEST(SampleChannel, AppendEachAddsMadeSamplesAsPlainSlots) {
  for (bool withShared : {false, true}) {
    SCOPED_TRACE(withShared ? "after a shared slot" : "all plain");
    SampleChannel list;
    list.push(SampleValue{.data = -1.0});
    const SampleChannel::SharedSample shared = withShared ? list.share(0) : nullptr;
    list.appendEach(0, made);
    ASSERT_EQ(list.size(), 1u);
    list.appendEach(3, made);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list.at(0).data, -1.0);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(list.at(1 + i).data, 0.5 * static_cast<double>(i));
      EXPECT_EQ(list.at(1 + i).sampleIndex, static_cast<int32_t>(i));
      EXPECT_EQ(list.sharedAt(1 + i), nullptr);
    }
    EXPECT_EQ(list.sharedAt(0), shared);
    EXPECT_EQ(list.allPlain(), !withShared);
  }
}

}  // namespace
}  // namespace corvix
