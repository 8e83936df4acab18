// The task service's message routine: device reports and connection events from the
// MQTT client, and the paging-console audio from the bus.
#include "common/config.hpp"
#include "common/utils/select.hpp"
#include "task/service.hpp"
#include "task/task.hpp"

#include <chrono>
#include <thread>

namespace nv::task {

void taskSrv::msgReceiveRoutine() {
    auto bus = std::make_shared<srvmagn::MsgQueue>(srvmagn::kReceiverCapacity);
    srvmagn::RegisterMsgReceiver("task", bus);
    srvmagn::SubscribeMessage("system", "task", "AvPackage");
    msgClient_->SetBroker(common::GetConfigMqServer(), common::GetConfigMqPort());

    common::utils::Select sel;
    sel.On(msgClient_->ConnectChan(), [this](std::string event) { onMqConnect(event); })
        .On(msgClient_->MsgChan(), [this](common::mqclient::Message msg) { onMqMessage(msg); })
        .On(*bus, [this](srvmagn::Message msg) {
            if (msg.Topic != "system:AvPackage") return;
            if (const auto* pkg = std::any_cast<srvmagn::TaskStreamPackage>(&msg.Payload))
                onStreamPkt(pkg->TaskID, pkg->Package);
        });
    for (;;) sel.WaitFor(std::chrono::hours(1));
}

void taskSrv::onStreamPkt(const std::string& rawId, const std::string& packet) {
    std::shared_ptr<sourceChan> src;
    {
        std::scoped_lock lk(Locker);
        if (const auto* e = running(canonicalId(rawId))) src = e->Player->getSourceChan();
    }
    // Waits until the loop takes it; a closed hand-over (the loop has ended) drops it.
    if (src) src->Post(packet);
}

void taskSrv::Start(const std::function<void(const srvmagn::RouteHandler&)>& registerApi) {
    std::thread([self = shared_from_this()] { self->msgReceiveRoutine(); }).detach();
    for (;;) {
        auto tree = initTaskGroup();
        if (tree) {
            std::scoped_lock lk(Locker);
            TaskGroup = *tree;
            break;
        }
        // The stored tree must not give way to a new root: wait for the store.
        logger()->error("load task group tree failed: {}; retrying", tree.error().msg);
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    for (const auto& route : Routes()) registerApi(route);
}

}  // namespace nv::task
