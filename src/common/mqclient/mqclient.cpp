#include "common/mqclient/mqclient.hpp"

#include "common/utils/logger.hpp"

#include <mqtt/async_client.h>

#include <chrono>

namespace nv::common::mqclient {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeepAlive = 30s;
constexpr auto kConnectTimeout = 30s;
constexpr auto kRetryInterval = 5s;
constexpr auto kPublishWait = 5s;
constexpr auto kSubscribeWait = 10s;
constexpr auto kDisconnectWait = 2s;
// How long after the last oversized report the connection is renewed.
constexpr auto kRenewQuiet = 3s;
constexpr int kQos = 0;

utils::Logger& logger() {
    static utils::Logger log = utils::NewLogger("mqclient");
    return log;
}

mqtt::connect_options connectOptions(const std::string& clientID) {
    return mqtt::connect_options_builder()
        .mqtt_version(MQTTVERSION_3_1_1)
        .clean_session(true)
        .keep_alive_interval(kKeepAlive)
        .connect_timeout(kConnectTimeout)
        .will(mqtt::will_options(kTopicOffline, ServerIdText(clientID), kQos, false))
        .finalize();
}

// Disconnects and releases a connection that is no longer wanted. Runs on the
// connect routine or the destructor, never on a paho thread.
void closeClient(mqtt::async_client& cli) {
    try {
        if (cli.is_connected()) cli.disconnect()->wait_for(kDisconnectWait);
    } catch (const mqtt::exception& e) {
        logger()->warn("disconnect failed {}", e.what());
    }
}

}  // namespace

std::string ServerIdText(std::string_view id) {
    std::string text = "{\u201cserverID\u201d:";
    text += id;
    text += '}';
    return text;
}

void Init() { logger(); }

MqClient::MqClient(std::string clientID)
    : clientID_(std::move(clientID)),
      deliverer_([this] { deliveryRoutine(); }),
      connector_([this](std::stop_token st) { connectRoutine(st); }) {}

MqClient::~MqClient() {
    inbox_.Close();
    msgChan_.Close();
    connectChan_.Close();
    deliverer_.join();
    connector_.request_stop();
    connector_.join();
    std::vector<ClientPtr> all;
    {
        std::scoped_lock lk(lock_);
        all.swap(retired_);
        if (cmqtt_) all.push_back(std::move(cmqtt_));
        ++gen_;  // late callbacks of these connections are ignored
    }
    for (auto& cli : all) closeClient(*cli);
}

std::shared_ptr<MqClient> NewMqClient(std::string clientID) { return std::make_shared<MqClient>(std::move(clientID)); }

MqClient::ClientPtr MqClient::current() const {
    std::scoped_lock lk(lock_);
    return cmqtt_;
}

bool MqClient::isCurrent(std::uint64_t gen) const {
    std::scoped_lock lk(lock_);
    return gen == gen_;
}

bool MqClient::IsConnected() const {
    auto cli = current();
    return cli && cli->is_connected();
}

void MqClient::SetBroker(const std::string& host, int port) {
    std::uint64_t gen = 0;
    {
        std::scoped_lock lk(lock_);
        if (host == broker_) return;
        if (cmqtt_) retired_.push_back(std::move(cmqtt_));
        broker_ = host;
        gen = ++gen_;
    }
    install(makeClient("tcp://" + host + ":" + std::to_string(port), gen), gen);
}

// Made outside the lock: paho takes its own locks here, and holds them while it calls
// the handlers, which take ours.
MqClient::ClientPtr MqClient::makeClient(const std::string& uri, std::uint64_t gen) {
    try {
        // No client identifier: with a clean session the broker assigns one.
        auto cli = std::make_shared<mqtt::async_client>(uri, "");
        cli->set_connected_handler([this, gen](const std::string&) { onConnected(gen); });
        cli->set_connection_lost_handler([this, gen](const std::string&) { onConnectionLost(gen); });
        cli->set_message_callback([this](mqtt::const_message_ptr m) {
            onMessage(m->get_topic(), m->get_payload_str(), m->is_retained());
        });
        return cli;
    } catch (const mqtt::exception& e) {
        logger()->error("SetBroker {} failed {}", uri, e.what());
        return nullptr;
    }
}

void MqClient::install(ClientPtr cli, std::uint64_t gen) {
    {
        std::scoped_lock lk(lock_);
        if (cli && gen == gen_) {
            cmqtt_ = std::move(cli);
            connectWanted_ = true;
        } else if (cli) {
            retired_.push_back(std::move(cli));  // a later broker came meanwhile
        }
    }
    wake_.notify_all();
}

// Paho reads a packet whole into a receive buffer that it keeps, at the size of the
// largest packet read, until its last client is destroyed. So once oversized reports
// stop coming, the connection is replaced by a new client, made after the old one is
// gone. Not while the cloud link's client lives too: paho then keeps the buffer.
void MqClient::renew() {
    ClientPtr old;
    std::uint64_t gen = 0;
    std::string uri;
    {
        std::scoped_lock lk(lock_);
        renewAt_.reset();
        if (!cmqtt_) return;
        old = std::move(cmqtt_);
        uri = old->get_server_uri();
        gen = ++gen_;  // the old connection's late callbacks are ignored
    }
    logger()->info("connection renewed after oversized reports, to give back the receive buffer");
    deliver({true, kEventDisconnect, ""});
    closeClient(*old);
    old.reset();
    install(makeClient(uri, gen), gen);
}

