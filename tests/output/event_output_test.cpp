#include <thread>

#include "output/output.h"
#include "tests/support/fake_platform_test.h"

namespace {

using ::testing::ElementsAre;

class OutputTest : public FakePlatformTest {};

TEST_F(OutputTest, WritesEventsInOrderBeforeDrainReturns) {
  Output& output = Output::shared();
  output.event(EventRecord{{"n", 1}});
  output.event(EventRecord{{"n", 2}});
  output.drain();
  EXPECT_EQ(fake::written(platform::FileHandle::standardError),
            "{\"n\":1}\n{\"n\":2}\n");
  // One write per line, each on the channel's own queue.
  EXPECT_THAT(fake::callLog({"writeData"}),
              ElementsAre("writeData(standardError, 8, velk-audio.output)",
                          "writeData(standardError, 8, velk-audio.output)"));
}

TEST_F(OutputTest, DropsARefusedRecordAndWritesTheNextOne) {
  Output& output = Output::shared();
  output.event(EventRecord{{"bad", "\xff"}});
  output.event(EventRecord{{"good", true}});
  output.drain();
  EXPECT_EQ(fake::written(platform::FileHandle::standardError),
            "{\"good\":true}\n");
  EXPECT_EQ(fake::callLog({"writeData"}).size(), 1u);
}

TEST_F(OutputTest, WritesTheRecordAsItWasHandedIn) {
  EventRecord record{{"state", "before"}};
  Output::shared().event(record);
  record.set("state", "after");
  Output::shared().drain();
  EXPECT_EQ(fake::written(platform::FileHandle::standardError),
            "{\"state\":\"before\"}\n");
}

TEST_F(OutputTest, DrainWithNothingPendingWritesNothing) {
  Output::shared().drain();
  EXPECT_EQ(fake::written(platform::FileHandle::standardError), "");
}

TEST_F(OutputTest, SharedIsOneInstanceForEveryThread) {
  Output* seen[8] = {};
  std::vector<std::thread> threads;
  for (Output*& slot : seen) {
    threads.emplace_back([&slot] { slot = &Output::shared(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (Output* instance : seen) EXPECT_EQ(instance, &Output::shared());
}

}  // namespace
