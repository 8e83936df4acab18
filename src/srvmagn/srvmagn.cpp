/*
 * Keeps one process-wide registry of services, message queues and subscriptions, guarded by a
 * single mutex. A call looks its service up under that mutex and runs it after release; a publish
 * gathers the matching queues the same way and posts to them afterwards. A receiver has to be
 * registered before it subscribes, because a subscription under an unknown name is dropped without
 * an error.
 */
#include "srvmagn/srvmagn.hpp"

#include "common/utils/logger.hpp"

#include <map>
#include <mutex>

namespace nv::srvmagn {
namespace {

struct srvManager {
    std::map<ServiceID, std::shared_ptr<MicroSrv>> mServices;
    std::map<std::string, std::shared_ptr<MsgQueue>> mMsgReceiver;
    // Maps "publisher:topic" to receiver names rather than queues, so registering a new queue
    // under a known name redirects its existing subscriptions.
    std::map<std::string, std::vector<std::string>> msgSuberMap;
    std::mutex lock;
};

srvManager& gSrvMngr() {
    static srvManager mngr;
    return mngr;
}

// The caller must hold m.lock. Queues are appended in subscription order, and a name whose queue
// is null is passed over.
void collect(srvManager& m, const std::string& key, std::vector<std::shared_ptr<MsgQueue>>& out) {
    auto subs = m.msgSuberMap.find(key);
    if (subs == m.msgSuberMap.end()) return;
    for (const auto& name : subs->second)
        if (auto q = m.mMsgReceiver.find(name); q != m.mMsgReceiver.end() && q->second) out.push_back(q->second);
}

}  // namespace

void Init() { common::utils::NewLogger("srv-manager"); }

void RegisterMicroService(ServiceID id, std::shared_ptr<MicroSrv> service) {
    auto& m = gSrvMngr();
    std::scoped_lock lk(m.lock);
    m.mServices[id] = std::move(service);
}

Result<std::any> CallServiceApiArgs(ServiceID id, const std::string& action, const Args& args) {
    // This copy keeps the service alive through the call even if another thread replaces its
    // registration meanwhile.
    std::shared_ptr<MicroSrv> service;
    {
        auto& m = gSrvMngr();
        std::scoped_lock lk(m.lock);
        if (auto it = m.mServices.find(id); it != m.mServices.end()) service = it->second;
    }
    if (!service) return Fail(kErrNoService);
    return service->MicroSrvApi(action, args);
}

void RegisterMsgReceiver(const std::string& name, std::shared_ptr<MsgQueue> queue) {
    auto& m = gSrvMngr();
    std::scoped_lock lk(m.lock);
    m.mMsgReceiver[name] = std::move(queue);
}

void SubscribeMessage(const std::string& publisher, const std::string& receiver, const std::string& topic) {
    auto& m = gSrvMngr();
    std::scoped_lock lk(m.lock);
    if (!m.mMsgReceiver.contains(receiver)) return;
    auto& names = m.msgSuberMap[publisher + ":" + topic];
    for (const auto& n : names)
        if (n == receiver) return;
    names.push_back(receiver);
}

void PublishMessage(const std::string& publisher, const std::string& topic, std::any payload) {
    std::vector<std::shared_ptr<MsgQueue>> queues;
    {
        auto& m = gSrvMngr();
        std::scoped_lock lk(m.lock);
        collect(m, publisher + ":" + topic, queues);
        collect(m, "*:" + topic, queues);
    }
    const std::string fullTopic = publisher + ":" + topic;
    for (std::size_t i = 0; i < queues.size(); ++i) {
        // The last queue takes the payload by move and the earlier ones get copies: three queues
        // cost two copies.
        if (i + 1 == queues.size())
            queues[i]->Post(Message{fullTopic, std::move(payload)});
        else
            queues[i]->Post(Message{fullTopic, payload});
    }
}

std::optional<std::string> TextArg(const std::any& arg) {
    if (const auto* s = std::any_cast<std::string>(&arg)) return *s;
    // A null pointer counts as no text, since building a std::string from it is undefined.
    if (const auto* p = std::any_cast<const char*>(&arg); p && *p) return std::string(*p);
    if (const auto* p = std::any_cast<char*>(&arg); p && *p) return std::string(*p);
    if (const auto* v = std::any_cast<std::string_view>(&arg)) return std::string(*v);
    return std::nullopt;
}

}  // namespace nv::srvmagn