// Paho callbacks below only hand over: they queue events, messages and replies without
// waiting and wake the connect routine, which does every connect and disconnect.

void MqClient::deliver(Delivery d) {
    if (!inbox_.TryPost(std::move(d))) logger()->error("receive queue full, message dropped");
}

void MqClient::deliveryRoutine() {
    while (auto d = inbox_.Pop()) {
        if (d->event)
            connectChan_.Post(std::move(d->topic));
        else
            msgChan_.Post(Message{std::move(d->topic), std::move(d->payload)});
    }
}

void MqClient::onConnected(std::uint64_t gen) {
    if (!isCurrent(gen)) return;
    logger()->info("connected");
    deliver({true, kEventConnect, ""});
}

void MqClient::onConnectionLost(std::uint64_t gen) {
    if (!isCurrent(gen)) return;
    logger()->warn("connection lost");
    deliver({true, kEventDisconnect, ""});
    {
        std::scoped_lock lk(lock_);
        if (gen != gen_) return;
        connectWanted_ = true;
    }
    wake_.notify_all();
}

MqClient::Work MqClient::awaitWork(std::unique_lock<std::mutex>& lk, std::stop_token st) {
    const auto connects = [&] { return connectWanted_ || !retired_.empty(); };
    for (;;) {
        if (connects()) return Work::Connect;
        if (st.stop_requested()) return Work::Stop;
        if (!renewAt_) {
            wake_.wait(lk, st, [&] { return connects() || renewAt_; });
            continue;
        }
        const auto at = *renewAt_;
        if (std::chrono::steady_clock::now() >= at) return Work::Renew;
        // A later oversized report moves the time on.
        wake_.wait_until(lk, st, at, [&] { return connects() || renewAt_ != at; });
    }
}

void MqClient::connectRoutine(std::stop_token st) {
    for (;;) {
        ClientPtr cli;
        std::uint64_t gen = 0;
        std::vector<ClientPtr> retired;
        {
            std::unique_lock lk(lock_);
            const auto next = awaitWork(lk, st);
            if (next == Work::Stop) return;
            if (next == Work::Renew) {
                lk.unlock();
                renew();
                continue;
            }
            retired.swap(retired_);
            if (std::exchange(connectWanted_, false)) cli = cmqtt_;
            gen = gen_;
        }
        for (auto& old : retired) closeClient(*old);
        retired.clear();
        if (cli) connectUntilUp(st, *cli, gen);
    }
}

void MqClient::connectUntilUp(std::stop_token st, mqtt::async_client& cli, std::uint64_t gen) {
    while (!st.stop_requested() && isCurrent(gen)) {
        try {
            // The token must complete before the client may be released; paho ends a
            // connect attempt after its own timeout.
            auto tok = cli.connect(connectOptions(clientID_));
            if (tok->wait_for(kConnectTimeout + kRetryInterval)) return;
            logger()->error("connect did not complete");
        } catch (const mqtt::exception& e) {
            logger()->error("connect failed {}", e.what());
        }
        std::unique_lock lk(lock_);
        wake_.wait_for(lk, st, kRetryInterval, [&] { return gen_ != gen; });
    }
}

void MqClient::onMessage(const std::string& topic, const std::string& payload, bool retained) {
    if (topic == kTopicRpcResponse) {
        auto rsp = json::Unmarshal<RpcResponse>(payload);
        if (!rsp) return;
        Waiter waiter;
        {
            std::scoped_lock lk(lock_);
            if (auto it = callbackMap_.find(rsp->Uuid); it != callbackMap_.end()) waiter = it->second;
        }
        // Never waits: a waiter that has its reply already, or has given up, drops it.
        if (waiter) waiter->TryPost(payload);
        return;
    }
    if (payload.size() > kMaxReportBytes) {
        logger()->warn("report dropped: {} bytes on {}, over {} ({} dropped so far)", payload.size(), topic,
                       kMaxReportBytes, ++oversized_);
        // A retained one would come again with every new connection's subscription.
        if (!retained) {
            {
                std::scoped_lock lk(lock_);
                renewAt_ = std::chrono::steady_clock::now() + kRenewQuiet;
            }
            wake_.notify_all();
        }
        return;
    }
    deliver({false, topic, payload});
}

void MqClient::Publish(const std::string& topic, std::string_view payload) {
    auto cli = current();
    if (!cli) {
        logger()->error("publish {} failed: no broker", topic);
        return;
    }
    try {
        auto tok = cli->publish(topic, payload.data(), payload.size(), kQos, false);
        if (!tok->wait_for(kPublishWait)) logger()->error("publish {} timed out", topic);
    } catch (const mqtt::exception& e) {
        logger()->error("publish {} failed {}", topic, e.what());
    }
}

void MqClient::Subscribe(const std::string& topic) {
    auto cli = current();
    if (!cli) {
        logger()->error("subscribe {} failed: no broker", topic);
        return;
    }
    try {
        auto tok = cli->subscribe(topic, kQos);
        if (!tok->wait_for(kSubscribeWait)) logger()->error("subscribe {} timed out", topic);
    } catch (const mqtt::exception& e) {
        logger()->error("subscribe {} failed {}", topic, e.what());
    }
}

}  // namespace nv::common::mqclient
