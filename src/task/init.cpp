// The package's start: the service object, its bus registration, the area probe,
// and the scheduler wired to the service's Play.
#include "task/packet.hpp"
#include "task/sentry.hpp"
#include "task/service.hpp"
#include "task/task.hpp"

namespace nv::task {

void Init() {
    SentryInstance();
    logger();
    gTaskSrv() = std::make_shared<taskSrv>(common::mqclient::NewMqClient(NV_TASKSRV_ID));
    srvmagn::RegisterMicroService(srvmagn::TaskSrv, gTaskSrv());
    startAreaProbe();
}

void Start(const std::function<void(const srvmagn::RouteHandler&)>& registerApi) { gTaskSrv()->Start(registerApi); }

void StartSentrySrv() {
    task::StartSentrySrv([](const std::string& taskId) { return gTaskSrv()->Play(taskId); });
}

}  // namespace nv::task
