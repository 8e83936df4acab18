#pragma once
// The MQTT client towards the room devices: one connection to the local broker
// without a client identifier, a will that tells the devices the server has gone,
// connect/disconnect events and received messages for the owner on two queues,
// QoS 0 publish and subscribe, and a request-reply call to one device.
#include "common/mqclient/rpc.hpp"
#include "common/utils/chan.hpp"
#include "common/utils/error.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mqtt {
class async_client;
}

namespace nv::common::mqclient {

inline constexpr const char* kTopicOffline = "norvale/srv/offline";
inline constexpr const char* kTopicRpcRequest = "norvale/srv/rpc/request/";  // + device id
inline constexpr const char* kTopicRpcResponse = "norvale/device/rpc/response";

inline constexpr const char* kEventConnect = "connect";
inline constexpr const char* kEventDisconnect = "disconnect";

inline constexpr const char* kErrRpcEmpty = "rpc request empty";
inline constexpr const char* kErrDisconnected = "消息队列连接已断开";
inline constexpr const char* kErrRpcTimeout = "RPC请求超时";
inline constexpr const char* kErrBadDeviceId = "invalid device id";

inline constexpr std::size_t kQueueCapacity = 16;
// Received messages and events waiting for room in the owner's queues. Paho runs one
// receive thread for every client of the process, so its callbacks must never wait.
inline constexpr std::size_t kInboxCapacity = 4096;
// A device report is a few hundred bytes; a longer one is dropped before it is copied or
// parsed, and once such reports stop the connection is renewed, which gives back the
// library's receive buffer. The broker takes anonymous publishers, so this is the bound
// on what one costs.
inline constexpr std::size_t kMaxReportBytes = 64 * 1024;

// The text {“serverID”:<id>} with typographic quotes and the id unquoted: not JSON,
// but what the devices expect in the will and in the server's announcement.
std::string ServerIdText(std::string_view id);

struct Message {
    std::string Topic;
    std::string Payload;
};

// Creates the package logger "mqclient".
void Init();

class MqClient {
public:
    // `clientID` is the owner's identity; only the will message carries it.
    explicit MqClient(std::string clientID);
    ~MqClient();
    MqClient(const MqClient&) = delete;
    MqClient& operator=(const MqClient&) = delete;

    // Connects (or moves) to tcp://host:port without waiting; the first connect and
    // every reconnect after a loss are retried every 5 s. A host equal to the one in
    // use changes nothing, whatever the port.
    void SetBroker(const std::string& host, int port);

    // QoS 0, not retained; waits up to 5 s for the send. Failures are logged only.
    void Publish(const std::string& topic, std::string_view payload);

    // QoS 0; waits for the broker's answer. A refusal is logged only.
    void Subscribe(const std::string& topic);

    // Publishes the request on kTopicRpcRequest + devId and returns the device's whole
    // reply, or an error after 5 s. Replies arrive only while the owner has subscribed
    // kTopicRpcResponse. Sets req->Uuid.
    Result<std::string> RpcRequest(const std::string& devId, struct RpcRequest* req);

    bool IsConnected() const;

    // Received messages (all but RPC replies) up to kMaxReportBytes, read by the owner.
    utils::Chan<Message>& MsgChan() { return msgChan_; }
    // kEventConnect / kEventDisconnect, once per connect and per loss (a renewal is both).
    utils::Chan<std::string>& ConnectChan() { return connectChan_; }

private:
    using ClientPtr = std::shared_ptr<mqtt::async_client>;
    using Waiter = std::shared_ptr<utils::Chan<std::string>>;
    struct Delivery {
        bool event = false;  // a connection event: its text in `topic`
        std::string topic;
        std::string payload;
    };

    ClientPtr current() const;
    bool isCurrent(std::uint64_t gen) const;
    void onConnected(std::uint64_t gen);
    void onConnectionLost(std::uint64_t gen);
    void onMessage(const std::string& topic, const std::string& payload, bool retained);
    ClientPtr makeClient(const std::string& uri, std::uint64_t gen);
    void install(ClientPtr cli, std::uint64_t gen);
    void renew();
    void deliver(Delivery d);
    void deliveryRoutine();
    enum class Work { Connect, Renew, Stop };
    // With lock_ held: waits for a connection to make or close, or a renewal that is due.
    Work awaitWork(std::unique_lock<std::mutex>& lk, std::stop_token st);
    void connectRoutine(std::stop_token st);
    void connectUntilUp(std::stop_token st, mqtt::async_client& cli, std::uint64_t gen);

    const std::string clientID_;

    mutable std::mutex lock_;  // guards the fields below
    std::condition_variable_any wake_;
    std::string broker_;
    ClientPtr cmqtt_;
    std::uint64_t gen_ = 0;      // numbers the connections SetBroker makes
    bool connectWanted_ = false;
    std::vector<ClientPtr> retired_;  // replaced connections, closed by the connect routine
    std::optional<std::chrono::steady_clock::time_point> renewAt_;  // after oversized reports
    std::map<std::string, Waiter> callbackMap_;

    std::atomic<std::uint64_t> oversized_{0};  // reports dropped for their size
    utils::Chan<Delivery> inbox_{kInboxCapacity};
    utils::Chan<Message> msgChan_{kQueueCapacity};
    utils::Chan<std::string> connectChan_{kQueueCapacity};
    // Last: they start after, and stop before, everything above.
    std::jthread deliverer_;  // moves the inbox into the owner's queues, waiting while they are full
    std::jthread connector_;
};

std::shared_ptr<MqClient> NewMqClient(std::string clientID);

}  // namespace nv::common::mqclient
