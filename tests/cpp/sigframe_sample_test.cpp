#include <gtest/gtest.h>

#include <memory>
#include <vector>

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

// The list's own storage against a vector of the same values, through growth past
// several capacities, edits in the middle and at the front, a sample pushed from the
// list itself, slots left for a decoder to write, and copies.
TEST(SampleChannel, StorageKeepsEverySampleThroughGrowthAndEdits) {
  SampleChannel list;
  std::vector<double> model;
  const auto same = [&](const SampleChannel& l) {
    ASSERT_EQ(l.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(l.at(i).data, model[i]) << "slot " << i;
  };
  for (int i = 0; i < 100; ++i) {
    list.push(SampleValue{.data = static_cast<double>(i)});
    model.push_back(i);
    if (i % 7 == 0) {
      list.push(list.at(0));  // from the list itself, across its growth
      model.push_back(model[0]);
    }
  }
  same(list);
  SampleValue* unwritten = list.appendUnwritten(5);
  for (int i = 0; i < 5; ++i) {
    unwritten[i] = SampleValue{.data = 1000.0 + i};
    model.push_back(1000.0 + i);
  }
  SampleValue* defaults = list.extend(3);
  EXPECT_EQ(defaults[2].data, 0.0);
  model.insert(model.end(), 3, 0.0);
  list.insert(10, std::make_shared<SampleValue>(SampleValue{.data = -5.0}));
  model.insert(model.begin() + 10, -5.0);
  list.erase(3);
  model.erase(model.begin() + 3);
  list.eraseFront(4);
  model.erase(model.begin(), model.begin() + 4);
  same(list);

  const SampleChannel copy = list;
  list.set(0, SampleValue{.data = 7.0});
  same(copy);
  EXPECT_EQ(list.at(0).data, 7.0);
  EXPECT_EQ(copy.at(0).data, model[0]);

  // A shared slot before them keeps the slots left unwritten plain.
  SampleChannel shared;
  shared.push(SampleValue{.data = 1.0});
  const SampleChannel::SharedSample first = shared.share(0);
  SampleValue* added = shared.appendUnwritten(2);
  added[0] = SampleValue{.data = 2.0};
  added[1] = SampleValue{.data = 3.0};
  ASSERT_EQ(shared.size(), 3u);
  EXPECT_EQ(shared.sharedAt(0), first);
  EXPECT_EQ(shared.sharedAt(2), nullptr);
  EXPECT_EQ(shared.at(2).data, 3.0);
  shared.clear();
  EXPECT_TRUE(shared.empty());
}

}  // namespace
}  // namespace corvix
