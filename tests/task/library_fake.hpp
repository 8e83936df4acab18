#pragma once
// Stands in for the system service (bus id 2) as the task package asks it: "media/get"
// with a list of media ids answers the known files, "scenario/get" with one id the
// known scenario. Arguments of another shape are refused, as the real service does.
#include "srvmagn/srvmagn.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nv::task::testing {

class LibraryFake : public srvmagn::MicroSrv {
public:
    static std::shared_ptr<LibraryFake> Install() {
        auto fake = std::make_shared<LibraryFake>();
        srvmagn::RegisterMicroService(srvmagn::SystemSrv, fake);
        return fake;
    }

    // Without a path the file does not exist: enough for whatever does not play it.
    void AddMedia(const std::string& id, const std::string& name, double seconds, const std::string& path = "") {
        std::scoped_lock lk(mu_);
        media_[id] = srvmagn::Media{id, name, "audio", seconds, path.empty() ? "/media/" + name + ".mp3" : path};
    }
    void AddScenario(const std::string& id, const std::string& name) {
        std::scoped_lock lk(mu_);
        scenarios_[id] = srvmagn::Scenario{id, "", name, false};
    }

    Result<std::any> MicroSrvApi(const std::string& action, const srvmagn::Args& args) override {
        std::scoped_lock lk(mu_);
        if (args.size() != 1) return Fail("incorrect args");
        if (action == "media/get") {
            const auto* ids = std::any_cast<std::vector<std::string>>(&args[0]);
            if (!ids) return Fail("incorrect args");
            std::vector<srvmagn::Media> found;
            for (const auto& id : *ids)
                if (auto it = media_.find(id); it != media_.end()) found.push_back(it->second);
            return std::any(found);
        }
        if (action == "scenario/get") {
            const auto* id = std::any_cast<std::string>(&args[0]);
            if (!id) return Fail("incorrect args");
            auto it = scenarios_.find(*id);
            if (it == scenarios_.end()) return Fail("场景不存在");
            return std::any(it->second);
        }
        return Fail("service:system action not found");
    }

private:
    std::mutex mu_;
    std::map<std::string, srvmagn::Media> media_;
    std::map<std::string, srvmagn::Scenario> scenarios_;
};

}  // namespace nv::task::testing
