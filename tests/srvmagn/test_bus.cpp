/*
 * Drives the bus through its free functions: calls go to a small echoing service by id, and
 * messages go from a named publisher to queues subscribed under that name or under "*". The tests
 * share one registry and nothing here takes an entry out again. So each test names its own
 * receivers, and the last one can count on DeviceSrv having no service, because no test registers
 * one.
 */
#include "srvmagn/srvmagn.hpp"
#include "timescale.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nv::srvmagn {
namespace {

using namespace std::chrono_literals;

// Gives back the action and the number of arguments, so "ping/2" shows that both got through;
// "fail" takes the error path instead.
class Echo : public MicroSrv {
public:
    Result<std::any> MicroSrvApi(const std::string& action, const Args& args) override {
        if (action == "fail") return Fail("failed on purpose");
        return std::any(action + "/" + std::to_string(args.size()));
    }
};

TEST(Bus, CallsReachTheRegisteredServiceOnly) {
    auto none = CallServiceApi(DeviceSrv, "device_id/get");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().msg, "micro services not found");

    RegisterMicroService(LogSrv, std::make_shared<Echo>());
    auto ok = CallServiceApi(LogSrv, "ping", std::string("a"), 2);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::any_cast<std::string>(*ok), "ping/2");
    EXPECT_EQ(CallServiceApi(LogSrv, "fail").error().msg, "failed on purpose");
    // LogSrv has a service by now, yet a call to another id must still fail.
    EXPECT_EQ(CallServiceApi(AssetSrv, "x").error().msg, "micro services not found");
}

// The test keeps a share of the queue, so it can pop what the bus delivers under `name`.
std::shared_ptr<MsgQueue> receiver(const std::string& name) {
    auto q = std::make_shared<MsgQueue>(kReceiverCapacity);
    RegisterMsgReceiver(name, q);
    return q;
}

TEST(Bus, SubscriptionsByPublisherAndByAnyPublisher) {
    auto direct = receiver("r-direct");
    auto any = receiver("r-any");
    auto both = receiver("r-both");
    SubscribeMessage("devsrv", "r-direct", "group/change");
    SubscribeMessage("devsrv", "r-direct", "group/change");  // entered once per key
    SubscribeMessage("*", "r-any", "group/change");
    SubscribeMessage("devsrv", "r-both", "group/change");
    SubscribeMessage("*", "r-both", "group/change");
    // No receiver has this name; the publish below must pass it over and still serve the others.
    SubscribeMessage("devsrv", "never-registered", "group/change");

    PublishMessage("devsrv", "group/change", std::string("p"));
    auto m = direct->PopFor(1s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Topic, "devsrv:group/change");
    EXPECT_EQ(std::any_cast<std::string>(m->Payload), "p");
    EXPECT_FALSE(direct->PopFor(50ms));  // one delivery, not two
    // Takes the first publish out of r-any, so that its next pop shows the message from "other".
    ASSERT_TRUE(any->PopFor(1s));
    EXPECT_TRUE(both->PopFor(1s));
    EXPECT_TRUE(both->PopFor(1s));  // under both keys: twice

    PublishMessage("other", "group/change", 1);  // only "*" subscribers
    EXPECT_FALSE(direct->PopFor(50ms));
    auto fromOther = any->PopFor(1s);
    ASSERT_TRUE(fromOther);
    EXPECT_EQ(fromOther->Topic, "other:group/change");

    PublishMessage("nobody", "no/topic", 1);  // dropped without error
}

TEST(Bus, FullReceiverHoldsOnlyItsPublisher) {
    auto slow = receiver("r-slow");
    auto fast = receiver("r-fast");
    auto first = receiver("r-first");
    // "p" delivers "t" to its own subscriber r-first, then to r-slow, which takes "t"
    // from any publisher.
    SubscribeMessage("p", "r-first", "t");
    SubscribeMessage("*", "r-slow", "t");
    SubscribeMessage("p", "r-fast", "u");
    // Fills r-slow exactly, with payloads 0 to kReceiverCapacity - 1. Publisher "q" matches only
    // the "*" key, so r-first stays empty and its first message can only come from "p".
    for (std::size_t i = 0; i < kReceiverCapacity; ++i) PublishMessage("q", "t", static_cast<int>(i));

    std::atomic<bool> published = false;
    std::jthread blocked([&] {
        PublishMessage("p", "t", 99);
        published = true;
    });
    // r-first has its copy: the publisher has left the registry and stands at r-slow's
    // full queue.
    ASSERT_TRUE(first->PopFor(testsupport::Scaled(10s)));
    // Stays false until someone pops from r-slow, which only happens further down.
    EXPECT_FALSE(published);
    // The registry is free meanwhile: calls, other receivers and registrations still work.
    EXPECT_EQ(CallServiceApi(DeviceSrv, "x").error().msg, "micro services not found");
    PublishMessage("p", "u", 1);
    EXPECT_TRUE(fast->PopFor(1s));
    receiver("r-late");

    // Popping the oldest message, 0, frees the one slot the blocked publisher waits for; without
    // it the join would never return.
    EXPECT_EQ(std::any_cast<int>(slow->Pop()->Payload), 0);
    blocked.join();
    EXPECT_TRUE(published);
    // Takes out the remaining old messages, 1 onwards, which leaves 99 as the last: the held
    // message was queued behind them, not lost.
    for (std::size_t i = 1; i < kReceiverCapacity; ++i) slow->Pop();
    EXPECT_EQ(std::any_cast<int>(slow->Pop()->Payload), 99);
}

}  // namespace
}  // namespace nv::srvmagn
