/*
 * Answers "request" and "close" calls and keeps the maps that tie request keys, clients, sources
 * and sinks together. A request turns an offer into a client, files it under its id and key and
 * returns its answer; a close finds it again through the key. Sources and sinks are shared by
 * address: a source's detached reader thread unfiles it at the end, a sink's close callback does
 * so for the sink. mu_ guards all four maps and is not recursive, so code holding it must not call
 * another locking method.
 */
#include "system/webrtc/service.hpp"

#include "common/utils/utils.hpp"
#include "system/system.hpp"
#include "system/webrtc/client.hpp"
#include "system/webrtc/sink.hpp"
#include "system/webrtc/source.hpp"
#include "system/webrtc/webrtc_internal.hpp"

#include <cstdio>
#include <thread>

namespace nv::system::webrtc {

std::optional<std::string> RequestKey(const std::string& audioRemote) {
    const auto first = audioRemote.find("//");
    if (first == std::string::npos) return std::nullopt;
    const auto begin = first + 2;
    const auto end = audioRemote.find("//", begin);
    std::string key = audioRemote.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (key.empty()) return std::nullopt;
    return key;
}

Result<std::any> Service::MicroSrvApi(const std::string& action, const srvmagn::Args& args) {
    if (action != "request" && action != "close") return Fail(kErrAction);
    // The pointer form of any_cast gives null for another type instead of throwing, so a wrong
    // argument ends as kErrArgs.
    const auto* streams = args.size() == 2 ? std::any_cast<srvmagn::RTCStream>(&args[0]) : nullptr;
    const auto text = args.size() == 2 ? TextArg(args[1]) : std::nullopt;
    if (!streams || !text) return Fail(kErrArgs);
    auto result = action == "request" ? Request(*streams, *text) : Close(*streams, *text);
    if (!result) return std::unexpected(result.error());
    return std::any(std::move(*result));
}

Result<std::string> Service::Request(const srvmagn::RTCStream& streams, const std::string& offer) {
    const auto key = RequestKey(streams.AudioRemote);
    if (!key) return Fail(kErrBadUrl);
    std::shared_ptr<Client> client;
    if (auto sdp = common::utils::Base64Decode(offer))
        client = Client::newRTCClient(streams, iceTimeout_, *sdp, shared_from_this(), *key);
    else
        logger()->warn("[RTC] offer is not Base64");
    if (!client) {
        logger()->error(kErrCreateClient);
        return Fail(kErrCreateClient);
    }
    {
        // Filed before the answer is asked for, so GetClient finds the client while answer() runs.
        // A repeated key now names the new client; the older one keeps its entry in clients_.
        std::scoped_lock lk(mu_);
        clients_[client->Id()] = client;
        offerUUID_[*key] = client->Id();
    }
    const std::string answer = client->answer();
    // An empty answer is a failure and undoes the filing; forgetClient spares the key if a later
    // request has taken it meanwhile.
    if (answer.empty()) {
        client->close();
        forgetClient(*key, client->Id());
        logger()->error(kErrCreateClient);
        return Fail(kErrCreateClient);
    }
    return common::utils::Base64Encode(answer);
}

Result<std::string> Service::Close(const srvmagn::RTCStream& streams, const std::string&) {
    const auto key = RequestKey(streams.AudioRemote);
    if (!key) return Fail(kErrBadUrl);
    std::string id;
    std::shared_ptr<Client> client;
    std::size_t left = 0;
    {
        // Only the key is erased here; the entry in clients_ stays until RemoveClient or
        // forgetClient takes it.
        std::scoped_lock lk(mu_);
        if (auto it = offerUUID_.find(*key); it != offerUUID_.end()) id = it->second;
        if (auto it = clients_.find(id); it != clients_.end()) client = it->second;
        offerUUID_.erase(*key);
        left = offerUUID_.size();
        std::printf("webrtc delete taskId info:%s\n", key->c_str());
        std::fflush(stdout);
    }
    // Called without mu_, since a close that came back into RemoveClient or DelCallerTaskRecord
    // would otherwise deadlock. An unknown key is only logged, and the call still succeeds.
    if (client)
        client->close();
    else
        logger()->warn("关闭中控查找失败:{} {} {}", id, left, *key);
    return std::string();
}

std::shared_ptr<Client> Service::GetClient(const std::string& taskId) {
    std::scoped_lock lk(mu_);
    auto key = offerUUID_.find(taskId);
    if (key == offerUUID_.end()) return nullptr;
    auto it = clients_.find(key->second);
    return it == clients_.end() ? nullptr : it->second;
}

void Service::DelCallerTaskRecord(const std::string& taskId, const std::string& clientId) {
    std::scoped_lock lk(mu_);
    if (auto it = offerUUID_.find(taskId); it != offerUUID_.end() && it->second == clientId) offerUUID_.erase(it);
}

void Service::forgetClient(const std::string& key, const std::string& clientId) {
    std::scoped_lock lk(mu_);
    clients_.erase(clientId);
    if (auto it = offerUUID_.find(key); it != offerUUID_.end() && it->second == clientId) offerUUID_.erase(it);
}

std::shared_ptr<Source> Service::getExistSource(const std::string& address) {
    std::scoped_lock lk(mu_);
    auto it = sources_.find(address);
    return it == sources_.end() ? nullptr : it->second;
}

std::shared_ptr<Sink> Service::getExistSink(const std::string& address) {
    std::scoped_lock lk(mu_);
    auto it = sinks_.find(address);
    return it == sinks_.end() ? nullptr : it->second;
}

std::shared_ptr<Source> Service::getSource(const std::string& address) {
    std::scoped_lock lk(mu_);
    if (auto it = sources_.find(address); it != sources_.end()) {
        logger()->debug("got  Streams {}", stream::ShownAddress(address));
        return it->second;
    }
    logger()->debug("New Streams {}", stream::ShownAddress(address));
    // Made under the mutex, so two callers of one address cannot each start a reader. Connecting
    // is left to Run on the new thread.
    auto source = Source::NewSource(address);
    if (!source) {
        logger()->warn("create source failed");
        return nullptr;
    }
    sources_[address] = source;
    // The thread holds the service and the source, so both live until the reader has returned and
    // unfiled the source.
    std::thread([self = shared_from_this(), source] {
        source->Run();
        self->removeSource(source);
    }).detach();
    return source;
}

void Service::removeSource(const std::shared_ptr<Source>& source) {
    std::scoped_lock lk(mu_);
    if (auto it = sources_.find(source->URL); it != sources_.end() && it->second == source) {
        sources_.erase(it);
        logger()->debug("Remove Streams {}", stream::ShownAddress(source->URL));
    }
}

std::shared_ptr<Sink> Service::getSink(const std::string& address) {
    {
        std::scoped_lock lk(mu_);
        if (auto it = sinks_.find(address); it != sinks_.end() && !it->second->Closed()) {
            logger()->debug("got  Streams {}", stream::ShownAddress(address));
            return it->second;
        }
    }
    logger()->debug("New Streams {}", stream::ShownAddress(address));
    // Connecting may call another service, which may call back here: no mutex meanwhile.
    auto sink = Sink::NewSink(address, [weak = weak_from_this()](const Sink& s) {
        // A strong reference here would form a cycle, as the service's map owns the sink.
        if (auto self = weak.lock()) self->RemoveSink(s);
    });
    if (!sink) return nullptr;
    std::shared_ptr<Sink> filed;
    {
        std::scoped_lock lk(mu_);
        // Another caller may have filed a sink while this one connected: an open one wins and ours
        // is closed, a closed one is replaced.
        auto& slot = sinks_[address];
        if (slot && !slot->Closed())
            filed = slot;
        else
            slot = sink;
    }
    if (!filed) return sink;
    // Outside the mutex, because Close runs the callback into RemoveSink, which locks it.
    sink->Close();
    return filed;
}

void Service::RemoveSink(const Sink& sink) {
    std::scoped_lock lk(mu_);
    // Compares the object as well as the address, since a newer sink may hold the slot. The caller
    // must keep the sink alive: its URL is still read after the erase.
    if (auto it = sinks_.find(sink.URL); it != sinks_.end() && it->second.get() == &sink) {
        sinks_.erase(it);
        logger()->debug("remove  Streams {}", stream::ShownAddress(sink.URL));
    }
}

void Service::RemoveClient(const std::string& clientId) {
    std::scoped_lock lk(mu_);
    clients_.erase(clientId);
}

std::size_t Service::ClientCount() {
    std::scoped_lock lk(mu_);
    return clients_.size();
}

}  // namespace nv::system::webrtc
