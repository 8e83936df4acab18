#pragma once
// The tables of the WebRTC service: clients by id, one source and one sink per stream
// address, and the client that each request key opened last. The one mutex is held only
// for lookups and changes, never while another service or a client is waited for.
#include "common/utils/error.hpp"
#include "srvmagn/srvmagn.hpp"

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nv::system::webrtc {

class Client;
class Source;
class Sink;

inline constexpr const char* kErrBadUrl = "不合法的url";
inline constexpr const char* kErrCreateClient = "create rtc client failed";
inline constexpr const char* kErrArgs = "incorrect args";
inline constexpr const char* kErrAction = "service:webrtc action not found";

// The second piece of AudioRemote split at every "//"; none when it is missing or empty.
std::optional<std::string> RequestKey(const std::string& audioRemote);

class Service : public srvmagn::MicroSrv, public std::enable_shared_from_this<Service> {
public:
    explicit Service(std::chrono::milliseconds iceTimeout = std::chrono::seconds(10)) : iceTimeout_(iceTimeout) {}

    Result<std::any> MicroSrvApi(const std::string& action, const srvmagn::Args& args) override;

    // The Base64 SDP answer to a Base64 SDP offer.
    Result<std::string> Request(const srvmagn::RTCStream& streams, const std::string& offer);
    Result<std::string> Close(const srvmagn::RTCStream& streams, const std::string& text);
    std::shared_ptr<Client> GetClient(const std::string& taskId);
    // Forgets the key only while it names that client, never a newer one.
    void DelCallerTaskRecord(const std::string& taskId, const std::string& clientId);

    std::shared_ptr<Source> getExistSource(const std::string& address);
    std::shared_ptr<Sink> getExistSink(const std::string& address);
    // Gets or makes the source; a new one's reader runs until the source ends.
    std::shared_ptr<Source> getSource(const std::string& address);
    // Gets or makes and connects the sink, without the mutex while it connects.
    std::shared_ptr<Sink> getSink(const std::string& address);
    void RemoveSink(const Sink& sink);
    void RemoveClient(const std::string& clientId);
    std::size_t ClientCount();

private:
    void removeSource(const std::shared_ptr<Source>& source);
    void forgetClient(const std::string& key, const std::string& clientId);

    const std::chrono::milliseconds iceTimeout_;
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Client>> clients_;
    std::map<std::string, std::shared_ptr<Source>> sources_;
    std::map<std::string, std::shared_ptr<Sink>> sinks_;
    std::map<std::string, std::string> offerUUID_;
};

}  // namespace nv::system::webrtc
