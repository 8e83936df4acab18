/*
 * Runs the reader loop that pulls packages from one endpoint and fans them out to the registered
 * clients. Run connects, then before each read checks whether clients are still there; a missing
 * package leads to a close and a reconnect. Clients come and go on other threads, so mu_ guards
 * both lists and started_, which is set by the first client and never reset.
 */
#include "system/webrtc/source.hpp"

#include "system/webrtc/webrtc_internal.hpp"

#include <thread>
#include <vector>

namespace nv::system::webrtc {

std::shared_ptr<Source> Source::NewSource(const std::string& address) {
    auto session = stream::CreateSrcStream(address);
    if (!session) return nullptr;
    return std::make_shared<Source>(address, std::move(session));
}

Source::Source(std::string url, std::shared_ptr<stream::ISource> session, SourceTiming timing)
    : URL(std::move(url)), Session(std::move(session)), timing_(timing) {}

void Source::AddVideoClient(std::shared_ptr<ClientChannel> channel, const std::string& clientId) {
    std::scoped_lock lk(mu_);
    VClient_[clientId] = std::move(channel);
    started_ = true;
    logger()->debug("add AddVideoClient {}", VClient_.size());
}

void Source::AddAudioClient(std::shared_ptr<ClientChannel> channel, const std::string& clientId) {
    std::scoped_lock lk(mu_);
    AClient_[clientId] = std::move(channel);
    started_ = true;
}

void Source::DelVideoClient(const std::string& clientId) {
    std::scoped_lock lk(mu_);
    VClient_.erase(clientId);
}

void Source::DelAudioClient(const std::string& clientId) {
    std::scoped_lock lk(mu_);
    AClient_.erase(clientId);
}

// Whole seconds, so 5.9 s is still within 5 s.
bool Source::startTimedOut(std::chrono::steady_clock::time_point since) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
    std::scoped_lock lk(mu_);
    // Once a client has been added this stays false, however long ago since was. The method locks
    // mu_, so call it without the lock.
    return !started_ && elapsed > timing_.startTimeout;
}

void Source::Run() {
    logger()->debug("[RTC: Stream] Stream thread running");
    if (connect()) {
        const auto connectedAt = std::chrono::steady_clock::now();
        for (;;) {
            bool unused = false, started = false;
            {
                std::scoped_lock lk(mu_);
                started = started_;
                // Needs started_, as a new source also has empty lists and must wait for its first
                // client instead of ending.
                unused = started_ && VClient_.empty() && AClient_.empty();
            }
            if (unused) {
                Session->Close();
                break;
            }
            if (!started) {
                logger()->debug("[RTC: Stream] Start timeout");
                if (startTimedOut(connectedAt)) {
                    Session->Close();
                    break;
                }
            }
            if (auto package = Session->GetPackage()) {
                sendSample(*package);
                continue;
            }
            logger()->debug("[RTC: Stream] GetPackage pkt == nil");
            // The endpoint is closed before connect() opens it again. If that fails too, the loop
            // ends and the clients get CmdSourceEnded below.
            Session->Close();
            if (!connect()) {
                logger()->debug("[RTC: Stream] GetPackage go exit");
                break;
            }
        }
    }
    sendCmd(CmdSourceEnded);
    logger()->debug("[RTC: Stream] Stream thread stopped");
}

bool Source::connect() {
    sendCmd(CmdSourceReconnecting);
    const auto begun = std::chrono::steady_clock::now();
    // Two tries, with a wait after each failure: at the default 500 ms a failed connect sleeps 1 s
    // in all, besides the time spent in Connect.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (startTimedOut(begun)) return false;
        if (Session->Connect(URL)) return true;
        std::this_thread::sleep_for(timing_.retryWait);
    }
    return false;
}

// The hand-over waits for each client's waiter, so it runs on a copy of the lists.
void Source::sendCmd(CtrlStreamCmd cmd) {
    std::vector<std::shared_ptr<ClientChannel>> channels;
    {
        std::scoped_lock lk(mu_);
        for (const auto* list : {&VClient_, &AClient_})
            for (const auto& [id, channel] : *list) channels.push_back(channel);
    }
    for (const auto& channel : channels) channel->SendCtrlData(cmd);
}

void Source::sendSample(const stream::Package& package) {
    // The lock is held through the writes, so once DelVideoClient or DelAudioClient has returned,
    // no further sample reaches that client from that list. A failed write is logged and the
    // remaining clients still get the sample.
    std::scoped_lock lk(mu_);
    for (const auto& [id, channel] : package.IsVideo ? VClient_ : AClient_)
        if (auto st = channel->SendStreamData(package.Sample); !st) logger()->error("write failed: {}", st.error().msg);
}

}  // namespace nv::system::webrtc
